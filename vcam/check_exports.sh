#!/usr/bin/env bash
# The camera DLL exports exactly DllGetClassObject and DllCanUnloadNow, and needs no runtime DLL
# of MinGW's (the camera service has none of them).
# usage: check_exports.sh OBJDUMP DLL
set -euo pipefail
dump=$("$1" -p "$2")
names=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
if [[ $names != "DllCanUnloadNow DllGetClassObject " ]]; then
  echo "exports are: ${names:-none}" >&2
  exit 1
fi
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z')
for runtime in libstdc++ libgcc libwinpthread; do
  if grep -q "^$runtime" <<<"$imports"; then
    echo "needs a runtime DLL: $(grep "^$runtime" <<<"$imports")" >&2
    exit 1
  fi
done
echo "exports: $names"
