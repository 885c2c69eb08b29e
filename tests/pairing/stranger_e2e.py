#!/usr/bin/env python3
"""Strangers on the LAN against a PC that shows its pairing code, through real agents.

idle:    several stranger clients hold pairing connections (ALPN corvane-pair/1, a certificate
         of their own) that never guess, and connect again as each one ends, while ten fresh
         laptops enter the PC's code one after another. At least 9 of 10 must pair and reach a
         session; the PC must close the silent connections itself within seconds, take no strike
         for them, and warn about them once per burst, not once per connection.
lockout: a stranger that guesses wrong three times, and one that sends three guesses and never
         confirms them, each lock the shown code for 60 s: the laptop with the right code is
         refused, and the PC reports the lock with its remaining time (read, not waited out).
         A fresh code then pairs.

Runs in a network namespace of its own with only loopback where it can (as root)."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, wait_for  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
FLOOD = os.path.abspath(sys.argv[2])
MODE = sys.argv[3]
LAPTOPS = 10
NEEDED = 9
STRANGERS = 6
# The PC's limit on a pairing connection without a guess, and what the test allows on top for
# a loaded machine.
SILENT_LIMIT_S = 5
ALLOWED_HOLD_S = SILENT_LIMIT_S + 7


def is_result(p, pred=lambda e: True):
    return p.get("type") == "event" and p["event"].get("kind") == "pairing_result" and pred(p["event"])


def start(agent):
    agent.start(stderr=subprocess.DEVNULL)
    ok = wait_for(lambda: os.path.exists(agent.sock) and agent.state(), 30)
    check(ok, f"{os.path.basename(agent.root)} serves its UI pipe")
    return ok


def show_code(pc_ui):
    shown = pc_ui.request({"type": "start_pairing"})
    if not check(bool(shown and shown.get("ok")), f"start_pairing answers ({shown})"):
        return None
    return shown["data"]["code"]


def enter_code(laptop, code, port):
    """The laptop enters the code on a UI connection of its own; its pairing_result event."""
    with cv.UiPipe(laptop.sock, 40) as ui:
        started = ui.request({"type": "pair_with", "device_id": None, "address": f"127.0.0.1:{port}", "code": code})
        if not (started and started.get("ok")):
            return {"ok": False, "message": f"pair_with: {started}"}
        event = ui.push_where(is_result)
        return event["event"] if event else {"ok": False, "message": "no pairing_result"}


def warnings_of(pc):
    return [l for l in pc.log().splitlines() if "WARN" in l and "pairing connection refused" in l]


def idle(base, runtime):
    pc = cv.Agent(AGENT, os.path.join(base, "pc"), runtime, f"pc-{os.getpid()}", COMPUTERNAME="PC", HOSTNAME="PC")
    procs, clients = [pc], []
    flood = None
    try:
        if not start(pc):
            return
        pc_ui = cv.UiPipe(pc.sock, 30)
        clients.append(pc_ui)
        flood = subprocess.Popen([FLOOD, "idle-pair", "127.0.0.1", str(pc.port), "600", str(STRANGERS)],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(2)  # the strangers hold their connections before the first code is shown
        paired = sessions = 0
        t0 = time.monotonic()
        for i in range(LAPTOPS):
            code = show_code(pc_ui)
            if code is None:
                break
            laptop = cv.Agent(AGENT, os.path.join(base, f"laptop{i}"), runtime, f"laptop{i}-{os.getpid()}",
                              COMPUTERNAME=f"Laptop{i}", HOSTNAME=f"Laptop{i}")
            procs.append(laptop)
            if not start(laptop):
                break
            # The user reads the code and types it: the strangers hold their connections in the
            # open window meanwhile, the first time for longer than the PC allows a silent one.
            time.sleep(SILENT_LIMIT_S + 2 if i == 0 else 1)
            result = enter_code(laptop, code, pc.port)
            p = bool(result.get("ok"))
            s = p and wait_for(lambda: laptop.connected() and pc.connected(), 30, 0.2)
            print(f"laptop {i + 1}: paired={p} session={s} {'' if p else result}", flush=True)
            paired += p
            sessions += s
            if not p:
                pc_ui.request({"type": "cancel_pairing"})
            cv.end_process(laptop.proc, 10)
            if flood.poll() is not None:
                check(False, "the strangers keep connecting through every round")
                break
        took = time.monotonic() - t0
        flood.send_signal(signal.SIGTERM)
        out = flood.communicate(timeout=60)[0].strip()
        m = re.search(r"connections=(\d+) failed=(\d+) longest_ms=(\d+)", out)
        check(m is not None, f"the strangers report how they fared ({out})")
        conns, longest = (int(m.group(1)), int(m.group(3))) if m else (0, 0)
        warned = warnings_of(pc)
        print(f"figure: {STRANGERS} silent strangers made {conns} pairing connections, the longest held "
              f"{longest} ms; {paired} of {LAPTOPS} laptops paired and {sessions} reached a session in {took:.0f} s; "
              f"the PC warned {len(warned)} times", flush=True)
        check(paired >= NEEDED, f"at least {NEEDED} of {LAPTOPS} laptops pair beside the strangers ({paired})")
        check(sessions >= NEEDED, f"at least {NEEDED} of {LAPTOPS} reach a session ({sessions})")
        check(conns > 2 * STRANGERS, f"the PC ends the strangers' connections and they come back ({conns})")
        check(0 < longest <= ALLOWED_HOLD_S * 1000,
              f"no silent connection is held past the PC's limit of {SILENT_LIMIT_S} s ({longest} ms)")
        check("pairing is locked" not in pc.log(), "the silent strangers never lock the pairing")
        # One warning per burst, and a burst that goes on once a minute more, whatever the count.
        most = 2 + int(took) // 60 + LAPTOPS
        check(0 < len(warned) <= most and len(warned) * 4 < conns,
              f"the PC warns about the silent connections per burst, not per connection "
              f"({len(warned)} warnings for {conns} connections)")
        check(pc.proc.poll() is None, "the PC still runs")
        for w in warned:
            print("warning: " + w, flush=True)
    finally:
        if flood:
            cv.end_process(flood)
        for c in clients:
            c.close()
        for a in procs:
            cv.end_process(a.proc, 10)
        if FAILURES:
            print("--- pc log ---\n" + pc.log()[-6000:], flush=True)


def locked_seconds(pc_ui):
    """The remaining seconds of the lock that the PC's next refusal reports, or None."""
    event = pc_ui.push_where(lambda p: is_result(p, lambda e: not e.get("ok") and "locked" in e.get("message", "")))
    if not event:
        return None
    m = re.search(r"pairing is locked for (\d+) s after too many wrong codes", event["event"]["message"])
    return int(m.group(1)) if m else None


def lockout(base, runtime):
    pc = cv.Agent(AGENT, os.path.join(base, "pc"), runtime, f"pc-{os.getpid()}", COMPUTERNAME="PC", HOSTNAME="PC")
    laptop = cv.Agent(AGENT, os.path.join(base, "laptop"), runtime, f"laptop-{os.getpid()}",
                      COMPUTERNAME="Laptop", HOSTNAME="Laptop")
    clients = []
    try:
        if not (start(pc) and start(laptop)):
            return
        pc_ui = cv.UiPipe(pc.sock, 40)
        clients.append(pc_ui)

        code = show_code(pc_ui)
        wrong = f"{(int(code) + 1) % 1000000:06}"
        for i in range(3):
            r = subprocess.run([FLOOD, "guess", "127.0.0.1", str(pc.port), wrong], capture_output=True, text=True,
                               timeout=60)
            check(r.stdout.strip() == "pairing failed: Falscher Code",
                  f"the stranger's wrong guess {i + 1} is refused ({r.stdout.strip()})")
        result = enter_code(laptop, code, pc.port)
        check(not result.get("ok"), f"after three wrong guesses the right code is refused ({result})")
        left = locked_seconds(pc_ui)
        check(left is not None and 45 <= left <= 60, f"the PC reports the 60 s lock ({left} s left)")

        # Guesses that are never confirmed count as wrong codes, on a fresh code.
        code = show_code(pc_ui)
        t0 = time.monotonic()
        r = subprocess.run([FLOOD, "stall", "127.0.0.1", str(pc.port), "3"], capture_output=True, text=True, timeout=90)
        ends = r.stdout.strip().splitlines()
        print(f"figure: three unconfirmed guesses ended after {time.monotonic() - t0:.1f} s: {ends}", flush=True)
        check(len(ends) == 3 and all(e.startswith("closed by peer: done") for e in ends),
              f"the PC closes each unconfirmed guess at its limit ({ends})")
        result = enter_code(laptop, code, pc.port)
        check(not result.get("ok"), f"after three unconfirmed guesses the right code is refused ({result})")
        left = locked_seconds(pc_ui)
        check(left is not None and 45 <= left <= 60, f"unconfirmed guesses start the 60 s lock ({left} s left)")
        check(any("pairing is locked for" in w for w in warnings_of(pc)), "the PC warns about the refusal")

        # A new code is a new window: the laptop pairs and a session follows.
        code = show_code(pc_ui)
        result = enter_code(laptop, code, pc.port)
        check(bool(result.get("ok")), f"a fresh code pairs ({result})")
        check(wait_for(lambda: laptop.connected() and pc.connected(), 30, 0.2), "a session follows")
    finally:
        for c in clients:
            c.close()
        for a in (pc, laptop):
            cv.end_process(a.proc, 10)
        if FAILURES:
            print("--- pc log ---\n" + pc.log()[-6000:], flush=True)


def main():
    base = tempfile.mkdtemp(prefix=f"cv-stranger-{MODE}-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    try:
        {"idle": idle, "lockout": lockout}[MODE](base, runtime)
        cv.report_crashes(base)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return cv.summary()


if __name__ == "__main__":
    cv.isolate_network(AGENT, FLOOD, MODE, timeout=400)
    sys.exit(main())
