#!/bin/bash
# corvane-service.exe under wine, in a wine prefix of its own: the command line, console mode
# with a stand-in agent (start delay, crash restart, exit 0 held), both pipes, the camera section
# made for the console user, the helper's life with its parent, and service mode through wine's
# sc.exe.
# usage: service_wine_test.sh WINE_RUN WINEPREFIX INSTALL_DIR PROBE.exe
set -uo pipefail
run=$1 prefix=$2 install=$3 probe=$4
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winealsa.drv="
unset DISPLAY WAYLAND_DISPLAY
"$run" "$prefix" cmd /c exit 0 >/dev/null || { echo "FAIL: no wine prefix" >&2; exit 1; }

work=$(mktemp -d)
svc_job=
cleanup() {
  [[ -n $svc_job ]] && kill "$svc_job" 2>/dev/null
  wine sc stop CorvaneService </dev/null >/dev/null 2>&1
  wine sc delete CorvaneService </dev/null >/dev/null 2>&1
  wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [[ -f $work/console.log ]] && tr -d '\r' <"$work/console.log" | grep -v ALSA | tail -40 >&2; exit 1; }
cp "$install/corvane-service.exe" "$install/corvane-agent.exe" "$work/"
svc=$work/corvane-service.exe

# One wine run with its output in files (a pipe would be held open by wine's own processes).
w() {
  wine "$@" </dev/null >"$work/out" 2>"$work/err"
  rc=$?
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err" | grep -v 'ALSA\|snd_\|alsa')
}
probe() { w "$probe" "$@"; }
# Repeats a probe until its output matches (bounded: 240 tries half a second apart).
until_out() {
  local pattern=$1
  shift
  for _ in $(seq 1 240); do
    probe "$@"
    [[ $out =~ $pattern ]] && return 0
    sleep 0.5
  done
  return 1
}
now_ms() { date +%s%3N; }

w "$svc" --Console
((rc == 2)) || fail "--Console exited $rc"
[[ $err == "unknown argument '--Console'"* ]] || fail "--Console printed: $err"
w "$svc"
((rc == 1)) || fail "a console start exited $rc"
[[ $err == "This program is a Windows service and is started by the Service Control Manager."* ]] ||
  fail "a console start printed: $err"
echo "ok: command line"

# Console mode: the stand-in agent crashes after 3 s with code 7.
echo "3 7" >"$work/dummy-agent.txt"
t0=$(now_ms)
wine "$svc" --console --no-sas </dev/null >"$work/console.log" 2>&1 &
svc_job=$!
service='\\.\pipe\corvane-service' helper='\\.\pipe\corvane-helper'
until_out '^Pong 2 [0-9]+$' "$service" ping || fail "the service pipe never answered: $out"
svc_pid=${out##* }
until_out '^HelperStatus 1 [0-9]+ [0-9]+$' "$service" status || fail "no helper: $out"
read -r _ _ helper_pid _ <<<"$out"
until_out "^Pong 2 $helper_pid$" "$helper" ping || fail "the helper's Pong is not its status pid $helper_pid: $out"
probe "$helper" sas displays start
[[ $out == $'Error 1 not served by the helper pipe\nOk\nError 5 the input desktop is the user\'s desktop' ]] ||
  fail "helper requests: $out"
probe "$service" sas private mic
mapfile -t lines <<<"$out"
[[ ${lines[0]} == "Error 4 SendSAS disabled (--no-sas)" ]] || fail "SendSas: ${lines[0]}"
[[ ${lines[1]} == "Error 5 "?* ]] || fail "MakeNetworkPrivate: ${lines[1]}"
[[ ${lines[2]} == "Error 5 "*"CABLE Output"* ]] || fail "SetCableMic: ${lines[2]}"
probe --dacl "$service"
# Wine leaves out the protected flag when the list was put on the pipe afresh after the user
# became known; the entries are the ones built.
[[ $out =~ ^D:P?\(A\;\;GA\;\;\;SY\)\(A\;\;GA\;\;\;(S-1-5-21(-[0-9]+)+)\)$ ]] || fail "service pipe DACL: $out"
user_sid=${BASH_REMATCH[1]}
echo "ok: pipes (service $svc_pid, helper $helper_pid)"
# The camera section, made by the service for the console user before that user's agent starts
# (an agent that is not elevated could not create it): the system, the camera service and that
# user (the one the service pipe admits) only, at its full size.
probe --section 'Global\CorvaneCamera.v1'
[[ $out == "D:P(A;;GA;;;SY)(A;;GA;;;LS)(A;;GA;;;$user_sid) 9342976" ]] || fail "camera section: $out"
echo "ok: camera section for the console user"

starts() { [[ -f $work/dummy-agent.log ]] && wc -l <"$work/dummy-agent.log" || echo 0; }
for _ in $(seq 1 240); do (($(starts) >= 2)) && break; sleep 0.5; done
(($(starts) >= 2)) || fail "the crashed agent was not restarted ($(starts) starts)"
mapfile -t st <"$work/dummy-agent.log"
first=${st[0]%% *} second=${st[1]%% *}
((first - t0 >= 20000)) || fail "the first agent start came $((first - t0)) ms after the service start"
((second - first >= 3000)) || fail "the restart came $((second - first)) ms after the first start"
echo "ok: first start after $((first - t0)) ms, restart $((second - first)) ms later"
echo "1 0" >"$work/dummy-agent.txt"
n=$(starts)
for _ in $(seq 1 240); do (($(starts) > n)) && break; sleep 0.5; done
(($(starts) > n)) || fail "no start after the second crash"
n=$(starts)
for _ in $(seq 1 240); do
  grep -q "agent exited normally (code 0), not restarting" "$work/console.log" && break
  sleep 0.5
done
grep -q "agent exited normally (code 0), not restarting" "$work/console.log" || fail "exit 0 not seen"
sleep 5
(($(starts) == n)) || fail "an agent that ended with 0 was started again"
echo "ok: exit 0 is not restarted"

# Killing the service ends the helper through its parent watch, with 0. The helper is held open
# before the kill: once it has ended and no one holds it, it can no longer be opened.
wine "$probe" --wait "$helper_pid" </dev/null >"$work/wait.out" 2>/dev/null &
waiter=$!
for _ in $(seq 1 240); do grep -q . "$work/wait.out" && break; sleep 0.25; done
[[ $(tr -d '\r' <"$work/wait.out") == waiting* ]] || fail "the helper before the service was killed: $(tr -d '\r' <"$work/wait.out")"
w taskkill /F /PID "$svc_pid"
wait "$waiter"
out=$(tr -d '\r' <"$work/wait.out" | tail -1)
[[ $out == "exit 0" ]] || fail "the helper after the service was killed: $out"
wait "$svc_job" 2>/dev/null
svc_job=
echo "ok: the helper ended with the service"

# Service mode through the service manager.
echo "3600 0" >"$work/dummy-agent.txt"
w sc create CorvaneService binPath= "$(winepath -w "$svc" 2>/dev/null)"
((rc == 0)) || fail "sc create exited $rc: $out $err"
w sc start CorvaneService
((rc == 0)) || fail "sc start exited $rc: $out"
until_out '^state 4 accepted 0x85 ' --status CorvaneService || fail "not running with stop, shutdown and session change accepted: $out"
w sc stop CorvaneService
((rc == 0)) || fail "sc stop exited $rc: $out"
until_out '^state 1 ' --status CorvaneService || fail "not stopped: $out"
log=
for _ in $(seq 1 60); do
  log=$(find "$prefix/drive_c" -path '*velmora/Corvane/logs/service.log.*' 2>/dev/null | sort | tail -1)
  [[ -n $log ]] && [[ $(tail -1 "$log") == *"service stopped"* ]] && break
  sleep 0.5
done
[[ -n $log ]] || fail "no service log"
[[ $(tail -1 "$log") == *" INFO corvane_service::winsvc: service stopped" ]] || fail "the log ends with: $(tail -1 "$log")"
echo "ok: sc start, sc stop, log ends with \"service stopped\""
