#!/bin/bash
# The Windows agent under wine: --version, then a running agent that answers `send` and ends on
# `stop`, over its real named pipe.
# usage: agent_wine_test.sh WINE_RUN WINEPREFIX corvane-agent.exe
set -uo pipefail
run=$1 prefix=$2 agent=$3
# Standard error of one run, without the "\r" the C runtime puts before each line feed; the
# exit status in rc.
stderr_of() {
  local out
  out=$("$run" "$prefix" "$agent" "$@" 2>&1 >/dev/null); rc=$?
  err=${out//$'\r'/}
}
fail() { echo "FAIL: $*" >&2; [[ -n ${agent_pid:-} ]] && kill "$agent_pid" 2>/dev/null; exit 1; }

out=$("$run" "$prefix" "$agent" --version) || fail "--version exited $?"
[[ $out =~ ^corvane-agent\ [0-9] ]] || fail "--version printed: $out"
echo "ok: $out"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export CORVANE_DATA_ROOT="Z:${work//\//\\}\\root"
export CORVANE_PIPE="corvane-wine-test-$$"
export CORVANE_PORT=$((40000 + $$ % 20000))

# No agent yet: the client says so and exits 1.
stderr_of stop
((rc == 1)) || fail "stop without an agent exited $rc"
[[ $err == *"Corvane agent is not running: "* ]] || fail "stop without an agent printed: $err"
stderr_of send
((rc == 2)) || fail "send without paths exited $rc"
[[ $err == "usage: corvane-agent send <path>..." ]] || fail "send without paths printed: $err"

"$run" "$prefix" "$agent" >"$work/agent.out" 2>&1 &
agent_pid=$!

# Wait (bounded) until the agent answers on its pipe: `send` without a partner is refused by the
# agent itself, which proves the request went over the pipe and the reply came back.
answered=0
for _ in $(seq 1 120); do
  stderr_of send 'C:\windows'
  if [[ $err != *"not running"* ]]; then answered=1; break; fi
  kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent.out" >&2; fail "the agent ended early"; }
  sleep 0.5
done
((answered)) || { cat "$work/agent.out" >&2; fail "the agent never answered on its pipe"; }
((rc == 1)) || fail "send without a partner exited $rc"
[[ -n $err ]] || fail "send without a partner printed no reason"
echo "ok: send answered: $err"

# A second agent of the same instance finds the first one running.
stderr_of
((rc == 0)) || fail "second agent exited $rc"
[[ $err == *"Corvane agent is already running"* ]] || fail "second agent printed: $err"
echo "ok: second agent refused"

"$run" "$prefix" "$agent" stop || fail "stop exited $?"
for _ in $(seq 1 120); do
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.5
done
if kill -0 "$agent_pid" 2>/dev/null; then cat "$work/agent.out" >&2; fail "the agent did not end after stop"; fi
wait "$agent_pid"; rc=$?
agent_pid=
((rc == 0)) || { cat "$work/agent.out" >&2; fail "the agent exited $rc after stop"; }
echo "ok: stop ended the agent"
