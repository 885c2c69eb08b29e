#!/bin/bash
# The agent's camera registration where Windows offers no virtual cameras (wine, as Windows 10):
# --register-camera says it needs Windows 11 and fails, --unregister-camera still removes the
# class and succeeds.
# usage: register_wine_test.sh WINE_RUN WINEPREFIX corvane-agent.exe
set -uo pipefail
run=$1 prefix=$2 agent=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
# One wine server for both runs.
trap 'WINEPREFIX=$prefix wineserver -k 2>/dev/null' EXIT
"$run" --server "$prefix" || fail "no wine prefix"

err=$("$run" "$prefix" "$agent" --register-camera 2>&1 >/dev/null); rc=$?
err=${err//$'\r'/}
((rc == 1)) || fail "--register-camera exited $rc"
[[ $err == "virtual camera: not supported on this platform: virtual cameras (needs Windows 11)" ]] ||
  fail "--register-camera printed: $err"
echo "ok: $err"

out=$("$run" "$prefix" "$agent" --unregister-camera); rc=$?
out=${out//$'\r'/}
((rc == 0)) || fail "--unregister-camera exited $rc"
[[ $out == "Corvane Kamera removed" ]] || fail "--unregister-camera printed: $out"
echo "ok: $out"
