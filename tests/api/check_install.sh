#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds a consumer against it twice: once
# through pkg-config and once through find_package(le_core CONFIG).
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name le_core.pc | head -n1)")/..
export PKG_CONFIG_PATH="$libdir/pkgconfig"

cc $(pkg-config --cflags le_core) "$src/tests/api/consumer/main.c" -o "$work/pc_consumer" \
  $(pkg-config --libs le_core) -Wl,-rpath,"$libdir"
"$work/pc_consumer"

cmake -S "$src/tests/api/consumer" -B "$work/cm" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cm" >/dev/null
"$work/cm/consumer"
echo "install ok"
