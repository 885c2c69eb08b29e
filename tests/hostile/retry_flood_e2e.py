#!/usr/bin/env python3
"""A stranger floods both agents with Initials from 3,000 addresses it really has, answering
every Retry with its token and then sending nothing more, while the laptop pairs with the PC by
code ten times (unpairing in between). Each pairing must end "Gekoppelt" and be followed by a
session, at least 9 times in 10. The flood is bounded in rate and time and goes only to the
agents' loopback addresses inside a network namespace of the test's own; skips without root."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, wait_for  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
FLOOD = os.path.abspath(sys.argv[2])
ROUNDS = int(os.environ.get("CV_RETRY_FLOOD_ROUNDS", "10"))
NEEDED = 9
# New flooding Initials a second towards each agent, and the addresses they come from: the
# rate and spread at which pairing failed before.
RATE = int(os.environ.get("CV_RETRY_FLOOD_RATE", "300"))
ADDRESSES = 3000
FLOOD_SECONDS = 150


def pairing_round(pc, laptop, pc_ui, laptop_ui):
    """One pairing by code under the flood; (paired, session) as booleans."""
    shown = pc_ui.request({"type": "start_pairing"})
    if not (shown and shown.get("ok")):
        print(f"start_pairing failed: {shown}", flush=True)
        return False, False
    code = shown["data"]["code"]
    started = laptop_ui.request({"type": "pair_with", "device_id": None, "address": f"127.0.0.1:{pc.port}",
                                 "code": code})
    if not (started and started.get("ok")):
        print(f"pair_with failed: {started}", flush=True)
        return False, False
    event = laptop_ui.push_where(lambda p: p.get("type") == "event" and p["event"].get("kind") == "pairing_result")
    result = event and event["event"]
    paired = bool(result and result.get("ok"))
    if not paired:
        print(f"pairing failed: {result}", flush=True)
        pc_ui.request({"type": "cancel_pairing"})
        return False, False
    session = wait_for(lambda: pc.connected() and laptop.connected(), 20, 0.2)
    if not session:
        print(f"no session after pairing: {laptop.state().get('connection')}", flush=True)
    return paired, session


def unpair_all(agent, ui):
    for p in (agent.state().get("peers") or []):
        ui.request({"type": "unpair", "device_id": p["id"]})


def main():
    base = tempfile.mkdtemp(prefix="cv-retry-flood-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    pc = cv.Agent(AGENT, os.path.join(base, "pc"), runtime, "pc", COMPUTERNAME="PC", HOSTNAME="PC")
    laptop = cv.Agent(AGENT, os.path.join(base, "laptop"), runtime, "laptop", COMPUTERNAME="Laptop", HOSTNAME="Laptop")
    floods, clients = [], []
    try:
        for a in (pc, laptop):
            a.start(stderr=subprocess.DEVNULL)
        for a in (pc, laptop):
            if not check(wait_for(lambda: os.path.exists(a.sock) and a.state(), 30), f"{a.root} serves its UI pipe"):
                return 1
        pc_ui, laptop_ui = cv.UiPipe(pc.sock, 30), cv.UiPipe(laptop.sock, 30)
        clients += [pc_ui, laptop_ui]
        # Both agents dial for the session: both are flooded.
        for a in (pc, laptop):
            floods.append(subprocess.Popen([FLOOD, "retry", "127.0.0.1", str(a.port), str(FLOOD_SECONDS), str(RATE),
                                            str(ADDRESSES)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
        time.sleep(3)
        paired = sessions = 0
        t0 = time.monotonic()
        for i in range(ROUNDS):
            p, s = pairing_round(pc, laptop, pc_ui, laptop_ui)
            paired += p
            sessions += s
            print(f"round {i + 1}: paired={p} session={s}", flush=True)
            unpair_all(laptop, laptop_ui)
            unpair_all(pc, pc_ui)
            wait_for(lambda: not laptop.connected() and not pc.connected(), 10, 0.2)
            if any(f.poll() is not None for f in floods):
                check(False, "the flood runs through every round")
                break
        took = time.monotonic() - t0
        for f in floods:
            f.terminate()
        outs = [f.communicate(timeout=30)[0].strip() for f in floods]
        print(f"figure: under a Retry-answering flood of {RATE}/s from {ADDRESSES} addresses at each agent "
              f"({outs}): {paired} of {ROUNDS} pairings and {sessions} of {ROUNDS} sessions in {took:.0f} s", flush=True)
        check(paired >= NEEDED, f"a pairing by code succeeds at least {NEEDED} times in {ROUNDS} ({paired})")
        check(sessions >= NEEDED, f"a session follows at least {NEEDED} times in {ROUNDS} ({sessions})")
        check(pc.proc.poll() is None and laptop.proc.poll() is None, "both agents still run")
        cv.report_crashes(base)
    finally:
        for f in floods:
            cv.end_process(f)
        for c in clients:
            c.close()
        for a in (pc, laptop):
            cv.end_process(a.proc, 10)
        shutil.rmtree(base, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.run_in_own_network(main, AGENT, FLOOD)
