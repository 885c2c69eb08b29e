#!/bin/bash
# The viewer's shader compiler comes from the system folder only, with a d3dcompiler_47.dll
# planted beside the program, in its working folder and in a folder on PATH.
# usage: shader_loader_wine_test.sh WINE_RUN WINEPREFIX shader_loader_probe.exe planted_d3dcompiler.dll
set -uo pipefail
run=$1 prefix=$2 probe=$3 planted=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'WINEPREFIX=$prefix wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
"$run" --make "$prefix" || fail "no wine prefix"
mkdir -p "$work/program" "$work/working" "$work/on-path"
cp "$probe" "$work/program/probe.exe"
for where in program working on-path; do cp "$planted" "$work/$where/d3dcompiler_47.dll"; done
out=$(cd "$work/working" && WINEPATH="Z:${work//\//\\}\\on-path" "$run" "$prefix" "$work/program/probe.exe" 2>&1); rc=$?
echo "$out"
((rc == 0)) || fail "the probe exited $rc"
loaded=$(sed -n 's/^loaded //p' <<<"$out")
shopt -s nocasematch
[[ $loaded == *'\windows\system32\d3dcompiler_47.dll' ]] || fail "the compiler was loaded from $loaded"
shopt -u nocasematch
for where in program working on-path; do
  [[ ! -e $work/$where/d3dcompiler_47.dll.loaded ]] || fail "the copy planted in the $where folder was loaded"
done
echo "ok: the system's compiler ($loaded); $(sed -n 's/^compiled //p' <<<"$out")"
