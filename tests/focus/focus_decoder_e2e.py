#!/usr/bin/env python3
"""The PC's video decoder recovering from a stream that goes bad mid-session, between two agents
on loopback: the laptop's stand-in encoder damages its frames (the decoder rejects them), and the
PC rebuilds its decoder, rebuilds it again no sooner than a second later, and when the rebuilt
decoder keeps failing posts its failure once and restarts focus mode, whose pictures come again
once the stream is whole."""
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, free_udp_port  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import focus_e2e as fe  # noqa: E402
import focus_recovery_e2e as fr  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])

REBUILT = "video decoder was stuck; rebuilt it"
GUARDED = "video decoder was rebuilt less than 1 s ago; asking for a keyframe instead"
FAILING = "video decoder still failing after a rebuild; restarting focus mode"
RESTART = "restarting focus mode why="


def wait_for(pred, limit=60.0):
    return cv.wait_for(pred, limit, step=0.05)


def stamps(log, text):
    """The times (seconds) of the log lines that carry `text`."""
    out = []
    for line in log.splitlines():
        if text not in line:
            continue
        m = re.search(r"(\d\d):(\d\d):(\d\d(?:\.\d+)?)", line)
        if m:
            out.append(int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3)))
    return out


def main():
    base = tempfile.mkdtemp(prefix="cv-focus-decoder-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    pc = fr.Machine(base, "pc", True, free_udp_port(), runtime)
    laptop = fr.Machine(base, "laptop", False, free_udp_port(), runtime)
    # The PC's log tells each decision of its viewer.
    with open(os.path.join(pc.root, "config", "config.toml"), "a") as f:
        f.write('\n[general]\nlog_level = "debug"\n')
    try:
        if not fe.connect(PAIR, pc, laptop):
            return 1
        fr.start(pc, laptop, "whole stream")

        # The stream goes bad: the PC's decoder fails, is rebuilt, and keeps failing.
        laptop.video("encoder damage")
        check(wait_for(lambda: laptop.video_state().get("damaged") == "1", 10), "the laptop's encoder damages its frames")
        check(wait_for(lambda: pc.count(REBUILT) >= 1, 60), "the PC rebuilds its decoder")
        check("decode error: avcodec_send_packet" in pc.log(), "after a decode error")
        # Whole for a moment, then bad again at once: the next rebuild waits out the second.
        laptop.video("encoder heal")
        n = len(fe.record(pc))
        check(wait_for(lambda: len(fe.record(pc)) > n, 60), "a whole picture is shown again with the rebuilt decoder")
        laptop.video("encoder damage")
        check(wait_for(lambda: pc.count(FAILING) >= 1, 60), "the rebuilt decoder fails again and the PC says so")
        laptop.video("encoder heal")
        check(wait_for(lambda: pc.count(RESTART) >= 1, 30), "and restarts focus mode")
        log = pc.log()
        rebuilt = stamps(log, REBUILT)
        check(all(b - a >= 1.0 for a, b in zip(rebuilt, rebuilt[1:])),
              f"two rebuilds are at least a second apart ({rebuilt})")
        guarded = stamps(log, GUARDED)
        check(all(any(0 <= g - r < 1.0 for r in rebuilt) for g in guarded),
              f"a rebuild is put off only within the second after one ({guarded}, rebuilt {rebuilt})")
        check(len(rebuilt) >= 2, f"the second bad stretch rebuilt the decoder again before giving up ({rebuilt})")
        check("broken decoder: avcodec_send_packet" in log, "the restart names the broken decoder")

        # The restarted focus mode shows pictures of the whole stream again.
        n = len(fe.record(pc))
        check(wait_for(lambda: pc.phase() == "streaming" and laptop.phase() == "streaming" and len(fe.record(pc)) > n + 3,
                       90), f"the restarted focus mode shows pictures again ({pc.focus()})")
        time.sleep(2)
        check(pc.count(FAILING) == 1, f"the failure was posted once ({pc.count(FAILING)})")
        check(pc.count(RESTART) == 1, f"one restart ({pc.count(RESTART)})")
        fr.check_clean_end(pc, laptop, base)
    finally:
        cv.end_agents((pc, laptop), base)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.isolate_network(AGENT, PAIR)
    sys.exit(main())
