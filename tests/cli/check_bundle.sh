#!/usr/bin/env bash
# le-bundle on the demo kit: info and verify on the bundle and its container, unpack, and a
# verify that catches a truncated member.
set -euo pipefail
tool=$1 kit=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$tool" info "$kit/bundle" | grep -q "^models     b1 b1_conv b1_gsf b1_int8 b24_fp32 b8 render$"
"$tool" verify "$kit/bundle" | tail -n1 | grep -qx "bundle ok"

cp "$kit/bundle.imx" "$work/avatar.imx"
[ "$("$tool" unpack "$work/avatar.imx" 2>/dev/null)" = "$work/avatar.lebundle" ]
"$tool" verify "$work/avatar" | tail -n1 | grep -qx "bundle ok"

cp -r "$kit/bundle" "$work/broken"
truncate -s -4 "$work/broken/M.f32"
if out=$("$tool" verify "$work/broken" 2>/dev/null); then
  echo "verify accepted a truncated M.f32"; exit 1
fi
echo "$out" | grep -q "^FAIL  identity"
echo "$out" | tail -n1 | grep -qx "bundle has problems"

if "$tool" info "$work/missing" 2>/dev/null; then echo "info accepted a missing bundle"; exit 1; fi
echo "le-bundle ok"
