#!/bin/bash
# wine-run --server with the desktop keeper: the prefix's explorer is up when it returns, and a
# program that needs the desktop afterwards neither starts an explorer of its own nor has its
# output held open by one: its output ends when it does, with the same explorer still running.
# usage: desktop_keeper_test.sh WINE_RUN WINEPREFIX cv_wine_desktop_keeper.exe
set -uo pipefail
run=$1 prefix=$2 keeper=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
trap 'WINEPREFIX=$prefix wineserver -k 2>/dev/null' EXIT
# The prefix's explorer processes: wine starts them in its system folder.
explorers() {
  local p
  for p in $(pgrep -f 'explorer\.exe /desktop'); do
    [[ $(readlink "/proc/$p/cwd" 2>/dev/null) == "$prefix"/* ]] && echo "$p"
  done
  return 0
}

"$run" --make "$prefix" || fail "no wine prefix"
WINEPREFIX=$prefix wineserver -k 2>/dev/null
"$run" --server "$prefix" "$keeper" || fail "wine-run --server did not start the keeper"
before=$(explorers)
[[ $before =~ ^[0-9]+$ ]] || fail "after --server the prefix has explorers '$before', not one"
echo "ok: explorer $before runs"

# Wine's rundll32 makes a window to pass to the function it calls. Both of its outputs go into
# the substitution, which ends when the last holder of the pipe lets go.
out=$("$run" "$prefix" rundll32.exe user32.dll,MessageBeep 2>&1); rc=$?
((rc == 0)) || fail "rundll32 exited $rc: $out"
after=$(explorers)
[[ $after == "$before" ]] || fail "explorers were '$before', after a program that needs the desktop '$after'"
echo "ok: the output of a program that needs the desktop ended with it; explorer $after runs on"
