#!/usr/bin/env python3
"""Drives corvane-agent as a user would: start, second start, version, send, stop, and a
client of another user id. Every agent gets its own data root, pipe name, runtime folder and
a free port, so parallel runs do not meet."""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
from corvane_test import (agent_env, check, end_process, exit_code, free_udp_port, isolate_network,  # noqa: E402
                          log_text, pipe_path, report_crashes, start_agent, summary, ui_request, wait_for)

AGENT = os.path.abspath(sys.argv[1])
NOBODY = 65534


def env_for(root, pipe, runtime):
    return agent_env(root, pipe, free_udp_port(), runtime)


def as_nobody(cmd):
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] + cmd


def run(cmd, env, cwd=None):
    return subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True, timeout=60)


def logged_value(text):
    """A text field as the log writes it."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    base = tempfile.mkdtemp(prefix="cv-agent-e2e-")
    os.chmod(base, 0o755)
    agents = []
    strays = []  # agents that are not our children (successors)
    successor_pid = None
    try:
        tag = str(os.getpid())
        root = os.path.join(base, "root")
        runtime = os.path.join(base, "run")
        os.makedirs(runtime, mode=0o700)
        env = env_for(root, "t1-" + tag, runtime)
        sock = pipe_path(runtime, "t1-" + tag)

        # Version: one line, nothing else.
        v = run([AGENT, "--version"], env)
        check(v.returncode == 0 and re.fullmatch(r"corvane-agent \d+\.\d+\.\d+-[0-9a-f]{7}\n", v.stdout) is not None
              and v.stderr == "", f"--version prints one line ({v.stdout!r})")

        agent = start_agent([AGENT], env)
        agents.append(agent)
        check(wait_for(lambda: os.path.exists(sock) and "agent starting" in log_text(root)),
              "the agent creates its pipe and logs its start")
        for d in ("config", "data", os.path.join("data", "logs")):
            check(os.path.isdir(os.path.join(root, d)), f"folder {d} exists")
        check(os.stat(sock).st_mode & 0o777 == 0o600, "the pipe socket has mode 0600")
        check(os.stat(os.path.dirname(sock)).st_mode & 0o777 == 0o700, "the pipe folder has mode 0700")

        second = run([AGENT], env)
        check(second.returncode == 0 and second.stderr == "Corvane agent is already running\n",
              f"a second start reports the running agent and exits 0 ({second.returncode}, {second.stderr!r})")

        # send: existing files go as canonical paths, missing ones as typed.
        work = os.path.join(base, "work")
        os.makedirs(work)
        open(os.path.join(work, "a"), "w").close()
        sent = run([AGENT, "send", "a", "b"], env, cwd=work)
        check(sent.returncode == 1 and sent.stderr == "Nicht verbunden\n",
              f"send without a partner reports the agent's answer ({sent.returncode}, {sent.stderr!r})")
        want = json.dumps([os.path.realpath(os.path.join(work, "a")), "b"], separators=(",", ":"))
        check(wait_for(lambda: 'type="send_files" paths=' + logged_value(want) in log_text(root), 10),
              "the agent received the send_files request with the exact paths")

        usage = run([AGENT, "send"], env)
        check(usage.returncode == 2 and usage.stderr == "usage: corvane-agent send <path>...\n", "send without a path")

        if os.geteuid() == 0 and shutil.which("setpriv"):
            # The build tree may lie where another user cannot reach it: that user runs a copy.
            foreign_agent = os.path.join(base, "bin", "corvane-agent")
            os.makedirs(os.path.dirname(foreign_agent))
            shutil.copy(AGENT, foreign_agent)
            os.chmod(foreign_agent, 0o755)
            # A client of another user cannot even reach the pipe.
            foreign = run(as_nobody([foreign_agent, "stop"]), env)
            check(foreign.returncode == 1 and foreign.stderr.startswith("Corvane agent is not running: "),
                  f"a client of uid {NOBODY} is refused ({foreign.returncode}, {foreign.stderr!r})")
            check(agent.poll() is None, "the agent still runs after the foreign client")

            # An agent of another user: root reaches its socket, and the peer check refuses it.
            root2 = os.path.join(base, "root-nobody")
            runtime2 = os.path.join(base, "run-nobody")
            for d in (root2, runtime2):
                os.makedirs(d, mode=0o700)
                os.chown(d, NOBODY, NOBODY)
            env2 = env_for(root2, "t2-" + tag, runtime2)
            sock2 = pipe_path(runtime2, "t2-" + tag)
            other = start_agent(as_nobody([foreign_agent]), env2)
            agents.append(other)
            if wait_for(lambda: os.path.exists(sock2) and "agent starting" in log_text(root2)):
                refused = run([AGENT, "stop"], env2)
                check(refused.returncode == 1, f"root's client of uid {NOBODY}'s agent is refused ({refused.returncode})")
                check(wait_for(lambda: "UI pipe client refused" in log_text(root2), 10), "the refusal is logged")
                check(other.poll() is None, "the other user's agent still runs")
                stopped = run(as_nobody([foreign_agent, "stop"]), env2)
                check(stopped.returncode == 0, "its own user stops it")
                other_code = exit_code(other)
                check(other_code == 0, f"the other user's agent exits 0 ({other_code}, {other.stderr.read()[-2000:]!r})")
            else:
                check(False, f"an agent of uid {NOBODY} starts ({other.poll()})")
        else:
            print("skip the foreign-user checks: they need root and setpriv", flush=True)

        # A restart: the agent ends with 0 and its successor takes over the same pipe.
        reply = ui_request(sock, {"type": "restart_agent", "elevated": False})
        check(reply is not None and reply.get("ok") is True, f"restart_agent is accepted ({reply})")
        code = exit_code(agent)
        check(code == 0, f"the restarted agent exits 0 ({code})")
        check("restart: successor started" in log_text(root), "the successor was started")
        check(wait_for(lambda: os.path.exists(sock) and log_text(root).count("agent starting") >= 2),
              "the successor runs on the same pipe")
        m = re.findall(r"restart: successor started pid=(\d+)", log_text(root))
        if m:
            successor_pid = int(m[-1])
            strays.append(successor_pid)

        stop = run([AGENT, "stop"], env)
        check(stop.returncode == 0 and stop.stderr == "", f"stop is accepted ({stop.returncode}, {stop.stderr!r})")
        code = exit_code(agent)
        if successor_pid is not None:
            check(wait_for(lambda: not os.path.exists(f"/proc/{successor_pid}") or
                           open(f"/proc/{successor_pid}/stat").read().split()[2] == "Z", 60),
                  "the successor ends after stop")
        else:
            check(False, "the successor's pid is logged")
        text = log_text(root)
        check("shutdown requested" in text, "the agent logged the shutdown request")
        check("engine did not finish its shutdown" not in text, "the engine finished its shutdown before the agent ended")
        check(not os.path.exists(sock), "the pipe socket is gone")

        # Ctrl+C ends the agent the same orderly way.
        agent = start_agent([AGENT], env)
        agents.append(agent)
        if wait_for(lambda: os.path.exists(sock)):
            agent.send_signal(2)
            code = exit_code(agent)
            check(code == 0 and "ctrl-c" in log_text(root), f"Ctrl+C ends the agent with 0 ({code})")
        else:
            check(False, "the agent starts again")

        again = run([AGENT, "stop"], env)
        check(again.returncode == 1 and again.stderr.startswith("Corvane agent is not running: "),
              "stop without an agent reports it")

        # An instance guard that cannot be made is a failure, not another running agent.
        long_env = env_for(os.path.join(base, "root-long"), "x" * 120, runtime)
        long_run = run([AGENT], long_env)
        check(long_run.returncode == 1 and "cannot create the instance guard" in long_run.stderr,
              f"a guard that cannot be created fails the start ({long_run.returncode}, {long_run.stderr!r})")

        # Today's log file cannot be opened (a folder holds its name): the agent does not start
        # without its log, says why on standard error and ends with a failure code.
        no_log_root = os.path.join(base, "root-nolog")
        today = time.strftime("%Y-%m-%d", time.gmtime())
        os.makedirs(os.path.join(no_log_root, "data", "logs", f"agent.log.{today}"))
        no_log_env = env_for(no_log_root, "nolog-" + tag, runtime)
        no_log = run([AGENT], no_log_env)
        check(no_log.returncode == 1 and "failed to initialise the daily log file" in no_log.stderr
              and not os.path.exists(pipe_path(runtime, "nolog-" + tag)),
              f"without its log file the agent does not start ({no_log.returncode}, {no_log.stderr!r})")
    finally:
        report_crashes(base)
        for pid in strays:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        for a in agents:
            end_process(a)
        shutil.rmtree(base, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    isolate_network(AGENT)
    sys.exit(main())
