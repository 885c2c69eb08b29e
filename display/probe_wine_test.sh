#!/bin/bash
# display-probe.exe under wine: each command answers or fails with its own text, never a crash.
# Wine has no virtual display driver and no real CCD, so an answer or a clean "error: " line are
# both right; a crash, a hang or an empty reply are not.
# usage: probe_wine_test.sh WINE_RUN WINEPREFIX display-probe.exe
set -uo pipefail
run=$1 prefix=$2 probe=$3
source "$(dirname "$run")/probe_session.sh"
export CORVANE_DATA_ROOT="Z:${work//\//\\}\\root"

# Success with output that matches $2, or exit 1 with one "error: " line.
answers_or_fails() {
  local what=$1 pattern=$2
  if ((rc == 0)); then
    [[ $out =~ $pattern ]] || fail "$what answered: $out"
  elif ((rc == 1)); then
    [[ $err =~ ^error:\ .+ ]] || fail "$what failed without its text (rc 1): $err"
  else
    fail "$what ended with $rc: $err"
  fi
  echo "ok: $what (rc $rc) ${out:0:200}${err:0:200}"
}

probe status
answers_or_fails status '^virtual display: (usable|not usable)'
probe save
answers_or_fails save '^\{.*\}$'
if ((rc == 0)); then
  # What save printed is a topology the probe takes back (wine's SetDisplayConfig says yes).
  printf '%s' "$out" >"$work/topology.json"
  probe restore "Z:${work//\//\\}\\topology.json"
  answers_or_fails "restore of the saved text" '^restored$'
fi
# No marker in a fresh data folder: nothing to recover, and no display call.
probe recover
((rc == 0)) && [[ $out == NothingToRecover ]] || fail "recover in a fresh folder: rc $rc $out $err"
probe disable
answers_or_fails "disable without the driver" '^disabled$'
probe frobnicate
((rc == 1)) && [[ $err == "error: unknown command: frobnicate" ]] || fail "unknown command: rc $rc $err"
exit $failed
