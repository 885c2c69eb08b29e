#!/usr/bin/env python3
"""A focus display session started by display-probe is killed with SIGKILL; an agent started
on the same data root puts the user's layout back during its start-up. Also through the shipped
programs: a disable that leaves the device started keeps the marker for the next start, the lid
override keeps the user's action through an unreadable backup and an unreadable scheme, and the
agent's start-up restores a left-over lid override (also with lid_do_nothing set), the probe tells
its warnings on standard error, and a driver settings file cut short is
refused, not patched into a file the driver cannot read."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import check, wait_for  # noqa: E402

AGENT, PROBE = sys.argv[1], sys.argv[2]
PANEL = "Built-in Display@0,0 1920x1080"


def probe(root, *args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env["CORVANE_DATA_ROOT"] = root
    r = subprocess.run([PROBE, *args], env=env, capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout + r.stderr


def screens(root):
    return [l for l in probe(root, "status")[1].splitlines() if l.startswith("screen ")]


def machine(root):
    with open(os.path.join(root, "data", "sim-display.json"), encoding="utf-8") as f:
        return json.load(f)


def marker(root):
    return os.path.join(root, "data", "topology.focus-marker.json")


def run_agent_until(root, runtime, text, limit=90):
    """Starts an agent on `root`, waits for `text` in its log, stops it; whether it was seen."""
    agent = cv.Agent(AGENT, root, runtime, "display-e2e")
    log_before = agent.log()
    before = log_before.count(text)  # the log folder keeps earlier runs
    agent.start(stderr=subprocess.DEVNULL)
    try:
        seen = wait_for(lambda: agent.log().count(text) > before, limit)
        agent.proc.send_signal(signal.SIGINT)
        cv.exit_code(agent.proc, 60)
        return seen, agent.log()[len(log_before):]
    finally:
        cv.end_process(agent.proc)


def killed_session(root):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env["CORVANE_DATA_ROOT"] = root
    p = subprocess.Popen([PROBE, "session", "start", "2560x1440@60", "--scale", "150", "--only"], env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = p.stdout.readline()
    ok = check(line.startswith("session started screen="), f"the probe started a focus session ({line.strip()})")
    p.kill()  # SIGKILL: no end of the session runs
    p.wait(timeout=30)
    return ok


def main():
    base = tempfile.mkdtemp(prefix="cv-display-e2e-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    try:
        root = os.path.join(base, "laptop")
        check(screens(root) == [f"screen 1 {PANEL} scale 1.25 primary"], f"the panel alone to begin with ({screens(root)})")

        # Killed in the middle of focus mode: the virtual monitor is the only display.
        if not killed_session(root):
            return 1
        during = screens(root)
        check(len(during) == 1 and "VDD by KIV@0,0 2560x1440 scale 1.50 primary" in during[0],
              f"the virtual monitor was the only display at 0,0 with its mode and scale ({during})")
        check(os.path.exists(marker(root)), "the focus marker outlived the killed process")

        seen, log = run_agent_until(root, runtime, "display recovery check")
        check(seen and "Recovered" in log, "the agent's start-up recovered the dead session")
        check(screens(root) == [f"screen 1 {PANEL} scale 1.25 primary"], f"the layout is back ({screens(root)})")
        check(not os.path.exists(marker(root)) and not os.path.exists(os.path.join(root, "data", "topology.json")),
              "both state files are gone")
        check(machine(root)["device_started"] is False, "the virtual display device is off")

        # A disable that leaves the device started: the marker stays for the next start.
        if killed_session(root):
            probe(root, "sim", "sticky-device", "on")
            seen, log = run_agent_until(root, runtime, "display recovery failed")
            check(seen and "still reports started" in log, "recovery reports the device that stayed on")
            check(os.path.exists(marker(root)), "the marker stays when the disable did not take")
            check(screens(root) == [f"screen 1 {PANEL} scale 1.25 primary"], "the layout itself is back")
            probe(root, "sim", "sticky-device", "off")
            seen, log = run_agent_until(root, runtime, "display recovery check")
            check(seen and not os.path.exists(marker(root)), "the next start finishes it")

        # The lid override: an unreadable backup is set aside and the user's action still returns.
        lid = os.path.join(root, "data", "velmora", "Corvane", "lid-backup.json")
        os.makedirs(os.path.dirname(lid), exist_ok=True)
        with open(lid, "w", encoding="utf-8") as f:
            f.write("{not json")
        balanced = "{381B4222-F694-41F0-9685-FF5BB260DF2E}"
        code, out = probe(root, "lid", "on")
        check(code == 0 and machine(root)["schemes"][balanced] == [0, 0], "the lid does nothing while the override is on")
        check(os.path.exists(lid + ".unreadable"), "the unreadable backup was set aside")
        check("WARN" in out and "setting aside unreadable lid backup" in out, f"and the probe tells of it ({out.strip()})")
        # The scheme cannot be read: the restore reports it and keeps the backup.
        probe(root, "sim", "scheme-unreadable", "on")
        code, out = probe(root, "lid", "off")
        check(code != 0 and "PowerGetActiveScheme failed" in out, f"a restore that cannot finish says so ({out.strip()})")
        check(os.path.exists(lid), "the backup stays for a later try")
        probe(root, "sim", "scheme-unreadable", "off")
        # The agent's start-up (lid_do_nothing is false) restores the override left behind.
        seen, log = run_agent_until(root, runtime, "display recovery check")
        check(seen and machine(root)["schemes"][balanced] == [1, 1] and not os.path.exists(lid),
              f"the agent's start-up put the user's lid action back ({machine(root)['schemes']})")

        # An agent that died in focus mode with lid_do_nothing left the override on: its next
        # start puts the user's action back too, rather than waiting for focus mode to end again.
        check(probe(root, "lid", "on")[0] == 0 and machine(root)["schemes"][balanced] == [0, 0] and os.path.exists(lid),
              "the override is on again, its backup kept")
        with open(os.path.join(root, "config", "config.toml"), "w", encoding="utf-8") as f:
            f.write("schema_version = 1\n\n[focus]\nlid_do_nothing = true\n")
        seen, log = run_agent_until(root, runtime, "display recovery check")
        check(seen and machine(root)["schemes"][balanced] == [1, 1] and not os.path.exists(lid),
              f"with lid_do_nothing the start-up puts the user's lid action back as well ({machine(root)['schemes']})")

        # The driver's settings file cut short (a torn write): the start says so and changes nothing.
        root = os.path.join(base, "damaged")
        probe(root, "enable", "1920x1080@60")
        probe(root, "disable")
        settings = os.path.join(root, "data", "VDDPATH", "vdd_settings.xml")
        with open(settings, "rb") as f:
            whole = f.read()
        cut = whole[:whole.index(b"</resolutions>")]
        with open(settings, "wb") as f:
            f.write(cut)
        code, out = probe(root, "session", "start", "2560x1440@144", "--only")
        check(code != 0 and "settings XML is damaged" in out, f"a damaged settings file stops the start ({out.strip()})")
        with open(settings, "rb") as f:
            check(f.read() == cut, "the damaged file is left as it was")
        check(screens(root) == [f"screen 1 {PANEL} scale 1.25 primary"], f"the layout is untouched ({screens(root)})")
        check(not os.path.exists(marker(root)), "no focus state is left behind")
        cv.report_crashes(base)
    finally:
        if cv.FAILURES:
            for f in sorted(os.listdir(base)):
                log = os.path.join(base, f, "data", "sim-display.log")
                if os.path.exists(log):
                    print(open(log, errors="replace").read()[-4000:])
        shutil.rmtree(base, ignore_errors=True)
    return cv.summary()


if __name__ == "__main__":
    sys.exit(main())
