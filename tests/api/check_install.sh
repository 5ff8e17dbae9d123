#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds a consumer against it twice: once
# through pkg-config and once through find_package(le_core CONFIG). Then moves the prefix to
# another directory and, with no LD_LIBRARY_PATH, runs the installed tools and consumers from
# there: the library finds ONNX Runtime beside itself and the programs find the library through
# $ORIGIN-relative RUNPATHs, none of which points into the build or source tree.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR [DEMO_KIT_DIR]
set -euo pipefail
build=$1
src=$2
kit=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
cmake --install "$build" --prefix "$work/prefix" >/dev/null
pc=$(find "$work/prefix" -name le_core.pc | head -n1)
libsub=$(realpath --relative-to="$work/prefix" "$(dirname "$pc")/..")
export PKG_CONFIG_PATH="$work/prefix/$libsub/pkgconfig"

# The pkg-config consumer is installed into the prefix with a relative RUNPATH, as a packaged
# program would be.
mkdir -p "$work/prefix/bin"
cc $(pkg-config --cflags le_core) "$src/tests/api/consumer/main.c" -o "$work/prefix/bin/pc_consumer" \
  $(pkg-config --libs le_core) -Wl,-rpath,"\$ORIGIN/../$libsub"
"$work/prefix/bin/pc_consumer"

cmake -S "$src/tests/api/consumer" -B "$work/cm" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cm" >/dev/null
"$work/cm/consumer"

# Every RUNPATH in the prefix is relative to its file.
fail=0
for f in "$work/prefix/$libsub"/lible_core.so.* "$work/prefix/bin"/*; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  rp=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  case "$rp" in
  *"$build"* | *"$src"* | *"$work"*) echo "FAIL: $f has RUNPATH $rp"; fail=1 ;;
  esac
done
ls "$work/prefix/$libsub"/libonnxruntime.so* >/dev/null || { echo "FAIL: ONNX Runtime not installed"; fail=1; }

# The prefix moved elsewhere: tools and consumers still start, and the runtime loads models.
mkdir -p "$work/elsewhere"
mv "$work/prefix" "$work/elsewhere/moved"
moved=$work/elsewhere/moved
"$moved/bin/pc_consumer" ${kit:+"$kit/bundle"}
for tool in le-bundle le-render; do
  [ -x "$moved/bin/$tool" ] || continue
  "$moved/bin/$tool" --version
done
if [ -n "$kit" ] && [ -x "$moved/bin/le-bundle" ]; then
  "$moved/bin/le-bundle" info "$kit/bundle" >/dev/null
fi
if [ -n "$kit" ] && [ -x "$moved/bin/le-render" ]; then
  "$moved/bin/le-render" --bundle "$kit/bundle" --motion "$kit/motion" \
    --audio "$kit/speech/speech.wav" --out "$work/talk.mp4" --max-seconds 0.4 --quiet
  [ -s "$work/talk.mp4" ] || { echo "FAIL: the moved le-render wrote nothing"; fail=1; }
fi
# find_package from the moved prefix.
rm -rf "$work/cm"
cmake -S "$src/tests/api/consumer" -B "$work/cm" -DCMAKE_PREFIX_PATH="$moved" >/dev/null
cmake --build "$work/cm" >/dev/null
"$work/cm/consumer" ${kit:+"$kit/bundle"}
[ "$fail" -eq 0 ]
echo "install ok"
