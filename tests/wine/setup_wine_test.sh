#!/bin/bash
# corvane-setup.exe under wine, in a wine prefix of its own, on a fake install folder: install
# with a driver package and its publisher certificate, status, a second install, uninstall with a
# lid backup, a policy value an administrator set, a standard user's runs and the elevated
# relaunch, the network report and the driver commands.
# usage: setup_wine_test.sh WINE_RUN WINEPREFIX SETUP.exe STUB_AGENT.exe FAKE_TOOL.exe TEST.inf STANDARD_USER.exe [SERVICE.exe]
set -uo pipefail
run=$1 prefix=$2 setup=$3 agent=$4 fake=$5 inf=$6 standard_user=$7 service=${8:-}
# Wine's own certutil would run instead of the stand-in put in its place.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winealsa.drv=;certutil.exe,powercfg.exe=n"
unset DISPLAY WAYLAND_DISPLAY
"$run" "$prefix" cmd /c exit 0 >/dev/null || { echo "FAIL: no wine prefix" >&2; exit 1; }
# The product starts its tools from the system folder: the stand-ins go there.
sys32=$prefix/drive_c/windows/system32
cp "$fake" "$sys32/certutil.exe"
cp "$fake" "$sys32/powercfg.exe"
tools_log=$prefix/drive_c/windows/corvane-fake-tools.log
certs=$prefix/drive_c/windows/corvane-fake-certs.txt
rm -f "$tools_log" "$certs"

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
winvar() { wine cmd /c echo "%$1%" </dev/null 2>/dev/null | tr -d '\r'; }
# Root devices with the test's hardware id, as the device tree in the registry lists them.
devices() {
  wine reg query 'HKLM\SYSTEM\CurrentControlSet\Enum\ROOT' /s </dev/null 2>/dev/null | tr -d '\r' |
    grep -c -i 'HardwareID[[:space:]]*REG_MULTI_SZ[[:space:]]*Root\\CorvaneTest$'
}
setup_log() { tr -d '\r' <"$(winepath -u "$(winvar ProgramData)\\velmora\\Corvane\\logs\\setup.log" 2>/dev/null)"; }

# The driver package: the INF, a file for the driver, and a publisher certificate whose
# thumbprint openssl gives.
mkdir -p "$inst/drivers"
cp "$inf" "$inst/drivers/corvanetest.inf"
echo "mode=1" >"$inst/drivers/settings.txt"
openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -subj "/CN=Corvane Test" -days 2 -outform DER \
  -out "$inst/drivers/test.cer" 2>/dev/null || fail "openssl"
thumb=$(openssl x509 -inform DER -in "$inst/drivers/test.cer" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' |
  tr A-F a-f)
program_data=$(winvar ProgramData)
driver_file_win="$program_data\\Corvane Test\\settings.txt"
driver_file=$(winepath -u "$driver_file_win" 2>/dev/null)
python3 - "$inst/drivers/drivers.json" "$thumb" "$driver_file_win" <<'PY'
import json, sys
json.dump([{"name": "Corvane Test", "inf": "drivers\\corvanetest.inf", "hwid": "Root\\CorvaneTest",
            "files": [{"from": "drivers\\settings.txt", "to": sys.argv[3]}],
            "trust_certificate": {"file": "drivers\\test.cer", "sha1": sys.argv[2].upper()}}],
          open(sys.argv[1], "w"))
PY

wine reg delete "$key" /v SoftwareSASGeneration /f </dev/null >/dev/null 2>&1
w "$exe" -V
[[ $rc == 0 && $out == "corvane-setup 0.2.1" ]] || fail "version ($rc)"
w "$exe" --quiet=true status
[[ $rc == 2 ]] || fail "--quiet=true accepted ($rc)"

log_lines=$(setup_log 2>/dev/null | wc -l)
w "$exe" install -q --no-start
[[ $rc == 0 ]] || fail "install -q exit $rc"
w "$exe" status
[[ $rc == 0 ]] || fail "status exit $rc"
[[ $(json "d['manifest']['present'], d['send_to_shortcut']['present'], d['scheduled_task']['present']") == "True True True" ]] ||
  fail "status after install"
[[ $(json "[(x['name'], x['hwid'], x['present']) for x in d['drivers']]") == "[('Corvane Test', 'Root\\\\CorvaneTest', True)]" ]] ||
  fail "device not in status"
[[ $(devices) == 1 ]] || fail "root device: $(devices), not 1"
# The file log's filter is the logging layer's variable: with "debug" the command line's "start"
# event is written, without it not.
start_lines() { setup_log | grep -c ' DEBUG corvane_setup: start cli=Cli { install_dir: None, quiet: false, dry_run: false, command: Status }'; }
before=$(start_lines)
w "$exe" status
[[ $rc == 0 && $(start_lines) == "$before" ]] || fail "a debug line without the filter variable"
SPDLOG_LEVEL=debug w "$exe" status
[[ $rc == 0 && $(start_lines) == $((before + 1)) ]] || fail "the debug start line with SPDLOG_LEVEL=debug"
# The task and the rule went through COM: no fall-back was needed.
log_text=$(setup_log | tail -n +$((log_lines + 1)))
[[ $log_text != *"falling back to schtasks"* && $log_text != *"falling back to netsh"* ]] ||
  fail "COM fell back: $(grep -i 'falling back' <<<"$log_text")"
[[ $(cat "$driver_file" 2>/dev/null) == "mode=1" ]] || fail "driver file not copied"
[[ $(cat "$certs" 2>/dev/null) == "$thumb" ]] || fail "certificate not in the store"
grep -q "^certutil.exe -hashfile .*test.cer SHA1$" "$tools_log" || fail "certificate not hashed"
python3 -c "import json,sys; d=json.load(open(sys.argv[1])); assert d['trusted_certs'] == [sys.argv[2]], d" \
  "$inst/installed.json" "$thumb" || fail "trusted_certs not recorded"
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
w "$exe" install -q --no-start
[[ $rc == 0 ]] || fail "second install exit $rc"
[[ $(tr -d '\r' <"$inst/installed.json") == "$manifest" ]] || fail "manifest changed by a second install"
[[ $(devices) == 1 ]] || fail "second install: $(devices) root devices"
[[ $(wc -l <"$certs") == 1 ]] || fail "certificate stored twice"

# The agent's lid backup: uninstall writes the values back through powercfg and deletes it.
local_data=$(winepath -u "$(winvar LOCALAPPDATA)\\velmora\\Corvane" 2>/dev/null)
mkdir -p "$local_data"
echo '{"scheme":"{381B4222-F694-41F0-9685-FF5BB260DF2E}","ac":1,"dc":2}' >"$local_data/lid-backup.json"
# A logon-screen profile, deleted with its folder.
logon=$(winepath -u "$program_data\\velmora\\Corvane\\logon" 2>/dev/null)
mkdir -p "$logon/profile/logs"
echo x >"$logon/profile/config.toml"
echo x >"$logon/profile/logs/agent.log"
: >"$tools_log"
w "$exe" uninstall -q
[[ $rc == 0 ]] || fail "uninstall -q exit $rc"
[[ ! -e $inst/installed.json ]] || fail "manifest left behind"
scheme=381B4222-F694-41F0-9685-FF5BB260DF2E
expected="certutil.exe -store TrustedPublisher $thumb
certutil.exe -delstore TrustedPublisher $thumb
powercfg.exe /setacvalueindex $scheme SUB_BUTTONS LIDACTION 1
powercfg.exe /setdcvalueindex $scheme SUB_BUTTONS LIDACTION 2
powercfg.exe /getactivescheme
powercfg.exe /setactive $scheme"
[[ $(cat "$tools_log") == "$expected" ]] || { out=$(cat "$tools_log"); fail "tool runs of uninstall"; }
[[ ! -e $local_data/lid-backup.json ]] || fail "lid backup left behind"
[[ ! -s $certs ]] || fail "certificate left in the store"
[[ $(devices) == 0 ]] || fail "root device left behind"
[[ ! -e $driver_file ]] || fail "driver file left behind"
[[ ! -e $logon ]] || fail "logon-screen profile left behind: $(find "$logon")"
w reg query "$key" /v SoftwareSASGeneration
[[ $rc != 0 ]] || fail "policy value left behind"
w "$exe" status
[[ $(json "d['manifest']['present'], d['send_to_shortcut']['present'], d['scheduled_task']['present']") == "False False False" ]] ||
  fail "status after uninstall"
[[ $(json "[x['present'] for x in d['drivers']]") == "[False]" ]] || fail "device in status after uninstall"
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
dry_elevated=$out

# A standard user: the shipped program under the limited half of wine's token. Status and a dry
# run ask for no rights and show what an administrator's would; a quiet install fails without
# asking. Any relaunch would show as the line that announces it.
limited=$work/corvane-run-limited.exe
cp "$fake" "$limited"
win_exe=$(winepath -w "$exe" 2>/dev/null)
asking="Administrator rights are required; asking Windows for elevation..."
w "$limited" "$win_exe" status
[[ $rc == 0 && $(json "d['elevated']") == False ]] || fail "status of a standard user ($rc)"
w "$limited" "$win_exe" install --dry-run
[[ $rc == 0 && $err != *"$asking"* ]] || fail "a standard user's dry run asked for rights ($rc)"
[[ $out == "$dry_elevated" ]] || fail "a standard user's dry run differs from an administrator's: $(diff <(echo "$dry_elevated") <(echo "$out"))"
[[ ! -e $inst/installed.json ]] || fail "a standard user's dry run wrote the manifest"
NO_COLOR=1 w "$limited" "$win_exe" install -q
[[ $rc == 1 && $err == *"ERROR administrator rights are required: run corvane-setup.exe from an elevated prompt"* &&
   $err != *"$asking"* && $err != *"(details: "* ]] || fail "a standard user's quiet install ($rc)"
# Without --quiet it asks through "runas". Wine's copy is no more elevated than its starter: the
# copy must say so and end, not start a copy of its own.
log_lines=$(setup_log | wc -l)
timeout 120 wine "$limited" "$win_exe" install --no-firewall </dev/null >"$work/out" 2>"$work/err"
rc=$? out=$(tr -d '\r' <"$work/out") err=$(tr -d '\r' <"$work/err")
[[ $rc == 1 && $err == "$asking" ]] || fail "relaunch without elevation ($rc)"
log_text=$(setup_log | tail -n +$((log_lines + 1)))
[[ $(grep -c "ERROR corvane_setup: administrator rights are required: run corvane-setup.exe from an elevated prompt$" \
  <<<"$log_text") == 1 ]] || { out=$log_text; fail "the copy's refusal, once, in setup.log"; }
[[ ! -e $inst/installed.json ]] || fail "a copy without rights wrote the manifest"

# The elevated relaunch: the setup program as a standard user's console starts it, whose copy
# gets its rights (the consent wine lacks). The copy reads the install folder, with a blank
# and a trailing backslash, as one argument, installs with one failed step and ends with 2,
# which comes back as the exit code of the program that asked.
other="$work/Co rvane"
mkdir -p "$other/drivers"
cp "$standard_user" "$other/corvane-setup.exe"
echo '{}' >"$other/drivers/drivers.json"
win_other=$(winepath -w "$other" 2>/dev/null)
log_lines=$(setup_log | wc -l)
w "$other/corvane-setup.exe" --install-dir "$win_other\\" install --no-firewall --no-task --no-sendto --no-service \
  --no-sas-policy --no-start
[[ $rc == 2 && $err == "$asking" ]] || fail "the relaunch did not end with the copy's code 2 ($rc)"
log_text=$(setup_log | tail -n +$((log_lines + 1)))
[[ $log_text == *" ERROR corvane_setup::commands: 1 step(s) failed:"* &&
   $log_text == *" ERROR corvane_setup::commands:   - driver catalogue: "* ]] || { out=$log_text; fail "the copy's summary"; }
python3 -c "import json,sys; d=json.load(open(sys.argv[1])); assert d['install_dir'].rstrip('\\\\') == sys.argv[2], d" \
  "$other/installed.json" "$win_other" || fail "the copy's manifest"
# The driver commands alone.
# The INF named by a path with a detour: the manifest records its canonical full path.
inf_win=$(winepath -w "$inst/drivers/corvanetest.inf" 2>/dev/null)
detour_win=$(winepath -w "$inst/drivers" 2>/dev/null)'\..\drivers\corvanetest.inf'
w "$exe" driver install --inf "$detour_win" --hwid 'ROOT\CORVANETEST' --name "Corvane Test"
[[ $rc == 0 ]] || fail "driver install exit $rc"
python3 -c "import json,sys; r=json.load(open(sys.argv[1]))['drivers']; assert [x['inf'].lower() for x in r] == [sys.argv[2].lower()], r" \
  "$inst/installed.json" "$inf_win" || fail "driver install: the manifest's INF path is not the canonical one"
# `help` under the commands with sub-commands.
w "$exe" driver help
[[ $rc == 0 && $out == *"Stage a driver package and create its root-enumerated device (once)"* ]] || fail "driver help ($rc)"
w "$exe" service help stop
[[ $rc == 0 && $out == *"Stop the service"* ]] || fail "service help stop ($rc)"
w "$exe" status
[[ $(json "[x['present'] for x in d['drivers']]") == "[True]" ]] || fail "driver install: no device"
w "$exe" driver uninstall --hwid 'Root\CorvaneTest'
# Wine keeps no driver INF path for a device, so no package is found to delete.
[[ $rc == 0 && $out == "removed 1 device(s), 0 package(s)" ]] || fail "driver uninstall ($rc)"
w "$exe" driver uninstall --hwid 'Root\CorvaneTest'
[[ $rc == 0 && $out == "removed 0 device(s), 0 package(s)" ]] || fail "second driver uninstall ($rc)"
[[ ! -e $inst/installed.json ]] || python3 -c "import json,sys; assert json.load(open(sys.argv[1]))['drivers'] == []" \
  "$inst/installed.json" || fail "driver left in the manifest"

# The network report: wine's Network List Manager lists its connections, reads their category and
# cannot change it (SetCategory is not implemented there).
w "$exe" check-network
[[ $rc == 0 ]] || fail "check-network exit $rc"
python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
assert list(d) == ["connected", "has_domain", "has_public", "networks", "peer_traffic_allowed"], list(d)
assert d["connected"] == len(d["networks"])
cats = [n["category"] for n in d["networks"]]
assert all(list(n) == ["category", "name"] for n in d["networks"])
assert set(cats) <= {"Public", "Private", "Domain", "Unknown"}
assert d["has_public"] == ("Public" in cats) and d["has_domain"] == ("Domain" in cats)
assert d["peer_traffic_allowed"] == (len(cats) > 0 and "Public" not in cats)
' <<<"$out" || fail "check-network report"
public=$(json "sum(n['category'] == 'Public' for n in d['networks'])")
w "$exe" make-private --dry-run
[[ $rc == 0 ]] || fail "make-private --dry-run exit $rc"
[[ $(grep -c '^\[dry-run\] set network .* to Private$' <<<"$out") == "$public" ]] || fail "make-private --dry-run lines"
report=$(sed -n '/^{/,$p' <<<"$out")
[[ $(out=$report json "len(d['changed']), d['dry_run']") == "$public True" ]] || fail "make-private --dry-run report"
w "$exe" make-private
if ((public > 0)); then
  [[ $rc == 1 && $err == *"SetCategory(Private) for "* ]] || fail "make-private under wine ($rc)"
else
  [[ $rc == 0 ]] || fail "make-private without a public network ($rc)"
fi
echo "setup under wine: ok"
