#!/usr/bin/env python3
"""corvane-agent.exe under wine as a Windows user meets its command line:
agent_cli_wine_e2e.py WINE_RUN WINEPREFIX AGENT.exe UI_REQUEST.exe PAIR.exe [PROGRAM.exe=SUBSYSTEM ...]

- The agent (and the desktop app) are programs of the graphical subsystem, read from their PE
  headers: the logon task and "Send to" open no console window. The service stays a console
  program; it runs in a terminal in its console mode and without a window otherwise.
- Started from a prompt (cmd in a console on a terminal, no redirected streams), --version and
  stop still show their text there, with their exit codes.
- `send` of a file whose name holds umlauts, CJK and an emoji, with two paired agents on
  loopback: the file arrives at the partner under that very name, with its content."""
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import check, wait_for  # noqa: E402
from agent_ui_wine_e2e import LIMIT, WineAgent, windows_path  # noqa: E402

NAME = "Präsentation Übersicht 日本語の資料 😀.txt"
SUBSYSTEMS = {"gui": 2, "console": 3}


def pe_subsystem(path):
    """The Subsystem field of a PE file's optional header."""
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, pe + 24 + 68)[0]


def in_console(run_env, program, *args):
    """Runs the program from cmd in a console on a terminal of its own, as at a prompt: (exit code,
    the terminal's text without the console's control sequences)."""
    line = " ".join(shlex.quote(a) for a in ["wine", "cmd", "/c", program, *args])
    r = subprocess.run(["script", "-qec", line, "/dev/null"], env=run_env, capture_output=True, timeout=LIMIT,
                       stdin=subprocess.DEVNULL)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", "", r.stdout.decode("utf-8", "replace"))
    return r.returncode, text.replace("\r", "")


class Machine(WineAgent):
    def __init__(self, prefix, program, client, base, name):
        super().__init__(prefix, program, client, os.path.join(base, name))
        self.name = name
        self.pipe = f"corvane-wine-cli-{name}-{os.getpid()}"
        self.env["CORVANE_PIPE"] = self.pipe
        self.out = os.path.join(base, name + ".out")
        self.inbox = os.path.join(base, "inbox-" + name)
        os.makedirs(self.inbox)
        with open(os.path.join(self.root, "config", "config.toml"), "w") as f:
            f.write(f'schema_version = 1\n\n[device]\nname = "{name}"\nonboarding_done = true\n\n'
                    f'[network]\nport = {self.port}\n\n[files]\ntarget_dir = "{windows_path(self.inbox)}"\n'
                    .replace("\\", "\\\\"))


def check_send(run_env, prefix, agent, client, pair, base):
    a = Machine(prefix, agent, client, base, "laptop")
    b = Machine(prefix, agent, client, base, "pc")
    r = subprocess.run(["wine", pair, windows_path(a.root), str(a.port), a.name, windows_path(b.root), str(b.port),
                        b.name], env=run_env, capture_output=True, text=True, timeout=LIMIT)
    if not check(r.returncode == 0, f"the two data roots are paired ({r.stderr.strip()})"):
        return [a, b]
    a.start()
    b.start()
    both = wait_for(lambda: a.state().get("connection", {}).get("state") == "connected"
                    and b.state().get("connection", {}).get("state") == "connected", 2 * LIMIT, 1.0)
    if not check(both, "the two wine agents connect"):
        return [a, b]
    src_dir = os.path.join(base, "outbox")
    os.makedirs(src_dir)
    src = os.path.join(src_dir, NAME)
    content = ("Folie 1: Grüße 🌍\n" * 1000).encode()
    with open(src, "wb") as f:
        f.write(content)
    sent = subprocess.run(["wine", agent, "send", windows_path(src)], env=a.env, capture_output=True, timeout=LIMIT,
                          stdin=subprocess.DEVNULL)
    check(sent.returncode == 0, f"send is accepted ({sent.returncode}, {sent.stderr.decode('utf-8', 'replace')!r})")
    arrived = os.path.join(b.inbox, NAME)

    def done():
        return os.path.isfile(arrived) and os.path.getsize(arrived) == len(content)

    ok = wait_for(done, LIMIT, 0.5)
    check(ok, f"the file arrives under its own name ({os.listdir(b.inbox)!r})")
    if ok:
        with open(arrived, "rb") as f:
            check(f.read() == content, "with its content")
    names = [t.get("name") for t in a.state().get("transfers", [])]
    check(NAME in names, f"the sender's history names it as it is ({names!r})")
    return [a, b]


def main(run, prefix, agent, client, pair, *others):
    subprocess.run([run, prefix, "cmd", "/c", "exit", "0"], stdout=subprocess.DEVNULL, timeout=600, check=True)
    run_env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                   LC_ALL="C.UTF-8")
    for k in ("DISPLAY", "WAYLAND_DISPLAY"):
        run_env.pop(k, None)

    check(pe_subsystem(agent) == SUBSYSTEMS["gui"], f"corvane-agent.exe is a program of the graphical subsystem "
                                                    f"({pe_subsystem(agent)})")
    for other in others:
        path, kind = other.rsplit("=", 1)
        check(pe_subsystem(path) == SUBSYSTEMS[kind], f"{os.path.basename(path)}: subsystem {kind} "
                                                      f"({pe_subsystem(path)})")

    code, screen = in_console(run_env, agent, "--version")
    lines = [ln for ln in screen.split("\n") if ln]
    check(code == 0 and len(lines) == 1 and lines[0].startswith("corvane-agent ")
          and lines[0] == subprocess.run(["wine", agent, "-V"], env=run_env, capture_output=True, text=True,
                                         timeout=LIMIT).stdout.strip(),
          f"--version in a console prints its one line there ({code}, {screen!r})")
    stop_env = dict(run_env, CORVANE_PIPE=f"corvane-cli-none-{os.getpid()}")
    code, screen = in_console(stop_env, agent, "stop")
    check(code == 1 and "Corvane agent is not running: " in screen,
          f"stop without an agent says so in the console ({code}, {screen!r})")

    base = tempfile.mkdtemp(prefix="cv-wine-cli-")
    machines = []
    try:
        machines = check_send(run_env, prefix, agent, client, pair, base)
    finally:
        for m in machines:
            if m.proc:
                m.stop()
                cv.end_process(m.proc)
        cv.report_crashes(base)
        if cv.FAILURES:
            for m in machines:
                if os.path.exists(m.out):
                    print(f"--- {m.name} output ---\n" + open(m.out, errors="replace").read()[-3000:])
                print(f"--- {m.name} log ---\n" + m.log()[-6000:])
        if os.environ.get("CV_KEEP"):
            print("kept", base)
        else:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
    sys.exit(cv.summary())
