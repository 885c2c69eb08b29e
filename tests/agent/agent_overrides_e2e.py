#!/usr/bin/env python3
"""The agent program as a user runs it: --help prints the usage and starts nothing; the port of
CORVANE_PORT holds for the run but a save keeps the file's port, so the next start without it
listens where the file says; a diagnostics bundle asked for with a relative target lands in the
data folder and is answered with its full path, and one aimed at a folder whose name has a dot
is refused with words that say it is a folder."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import tomllib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
from corvane_test import (UiPipe, agent_env, check, end_process, exit_code, free_udp_port, isolate_network,  # noqa: E402
                          log_text, pipe_path, report_crashes, summary, ui_request, wait_for)

AGENT = os.path.abspath(sys.argv[1])


def saved(root):
    with open(os.path.join(root, "config", "config.toml"), "rb") as f:
        return tomllib.load(f)


def config_of(sock):
    try:
        r = ui_request(sock, {"type": "get_config"})
    except OSError:  # not listening (yet)
        return {}
    return (r or {}).get("data") or {}


def main():
    base = tempfile.mkdtemp(prefix="cv-agent-overrides-")
    agents = []
    try:
        tag = str(os.getpid())
        root = os.path.join(base, "root")
        runtime = os.path.join(base, "run")
        work = os.path.join(base, "work")
        for d in (runtime, work, os.path.join(root, "config")):
            os.makedirs(d, mode=0o700)
        file_port, env_port = free_udp_port(), free_udp_port()
        with open(os.path.join(root, "config", "config.toml"), "w") as f:
            f.write(f'schema_version = 1\n\n[device]\nname = "E2E"\nonboarding_done = true\n\n[network]\nport = {file_port}\n')
        env = agent_env(root, "ov-" + tag, env_port, runtime)
        sock = pipe_path(runtime, "ov-" + tag)

        # --help: the usage on standard output, exit 0, no agent.
        for arg in ("--help", "-h"):
            try:
                h = subprocess.run([AGENT, arg], env=env, capture_output=True, text=True, timeout=20)
            except subprocess.TimeoutExpired:
                check(False, f"{arg} returns at once (it ran on as an agent)")
                continue
            check(h.returncode == 0 and h.stdout.startswith("usage:\n") and "corvane-agent send <path>..." in h.stdout
                  and "corvane-agent --version | --help" in h.stdout and h.stderr == "",
                  f"{arg} prints the usage ({h.returncode}, {h.stdout!r}, {h.stderr!r})")
        check(not os.path.exists(sock) and "agent starting" not in log_text(root), "and starts no agent")

        def start(env):
            p = subprocess.Popen([AGENT], env=env, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            agents.append(p)
            check(wait_for(lambda: os.path.exists(sock) and config_of(sock)), "the agent answers on its pipe")
            return p

        # CORVANE_PORT for this run only.
        agent = start(env)
        check(config_of(sock).get("network", {}).get("port") == env_port, "the agent runs on the port of CORVANE_PORT")
        r = ui_request(sock, {"type": "set_feature", "feature": "clipboard", "enabled": False})
        check(r and r.get("ok") is True, f"a switch that saves the settings ({r})")
        check(wait_for(lambda: saved(root).get("clipboard", {}).get("send") is False, 10), "the settings were saved")
        check(saved(root)["network"]["port"] == file_port,
              f"the file keeps its own port ({saved(root)['network']['port']}, file {file_port}, override {env_port})")

        # Diagnostics: a relative target is the data folder's, answered with the full path.
        with UiPipe(sock, 40) as c:
            reply = c.request({"type": "export_diagnostics", "target": "support"})
            path = (reply.get("data") or {}).get("path") or ""
            want = os.path.join(root, "data", "support")
            check(reply.get("ok") is True and os.path.isabs(path) and os.path.dirname(path) == want
                  and os.path.isfile(path), f"a relative target lands in the data folder, answered in full ({reply})")
            ev = c.push_where(lambda p: p.get("type") == "event" and p["event"].get("kind") == "diagnostics_exported")
            check(ev is not None and ev["event"].get("path") == path, f"the UI is told the same path ({ev})")
            check(os.listdir(work) == [], f"nothing was written into the agent's working folder ({os.listdir(work)})")
            # An existing folder whose name reads as a file's.
            dotted = os.path.join(base, "old.logs")
            os.makedirs(dotted)
            reply = c.request({"type": "export_diagnostics", "target": dotted})
            check(reply.get("ok") is False and reply.get("error") ==
                  f"Diagnosepaket konnte nicht erstellt werden: {dotted} ist ein Ordner",
                  f"a folder with a dot in its name is refused as a folder ({reply})")
            check(os.listdir(dotted) == [], "and stays empty")

        stop = subprocess.run([AGENT, "stop"], env=env, capture_output=True, text=True, timeout=60)
        check(stop.returncode == 0 and exit_code(agent) == 0, "the agent stops")

        # The next start without CORVANE_PORT listens on the file's port.
        plain = dict(env)
        plain.pop("CORVANE_PORT")
        agent = start(plain)
        check(config_of(sock).get("network", {}).get("port") == file_port, "without the override the file's port holds")
        # The user's own port choice is saved.
        stop = subprocess.run([AGENT, "stop"], env=plain, capture_output=True, text=True, timeout=60)
        check(stop.returncode == 0 and exit_code(agent) == 0, "the agent stops again")
        chosen = free_udp_port()
        agent = start(env)
        config = config_of(sock)
        config["network"]["port"] = chosen
        r = ui_request(sock, {"type": "set_config", "config": config})
        check(r and r.get("ok") is True, f"the user sets a port of their own ({json.dumps(r)[:200]})")
        check(wait_for(lambda: saved(root)["network"]["port"] == chosen, 10),
              f"a port the user sets is saved ({saved(root)['network']['port']}, chosen {chosen})")
    finally:
        report_crashes(base)
        for a in agents:
            end_process(a)
        shutil.rmtree(base, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    isolate_network(AGENT)
    sys.exit(main())
