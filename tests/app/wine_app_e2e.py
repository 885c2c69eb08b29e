#!/usr/bin/env python3
"""corvane-app.exe under wine, in a virtual X server: wine_app_e2e.py WINEPREFIX APP.exe AGENT.exe

Both programs are linked into one folder (the app starts the agent of its own folder). Wine's
scheduled task starts nothing, so the app must fall back to the direct start; it then talks to
the agent over the real named pipe. Wine cannot name a pipe's server process (it answers pid
0), so the test accepts exactly that answer through CORVANE_PIPE_SERVER_UNKNOWN. What the app
did is read from its own log."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402

LIMIT = 90.0  # wine starts slowly on a loaded machine


def main(prefix, app, agent):
    folder = tempfile.mkdtemp(prefix="cv-wine-app-", dir=os.path.dirname(app))
    for p in (app, agent):
        dst = os.path.join(folder, os.path.basename(p))
        try:
            os.link(p, dst)
        except OSError:
            shutil.copy2(p, dst)
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    # The agent's default port lies in Linux's range of ephemeral ports, where any socket on this
    # machine can hold it by chance (once a process of the tests' shared wine prefix held it for
    # the rest of the run), and then the agent the app starts cannot bind: it gets a free one.
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", CORVANE_PIPE_SERVER_UNKNOWN="accept",
               CORVANE_PORT=str(cv.free_udp_port()))
    # The prefix is this test's own and is made first (that alone can take longer than any step
    # below); one left half-made by an interrupted run is made again.
    wine_run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine", "wine-run")
    made = subprocess.run([wine_run, "--make", prefix], stdout=subprocess.DEVNULL, timeout=300)
    if not cv.check(made.returncode == 0, "the test's wine prefix is made"):
        shutil.rmtree(folder, ignore_errors=True)
        return
    logs = os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local", "velmora", "Corvane", "logs", "ui.*.log")
    for old in glob.glob(logs):
        os.remove(old)

    def log():
        return "".join(open(f, errors="replace").read() for f in glob.glob(logs))

    first = subprocess.Popen(["wine", os.path.join(folder, "corvane-app.exe")], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        cv.check(cv.wait_for(lambda: "tray icon added" in log(), LIMIT, 0.5), "the app adds its tray icon")
        cv.check(cv.wait_for(lambda: "started agent " in log(), LIMIT, 0.5), "with the task starting nothing, it starts the agent beside it")
        cv.check(cv.wait_for(lambda: "connected to agent pipe" in log(), LIMIT, 0.5), "and connects over the named pipe")
        second = subprocess.run(["wine", os.path.join(folder, "corvane-app.exe")], env=env, timeout=LIMIT,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cv.check(second.returncode == 0, "a second start ends with 0")
        cv.check(first.poll() is None and log().count("tray icon added") == 1, "and the first keeps the one tray icon")
    finally:
        first.kill()
        subprocess.run(["wineserver", "-k"], env=env, check=False)
        first.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main(*sys.argv[1:4])
    sys.exit(cv.summary())
