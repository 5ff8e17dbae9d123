#!/usr/bin/env bash
# The shared library must export the C entry points (le_*) and nothing else.
set -euo pipefail
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $3}')
[ -n "$syms" ] || { echo "no exported symbols in $lib"; exit 1; }
bad=$(printf '%s\n' "$syms" | grep -v '^le_' || true)
if [ -n "$bad" ]; then
  echo "symbols outside le_* exported from $lib:"
  printf '%s\n' "$bad" | head -20
  exit 1
fi
for want in le_version le_last_error le_host_kp_rows le_bundle_resolve_member \
            le_bundle_resolve_handle le_tessera_carriage_open le_tessera_members_open; do
  printf '%s\n' "$syms" | grep -qx "$want" || { echo "missing export: $want"; exit 1; }
done
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
case "$soname" in
  lible_core.so.[0-9]*) ;;
  *) echo "unexpected SONAME '$soname'"; exit 1 ;;
esac
echo "exports ok: $(printf '%s\n' "$syms" | wc -l) le_* symbols, SONAME $soname"
