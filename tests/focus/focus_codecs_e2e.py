#!/usr/bin/env python3
"""The PC's decoder recovery on every codec, between two agents on loopback, the laptop's stand-in
encoder damaging its pictures (past their unit headers, where each codec's decoder meets it).

"default": no codec pinned, the two agents choose one themselves (HEVC on the stand-ins). Each
focus frame goes out on a stream with its older-first priority; the laptop asks its power
facility to keep the system and the display up while focus mode runs. Pictures the decoder skips
without a word (frames, no picture) get a rebuild and a restart as errors do. Damaged for good,
the PC rebuilds its decoder, restarts focus mode until three restarts in a minute and then gives
up, telling the user; the laptop lets the machine sleep again. Started once more, killing the PC ends the laptop's
keep-awake request with the session.

"table": on each codec both ends offer, a damaged stretch makes the PC rebuild its decoder and
restart focus mode, whose pictures come again on the same codec once the stream is whole."""
import json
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
MODE = sys.argv[3] if len(sys.argv) > 3 else "default"

REBUILT = "video decoder was stuck; rebuilt it"
FAILING = "video decoder still failing after a rebuild; restarting focus mode"
RESTART = "restarting focus mode why=\"broken decoder: "
GAVE_UP = "focus picture keeps failing; giving up"
SILENT = "video decoder gives no pictures"
AWAKE = "system+display"
PRIORITY = re.compile(r"focus frame stream seq=(\d+) priority=(-?\d+)")
# The codecs the stand-ins offer on both ends (the stand-in's own test holds them to what the
# linked FFmpeg opens).
CODECS = ("hevc", "av1", "h264")


def wait_for(pred, limit=60.0):
    return cv.wait_for(pred, limit, step=0.1)


def set_codec(pc, codec):
    reply = pc.request({"type": "get_config"})
    config = reply["data"]
    config["focus"]["codec"] = codec
    reply = pc.request({"type": "set_config", "config": config, "config_revision": pc.state().get("config_revision")})
    return check(reply and reply.get("ok") is True, f"the PC's focus codec is set to {codec} ({str(reply)[:160]})")


def awake(m):
    return m.video_state().get("awake")


def check_priorities(laptop):
    """Every frame stream of the laptop's sender carries -(seq mod 2^30): older frames first."""
    def streams():
        return [(int(a), int(b)) for a, b in PRIORITY.findall(laptop.log())]
    check(wait_for(lambda: len(streams()) >= 8, 30),
          f"the laptop's focus sender sets a priority on its frame streams ({len(streams())})")
    got = streams()
    wrong = [(seq, prio) for seq, prio in got if prio != -(seq % (1 << 30))]
    check(not wrong, f"each frame's priority is minus its sequence number ({wrong[:5]})")
    seqs = [seq for seq, _ in got]
    check(len(set(seqs)) == len(seqs), "one stream per frame")


def decode_failure_on(pc, laptop, codec):
    """A damaged stretch: the PC rebuilds its decoder and restarts focus mode, and once the
    stream is whole again the restarted focus mode shows pictures on the same codec."""
    rebuilt, restarts = pc.count(REBUILT), pc.count(RESTART)
    laptop.video("encoder damage")
    check(wait_for(lambda: pc.count(REBUILT) > rebuilt, 60), f"{codec}: the PC rebuilds its decoder")
    check(wait_for(lambda: pc.count(RESTART) > restarts, 60),
          f"{codec}: the rebuilt decoder fails too and the PC restarts focus mode")
    laptop.video("encoder heal")
    n = len(fe.record(pc))
    check(wait_for(lambda: pc.phase() == "streaming" and len(fe.record(pc)) > n + 3, 90),
          f"{codec}: the restarted focus mode shows pictures again ({pc.focus()})")
    check(pc.focus().get("codec") == codec, f"{codec}: on the same codec ({pc.focus()})")


def run_default(pc, laptop, base):
    check(wait_for(lambda: awake(laptop) == "-", 30), f"the laptop asks nothing of its power facility yet "
                                                       f"({laptop.video_state()})")
    fr.start(pc, laptop, "default codec")
    check(pc.focus().get("codec") == "hevc", f"the agents choose HEVC themselves ({pc.focus()})")
    check(wait_for(lambda: awake(laptop) == AWAKE, 10),
          f"the laptop asks to keep the system and the display up ({laptop.video_state()})")
    check_priorities(laptop)

    # Pictures the HEVC decoder skips without a word: frames keep coming, no picture comes out,
    # and the PC takes that for a stuck decoder as it does an error.
    rebuilt = pc.count(REBUILT)
    laptop.video("encoder unreadable")
    check(wait_for(lambda: pc.count(SILENT) >= 1, 60), "the PC sees its decoder give no pictures")
    check(wait_for(lambda: pc.count(REBUILT) > rebuilt, 60), "and rebuilds it")
    check(wait_for(lambda: pc.count(RESTART) >= 1, 60), "then restarts focus mode")
    check("broken decoder: no picture from the decoder for " in pc.log(), "the restart names the silent decoder")
    laptop.video("encoder heal")
    n = len(fe.record(pc))
    check(wait_for(lambda: pc.phase() == "streaming" and len(fe.record(pc)) > n + 3, 90),
          f"the restarted focus mode shows pictures again ({pc.focus()})")

    # Damaged for good: rebuilds, three restarts, then the PC gives up and says why.
    watch = cv.UiPipe(pc.sock, timeout=120)
    laptop.video("encoder damage")
    check(wait_for(lambda: pc.count(REBUILT) >= 1, 60), "the PC rebuilds its decoder")
    check(wait_for(lambda: pc.count(GAVE_UP) >= 1, 180), f"the PC gives up ({pc.focus()})")
    check(pc.count(RESTART) == 3, f"after three restarts within the minute ({pc.count(RESTART)})")
    got = watch.push_where(lambda p: p.get("type") == "event" and p["event"].get("kind") == "notification"
                           and p["event"].get("text", "").startswith("Fokusmodus: Das Bild vom Laptop lässt sich "
                                                                      "nicht dekodieren ("))
    check(got is not None and got["event"]["text"].endswith("). Bitte Fokusmodus neu starten.")
          and got["event"].get("level") == "error", f"the user is told the picture cannot be decoded ({got})")
    watch.close()
    check(wait_for(lambda: pc.phase() == "off" and laptop.phase() == "off", 60),
          f"both sides are off (pc {pc.focus()}, laptop {laptop.focus()})")
    check(wait_for(lambda: awake(laptop) == "-", 30), f"the laptop may sleep again ({laptop.video_state()})")
    laptop.video("encoder heal")

    # The session drops while focus mode runs: the laptop's request ends with it.
    time.sleep(1)  # the restarts of a minute are the PC's; a start is a start whatever they were
    fr.start(pc, laptop, "again")
    check(wait_for(lambda: awake(laptop) == AWAKE, 10), f"the laptop asks to stay up again ({laptop.video_state()})")
    pc.proc.kill()
    pc.proc.wait()
    check(wait_for(lambda: laptop.phase() == "off", 60), f"the laptop stops focus mode ({laptop.focus()})")
    check(wait_for(lambda: awake(laptop) == "-", 30),
          f"the dropped session ends the laptop's keep-awake request ({laptop.video_state()})")


def run_table(pc, laptop):
    for codec in CODECS:
        if not set_codec(pc, codec):
            continue
        fr.start(pc, laptop, codec)
        check(pc.focus().get("codec") == codec, f"{codec}: focus mode streams it ({pc.focus()})")
        decode_failure_on(pc, laptop, codec)
        reply = pc.request({"type": "set_focus", "mode": "off"})
        check(reply and reply.get("ok") is True, f"{codec}: set_focus off answers ok ({reply})")
        check(wait_for(lambda: pc.phase() == "off" and laptop.phase() == "off", 60), f"{codec}: both sides are off")
        check(wait_for(lambda: awake(laptop) == "-", 30),
              f"{codec}: the stop ends the laptop's keep-awake request ({laptop.video_state()})")


def main():
    base = tempfile.mkdtemp(prefix=f"cv-focus-codecs-{MODE}-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    pc = fr.Machine(base, "pc", True, free_udp_port(), runtime, codec=None)
    laptop = fr.Machine(base, "laptop", False, free_udp_port(), runtime, codec=None)
    # The PC's log tells each decision of its viewer; the laptop's, each frame stream it opens.
    with open(os.path.join(pc.root, "config", "config.toml"), "a") as f:
        f.write('\n[general]\nlog_level = "debug"\n')
    with open(os.path.join(laptop.root, "config", "config.toml"), "a") as f:
        f.write('\n[general]\nlog_level = "info,engine::focus=trace"\n')
    try:
        if not fe.connect(PAIR, pc, laptop):
            return 1
        if MODE == "table":
            run_table(pc, laptop)
        else:
            run_default(pc, laptop, base)
        fr.check_clean_end(pc, laptop, base)
    finally:
        cv.end_agents((pc, laptop), base)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.isolate_network(AGENT, PAIR, MODE)
    sys.exit(main())
