#!/usr/bin/env python3
"""What the focus page reads, between two agents on loopback with the AV1 stand-in, whose encoder
holds pictures back: the PC names the encoder the laptop opened (not the "not opened" of the
start), shows the laptop's encode time, and its total latency covers the pictures' time inside
the encoder as the presenter's record measures it; a start the laptop refuses leaves its
configured mode as it was."""
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, free_udp_port  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import focus_e2e as fe  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])


def wait_for(pred, limit=60.0):
    return cv.wait_for(pred, limit, step=0.1)


def av1(m):
    path = os.path.join(m.root, "config", "config.toml")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace('codec = "h264"', 'codec = "av1"'))


def main():
    base = tempfile.mkdtemp(prefix="cv-focus-status-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    pc = fe.Machine(base, "pc", True, free_udp_port(), runtime)
    laptop = fe.Machine(base, "laptop", False, free_udp_port(), runtime)
    for m in (pc, laptop):
        av1(m)
    try:
        if not fe.connect(PAIR, pc, laptop):
            return 1

        # The laptop refuses a start of its own: its configured mode stays.
        before = laptop.focus().get("mode")
        reply = laptop.request({"type": "set_focus", "mode": "window"})
        check(reply and reply.get("ok") is False
              and reply.get("error") == "Der Fokusmodus wird am PC mit Maus und Tastatur gestartet.",
              f"the laptop refuses set_focus ({reply})")
        cfg = (laptop.request({"type": "get_config"}) or {}).get("data") or {}
        check(laptop.focus().get("mode") == before == "full" and cfg.get("focus", {}).get("mode") == "full",
              f"and keeps its configured mode ({laptop.focus().get('mode')}, config {cfg.get('focus', {}).get('mode')})")

        reply = pc.request({"type": "set_focus", "mode": "full"})
        check(reply and reply.get("ok") is True, f"set_focus full answers ok ({reply})")
        check(wait_for(lambda: pc.phase() == "streaming" and len(fe.record(pc)) >= 3, 120),
              f"the PC shows AV1 pictures ({pc.focus()}, {len(fe.record(pc))})")
        check(pc.focus().get("codec") == "av1", f"the stream is AV1 ({pc.focus()})")

        # The encoder the laptop opened, and its encode time.
        check(wait_for(lambda: "libsvtav1" in pc.focus().get("encoder", ""), 30),
              f"the PC names the encoder the laptop opened ({pc.focus().get('encoder')})")
        check("not opened" not in pc.focus().get("encoder", ""), f"not the name of the start ({pc.focus().get('encoder')})")
        check(wait_for(lambda: ((pc.focus().get("stats") or {}).get("encode_ms") or 0) > 0, 30),
              f"the PC shows the laptop's encode time ({pc.focus().get('stats')})")

        # The total latency against the presenter's record (capture to present, one clock here).
        totals, since = [], len(fe.record(pc))
        end = time.monotonic() + 8
        last = None
        while time.monotonic() < end:
            st = pc.focus().get("stats")
            if st and st != last and st.get("fps", 0) > 0:
                totals.append(st["total_ms"])
                last = st
            time.sleep(0.25)
        rec = [(p - c) / 1000.0 for f, c, p in fe.record(pc)[since:] if f >= 0 and c > 0]
        ok = check(len(totals) >= 3 and len(rec) >= 5, f"statistics and pictures to compare ({totals}, {len(rec)})")
        if ok:
            total, measured = statistics.median(totals), statistics.median(rec)
            print(f"figure: total_ms median {total:.1f}, presenter capture-to-present median {measured:.1f}", flush=True)
            # The total starts when the picture went into the encoder, the record when it was
            # captured: a little less, never a fraction of it.
            check(total >= 0.6 * measured, f"the total latency covers the encoder's hold ({total:.1f} ms "
                                           f"against {measured:.1f} ms capture to present)")
        reply = pc.request({"type": "set_focus", "mode": "off"})
        check(wait_for(lambda: pc.phase() == "off" and laptop.phase() == "off", 30), f"focus mode ends ({reply})")
        cv.report_crashes(base)
    finally:
        cv.end_agents((pc, laptop), base)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.isolate_network(AGENT, PAIR)
    sys.exit(main())
