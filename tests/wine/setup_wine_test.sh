#!/bin/bash
# corvane-setup.exe under wine, in a wine prefix of its own, on a fake install folder: install,
# status, a second install, uninstall, and a policy value an administrator set.
# usage: setup_wine_test.sh WINE_RUN WINEPREFIX SETUP.exe STUB_AGENT.exe [SERVICE.exe]
set -uo pipefail
run=$1 prefix=$2 setup=$3 agent=$4 service=${5:-}
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winealsa.drv="
unset DISPLAY WAYLAND_DISPLAY
"$run" "$prefix" cmd /c exit 0 >/dev/null || { echo "FAIL: no wine prefix" >&2; exit 1; }

work=$(mktemp -d)
key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System'
cleanup() {
  wine sc delete CorvaneService </dev/null >/dev/null 2>&1
  wine reg delete "$key" /v SoftwareSASGeneration /f </dev/null >/dev/null 2>&1
  wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "$out" | tail -40 >&2; echo "$err" | tail -40 >&2; exit 1; }
w() {
  wine "$@" </dev/null >"$work/out" 2>"$work/err"
  rc=$?
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}
inst=$work/Corvane
mkdir -p "$inst"
cp "$setup" "$inst/corvane-setup.exe"
cp "$agent" "$inst/corvane-agent.exe"
[[ -n $service ]] && cp "$service" "$inst/corvane-service.exe"
exe=$inst/corvane-setup.exe
json() { python3 -c "import json,sys; d=json.loads(sys.stdin.read()); print($1)" <<<"$out"; }

wine reg delete "$key" /v SoftwareSASGeneration /f </dev/null >/dev/null 2>&1
w "$exe" -V
[[ $rc == 0 && $out == "corvane-setup 0.2.1" ]] || fail "version ($rc)"
w "$exe" --quiet=true status
[[ $rc == 2 ]] || fail "--quiet=true accepted ($rc)"

w "$exe" install -q --skip-drivers --no-start
[[ $rc == 0 ]] || fail "install -q exit $rc"
w "$exe" status
[[ $rc == 0 ]] || fail "status exit $rc"
[[ $(json "d['manifest']['present'], d['send_to_shortcut']['present'], d['scheduled_task']['present']") == "True True True" ]] ||
  fail "status after install"
if [[ -n $service ]]; then
  [[ $(json "d['service']['present']") == True ]] || fail "service not present"
  # wine's sc.exe has no "qc": the service's registry key holds the same configuration.
  w reg query 'HKLM\SYSTEM\CurrentControlSet\Services\CorvaneService'
  [[ $out == *ImagePath*'"'*'corvane-service.exe"'* && $out =~ Start[[:space:]]+REG_DWORD[[:space:]]+0x2 ]] ||
    fail "service key: quoted path and automatic start"
fi
w reg query "$key" /v SoftwareSASGeneration
[[ $out == *0x1* ]] || fail "policy value not 1"
manifest=$(tr -d '\r' <"$inst/installed.json")
python3 -c "import json,sys; d=json.load(open(sys.argv[1])); assert d['sas_policy'] is True" "$inst/installed.json" ||
  fail "sas_policy not recorded"

# A second install leaves everything single and the manifest as it was.
w "$exe" install -q --skip-drivers --no-start
[[ $rc == 0 ]] || fail "second install exit $rc"
[[ $(tr -d '\r' <"$inst/installed.json") == "$manifest" ]] || fail "manifest changed by a second install"

w "$exe" uninstall -q
[[ $rc == 0 ]] || fail "uninstall -q exit $rc"
[[ ! -e $inst/installed.json ]] || fail "manifest left behind"
w reg query "$key" /v SoftwareSASGeneration
[[ $rc != 0 ]] || fail "policy value left behind"
w "$exe" status
[[ $(json "d['manifest']['present'], d['send_to_shortcut']['present']") == "False False" ]] || fail "status after uninstall"
if [[ -n $service ]]; then
  # A deleted service leaves the database once its process has ended and the last handle is
  # closed, which can be a moment after uninstall returns. Its registry key is the database
  # (wine's sc.exe says nothing of a missing service).
  gone=false
  for _ in $(seq 40); do
    w reg query 'HKLM\SYSTEM\CurrentControlSet\Services\CorvaneService'
    if [[ $rc != 0 ]]; then gone=true; break; fi
    sleep 0.5
  done
  $gone || fail "service still registered"
fi
log=$(wine cmd /c echo %ProgramData% </dev/null 2>/dev/null | tr -d '\r')
logfile=$(winepath -u "$log\\velmora\\Corvane\\logs\\setup.log" 2>/dev/null)
[[ -s $logfile ]] || fail "setup.log missing"

# A value an administrator set survives install and uninstall.
wine reg add "$key" /v SoftwareSASGeneration /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
w "$exe" install -q --skip-drivers --no-start
python3 -c "import json,sys; d=json.load(open(sys.argv[1])); assert d['sas_policy'] is False" "$inst/installed.json" ||
  fail "sas_policy recorded over an administrator's value"
w "$exe" uninstall -q
w reg query "$key" /v SoftwareSASGeneration
[[ $out == *0x0* ]] || fail "administrator's value removed"

# Dry run needs no elevation and changes nothing.
w "$exe" install --dry-run
[[ $rc == 0 && $out == *"[dry-run] write "*installed.json* ]] || fail "dry run"
[[ ! -e $inst/installed.json ]] || fail "dry run wrote the manifest"
echo "setup under wine: ok"
