#!/usr/bin/env python3
"""corvane-app starts the agent beside it when none runs, and holds off after asking it to stop:
autostart_e2e.py APP AGENT WORK_DIR

Both programs are linked into one folder below WORK_DIR (the app starts the agent of its own
folder); the bridge's pages and test endpoint watch the app."""
import glob
import os
import shutil
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_test_lib import Bridge  # noqa: E402
import corvane_test as cv  # noqa: E402

LIMIT = 30.0


def place(src, folder):
    dst = os.path.join(folder, os.path.basename(src))
    try:
        os.link(src, dst)
    except OSError:
        shutil.copy2(src, dst)
    return dst


def server_pid(path):
    """The pid of the process serving the socket, or None."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(path)
            cred = s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            return struct.unpack("3i", cred)[0]
    except OSError:
        return None


def main(app, agent_program, work):
    base = tempfile.mkdtemp(prefix="cv-app-autostart-", dir=work)
    # The pipes' folder stays short wherever the build is: a socket's path has at most 107 bytes.
    runtime = tempfile.mkdtemp(prefix="cv-as-run-")
    folder = os.path.join(base, "bin")
    os.makedirs(folder)
    app = place(app, folder)
    place(agent_program, folder)
    env = cv.agent_env(os.path.join(base, "root"), f"app-autostart-{os.getpid()}", cv.free_udp_port(), runtime,
                       XDG_DATA_HOME=os.path.join(base, "share"))
    sock = cv.pipe_path(runtime, env["CORVANE_PIPE"])
    bridge = None
    pids = set()
    try:
        bridge = Bridge(app, env)
        if not cv.check(bridge.port is not None, "the bridge reports its port"):
            return
        cv.check(cv.wait_for(lambda: server_pid(sock) is not None, LIMIT), "with no agent, the app starts the one beside it")
        first = server_pid(sock)
        pids.add(first)
        cv.check(cv.wait_for(lambda: (bridge.state() or {}).get("connected"), LIMIT), "and connects to it")
        page = bridge.page("main")
        reply = page.call(1, "agent_request", {"req": {"type": "shutdown_agent"}})
        cv.check(reply is not None and reply["ok"], f"shutdown_agent is answered: {reply}")
        stopped = time.monotonic()
        cv.check(cv.wait_for(lambda: server_pid(sock) is None, LIMIT), "the agent stops")
        # For 15 s the app starts no agent; then it starts one again.
        early = cv.wait_for(lambda: server_pid(sock) is not None, 12.0, 0.2)
        cv.check(not early, "no agent is started while the 15 s hold-off runs")
        cv.check(cv.wait_for(lambda: server_pid(sock) is not None, LIMIT), "after the hold-off the app starts it again")
        again = time.monotonic() - stopped
        pids.add(server_pid(sock))
        cv.check(again >= 14.0, f"the new start came {again:.1f} s after the request")
        bridge.post("/__test/tray/menu", {"id": "quit"})
        cv.check(cv.exit_code(bridge.proc, LIMIT) == 0, "the tray's quit ends the app with 0")
        cv.check(server_pid(sock) is not None, "and leaves the agent running")
    finally:
        if bridge:
            bridge.stop()
        for pid in pids:
            if pid:
                try:
                    os.kill(pid, 15)
                except OSError:
                    pass
        cv.wait_for(lambda: server_pid(sock) is None, 10)
        if cv.FAILURES:
            # Whether the app tried a start and how the agent ended, for the one who reads the failure.
            app_logs = glob.glob(os.path.join(base, "share", "**", "logs", "ui.*"), recursive=True)
            for f in sorted(app_logs):
                print(f"app log {f}:\n" + open(f, encoding="utf-8", errors="replace").read()[-4000:], flush=True)
            print("agent log:\n" + cv.log_text(os.path.join(base, "root"))[-4000:], flush=True)
        shutil.rmtree(base, ignore_errors=True)
        shutil.rmtree(runtime, ignore_errors=True)


if __name__ == "__main__":
    main(*sys.argv[1:4])
    sys.exit(cv.summary())
