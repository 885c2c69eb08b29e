#!/usr/bin/env python3
"""Focus mode's recovery between two agents on loopback, the simulated machines played through
their sim scripts: the laptop's capture opened anew with a new pointer shape shows that shape on
the PC; a viewer whose present hangs trips the hang watchdog and focus mode starts again; the
user closing the viewer stops both sides; closing and opening the lid with lid automation starts
and stops focus mode; a capture that stands still while the user types gets a capture reset,
then a restart request, and the PC restarts at most three times in 60 s, then gives up."""
import os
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


class Machine(fe.Machine):
    """A focus machine whose video, viewer window and lid a script plays as well."""

    def __init__(self, base, name, pc, port, runtime, extra_focus="", codec="h264"):
        self.video_script = os.path.join(base, name + ".video")
        open(self.video_script, "w").close()
        super().__init__(base, name, pc, port, runtime, extra_focus=extra_focus, codec=codec)
        self.env["CORVANE_SIM_VIDEO_SCRIPT"] = self.video_script
        self.video_record = os.path.join(self.root, "data", "sim-video.log")

    def video(self, *lines):
        with open(self.video_script, "a") as f:
            f.write("".join(line + "\n" for line in lines))

    def video_state(self):
        try:
            with open(self.video_record, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return {}
        for line in reversed(lines):
            if line.startswith("state "):
                return dict(kv.split("=", 1) for kv in line[len("state "):].split(" "))
        return {}

    def video_errors(self):
        try:
            with open(self.video_record, encoding="utf-8") as f:
                return [l for l in f.read().splitlines() if l.startswith("error ")]
        except FileNotFoundError:
            return []

    def count(self, text):
        return self.log().count(text)


def check_clean_end(pc, laptop, base):
    """The end of a focus run that went through: both video scripts ran without an error, and
    neither agent left a crash report."""
    errors = pc.video_errors() + laptop.video_errors()
    check(not errors, f"the video scripts ran cleanly ({errors})")
    cv.report_crashes(base)


def wait_for(pred, limit=60.0):
    return cv.wait_for(pred, limit, step=0.1)


def start(pc, laptop, what):
    reply = pc.request({"type": "set_focus", "mode": "full"})
    ok = check(reply and reply.get("ok") is True, f"{what}: set_focus full answers ok ({reply})")
    ok = check(wait_for(lambda: pc.phase() == "streaming" and laptop.phase() == "streaming", 90),
               f"{what}: both sides stream (pc {pc.focus()}, laptop {laptop.focus()})") and ok
    n = len(fe.record(pc))
    return check(wait_for(lambda: len(fe.record(pc)) > n, 90), f"{what}: the PC shows pictures") and ok


def both_off(pc, laptop, before, what, limit=60):
    check(wait_for(lambda: pc.phase() == "off" and laptop.phase() == "off", limit),
          f"{what}: both sides are off (pc {pc.focus()}, laptop {laptop.focus()})")
    check(wait_for(lambda: laptop.screens() == before, limit), f"{what}: the laptop's layout is back")


def main():
    base = tempfile.mkdtemp(prefix="cv-focus-recovery-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    pc = Machine(base, "pc", True, free_udp_port(), runtime)
    laptop = Machine(base, "laptop", False, free_udp_port(), runtime, extra_focus="lid_auto = true\n")
    try:
        if not fe.connect(PAIR, pc, laptop):
            return 1
        before = laptop.screens()

        # The capture is opened anew with another pointer shape: the PC shows the new one.
        start(pc, laptop, "shape")
        pc.play("cursor 500 300", "move 10 10", "mark over picture")
        check(wait_for(lambda: pc.marked("over picture"), 30), "the PC's pointer is over the picture")
        first = laptop.video_state().get("shape")
        check(first not in (None, "-"), f"the laptop's capture draws a pointer ({laptop.video_state()})")
        check(wait_for(lambda: pc.video_state().get("shown_shape") == first, 60),
              f"the PC shows the laptop's pointer ({pc.video_state()}, laptop {laptop.video_state()})")
        laptop.video("capture reopen")
        check(wait_for(lambda: laptop.video_state().get("shape") not in (None, "-", first), 30),
              f"the re-opened capture draws a new pointer ({laptop.video_state()})")
        second = laptop.video_state().get("shape")
        check(wait_for(lambda: pc.video_state().get("shown_shape") == second, 60),
              f"the PC shows the new pointer ({pc.video_state()}, laptop {second})")

        # The user closes the viewer: both sides stop.
        pc.video("viewer close")
        both_off(pc, laptop, before, "viewer closed")
        check(wait_for(lambda: pc.desktop().get("mode") == "0", 10), f"the PC has its input back ({pc.desktop()})")

        # The lid with lid automation: closed starts focus mode from the PC, open ends it.
        laptop.video("lid close")
        check(wait_for(lambda: pc.phase() == "streaming" and laptop.phase() == "streaming", 90),
              f"closing the lid starts focus mode (pc {pc.focus()}, laptop {laptop.focus()})")
        laptop.video("lid open")
        both_off(pc, laptop, before, "lid opened")

        # A present that hangs: the hang watchdog closes the window and starts focus mode again.
        start(pc, laptop, "hang")
        pc.video("present block")
        check(wait_for(lambda: pc.count("focus viewer thread hangs") >= 1, 60),
              "the PC sees its viewer hang and closes its window")
        pc.video("present unblock")
        check(wait_for(lambda: pc.count("restarting focus mode") >= 1, 30), "and restarts focus mode")
        n = len(fe.record(pc))
        check(wait_for(lambda: pc.phase() == "streaming" and len(fe.record(pc)) > n, 90),
              f"the restarted focus mode shows pictures again ({pc.focus()})")
        restarts_seen = [time.monotonic()]

        # A capture that stands still while the user types on the laptop: a capture reset, then a
        # restart request; the PC restarts at most three times in 60 s, then gives up.
        watch = cv.UiPipe(pc.sock, timeout=60)
        laptop.video("capture stall")
        pc.play(*(["key 4 down", "key 4 up", "sleep 300"] * 400))
        gave_up = False
        last = pc.count("restarting focus mode")
        end = time.monotonic() + 240
        while time.monotonic() < end and not gave_up:
            now_restarts = pc.count("restarting focus mode")
            if now_restarts > last:
                restarts_seen += [time.monotonic()] * (now_restarts - last)
                last = now_restarts
            gave_up = pc.count("focus picture keeps failing; giving up") > 0
            time.sleep(0.1)
        check(gave_up, f"the PC gives up ({pc.focus()})")
        check(laptop.count("focus source: picture stood still during input; resetting capture") >= 1,
              "the laptop reset its capture first")
        check(laptop.count("focus source: picture still stands after a capture reset; asking for a restart") >= 1,
              "then asked for a restart")
        recent = [t for t in restarts_seen if time.monotonic() - t < 60]
        check(len(recent) <= 3 and len(restarts_seen) >= 3,
              f"at most three restarts in the minute before ({len(recent)} of {len(restarts_seen)})")
        notice = ("Fokusmodus: Das Bild vom Laptop bleibt stehen (die Bildschirmaufnahme am Laptop lieferte keine "
                  "Bilder mehr). Bitte Fokusmodus neu starten.")
        got = watch.push_where(lambda p: p.get("type") == "event" and p["event"].get("kind") == "notification"
                               and p["event"].get("text") == notice)
        check(got is not None and got["event"].get("level") == "error", f"the user is told: {notice}")
        watch.close()
        laptop.video("capture run")
        both_off(pc, laptop, before, "given up")
        check_clean_end(pc, laptop, base)
    finally:
        cv.end_agents((pc, laptop), base)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.isolate_network(AGENT, PAIR)
    sys.exit(main())
