#!/usr/bin/env python3
"""Copies made while the link is down or while one agent is not running, between a PC and a
laptop with every stand-in on, in network namespaces of their own on one veth pair.

- A mixed pair: the laptop runs the release before the start offer (built from its commit by
  scripts/build-previous-agent), the PC this one. The link drops, one side copies, 2.5 s later
  the other, the link is back: each side keeps its own copy, in either order. The older agent
  announces no capability for the start offer, so it is sent none and keeps its newer copy, as
  it did beside an agent of its own release.
- Two agents of this release, one of them stopped (`shutdown_agent`, or killed) while the other
  copies and then copying itself before it starts again: the copy found at its start is not
  offered, and it stays against the partner's copy from before the session, which is older than
  that start (the PC, and the laptop with its copy 2.5 s after the PC's).
Needs root and `ip netns` (otherwise it skips, exit 77); without the previous release (no
history to build it from) the mixed pair is skipped and said so."""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "session"))
import corvane_test as cv  # noqa: E402
from corvane_test import check  # noqa: E402
import outage_lib as ol  # noqa: E402
from outage_lib import wait_for  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])
VCAM = os.path.abspath(sys.argv[3])
PREVIOUS = os.path.abspath(sys.argv[4])  # the folder scripts/build-previous-agent filled
# From the link's return until both sides have offered what they would: a new session (about
# a second here) and its first offers; the rest is margin for a loaded machine.
SETTLE = 5.0


def settle_after_return(p):
    check(wait_for(p.connected, 60), "the session is back")
    time.sleep(SETTLE)


def mixed_pair():
    previous = os.path.join(PREVIOUS, "corvane-agent")
    failed = os.path.join(PREVIOUS, "failed.txt")
    if os.path.exists(failed):
        check(False, f"the agent of the previous release is built ({open(failed).read().strip()})")
        return
    if not os.path.exists(previous):
        why = open(os.path.join(PREVIOUS, "unavailable.txt")).read().strip() if os.path.exists(
            os.path.join(PREVIOUS, "unavailable.txt")) else "not built"
        print(f"skip: the mixed pair: no agent of the previous release ({why})", flush=True)
        return
    p = ol.Pair(AGENT, PAIR, VCAM, "cv-clip-versions-", laptop_program=previous)
    try:
        if not p.ok or not p.start():
            return
        pc, laptop = p.pc, p.laptop
        # A copy that crosses first shows the clipboards are watched (a copy made before that is not seen).
        first = pc.file("first.txt", b"die erste Kopie")
        arrived = False
        for _ in range(6):
            pc.clip(f"copy text/plain={first}")
            if wait_for(lambda: laptop.pastes(first), 10):
                arrived = True
                break
        if not check(arrived, "a copy on the PC reaches the laptop of the previous release"):
            return
        cut = p.smaller()
        for n, (first_side, second_side) in enumerate([(pc, laptop), (laptop, pc), (pc, laptop), (laptop, pc)]):
            what = f"round {n}: the {first_side.name} copies first, the {second_side.name} 2.5 s later"
            older = first_side.file(f"older-{n}.txt", f"zuerst kopiert, Runde {n}, am {first_side.name}".encode())
            newer = second_side.file(f"newer-{n}.txt", f"danach kopiert, Runde {n}, am {second_side.name}".encode())
            seen = {m.name: len(m.clip_lines()) for m in p.machines}
            if not p.drop(cut):
                return
            check(first_side.clip(f"copy text/plain={older}"), f"{what}: the first copy is made")
            time.sleep(2.5)
            check(second_side.clip(f"copy text/plain={newer}"), f"{what}: the second copy is made")
            p.link(cut, True)
            settle_after_return(p)
            check(second_side.pastes(newer), f"{what}: the {second_side.name} still pastes its newer copy")
            check(first_side.pastes(older), f"{what}: the {first_side.name} still pastes its own copy")
            # Neither agent put anything of the partner's on its clipboard at the session's start.
            for m in p.machines:
                writes = [l for l in m.clip_lines()[seen[m.name]:] if l.startswith("write ")]
                check(not writes, f"{what}: the {m.name}'s agent wrote nothing of the partner's ({writes})")
    finally:
        p.close()


def restarted(restart_pc, how):
    """The PC (or the laptop) is stopped, the other copies, then it copies itself, and starts."""
    p = ol.Pair(AGENT, PAIR, VCAM, "cv-clip-restart-")
    try:
        if not p.ok or not p.start():
            return
        down, other = (p.pc, p.laptop) if restart_pc else (p.laptop, p.pc)
        what = f"the {down.name} {how}"
        if how == "is stopped":
            cv.shut_down(down, down.name)
        else:
            down.proc.send_signal(signal.SIGKILL)
            down.proc.wait(timeout=30)
        check(wait_for(other.without_session, 30), f"{what}: the {other.name} has no session")
        theirs = other.file(f"theirs-{down.name}.txt", f"am {other.name} kopiert, als der Agent am {down.name} fehlte".encode())
        check(other.clip(f"copy text/plain={theirs}"), f"{what}: the {other.name} copies")
        seen = len(other.clip_lines())
        # The user at the stopped machine copies a moment later, then its agent starts with that
        # copy on its clipboard (the new script's first line runs before the first session).
        time.sleep(1.0 if restart_pc else 2.5)
        down.new_scripts()
        mine = down.file("mine.txt", f"am {down.name} kopiert, bevor der Agent wieder lief".encode())
        down.play("clip", f"copy text/plain={mine}\n")
        down.start()
        check(wait_for(p.connected, 60), f"{what}: the session is back after its start")
        check(wait_for(lambda: "the copy found here at the start is newer" in down.log(), 15),
              f"{what}: it keeps the copy found at its start against the partner's older copy")
        time.sleep(1.0)
        check(down.pastes(mine), f"{what}: it still pastes its own copy")
        check(other.pastes(theirs), f"{what}: the {other.name} still pastes its own copy")
        writes = [l for l in other.clip_lines()[seen:] if l.startswith("write ")]
        check(not writes, f"{what}: the copy found at the start was not offered ({writes})")
    finally:
        p.close()


def main():
    if cv.without_netns():
        return cv.SKIP
    mixed_pair()
    restarted(True, "is stopped")
    restarted(True, "is killed")
    restarted(False, "is stopped")
    return cv.summary()


if __name__ == "__main__":
    sys.exit(main())
