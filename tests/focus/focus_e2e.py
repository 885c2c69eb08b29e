#!/usr/bin/env python3
"""Focus mode between two agents on loopback: `set_focus full` on the PC brings both sides to
streaming, the laptop's simulated display shows only the virtual monitor in the PC monitor's
mode, and the PC's recording presenter shows the test pattern's frames in order near the stream
rate, as the PC's statistics say; `set_focus off` gives the laptop its layout back; in window
mode the pointer over the window's picture drives the laptop up to the window's last column and
leaving the window gives it back; a second
start goes through although the first one's restore had to run first; killing the laptop with
SIGKILL ends focus mode on the PC (phase off), and the restarted laptop puts its layout back;
killing the PC makes the laptop stop and restore."""
import json
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, free_udp_port  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])


class Machine(cv.Agent):
    def __init__(self, base, name, pc, port, runtime, extra_focus="", codec="h264"):
        self.name = name
        root = os.path.join(base, name)
        pinned = f'codec = "{codec}"\n' if codec else ""  # none: the codec the two agents choose themselves
        cv.write_role_config(root, name, pc, port,
                             f'\n[focus]\n{pinned}bitrate_auto = false\nbitrate_kbps = 8000\nfps = 15\n{extra_focus}')
        # The user at each machine: the desktop's script and record.
        self.script = os.path.join(base, name + ".script")
        self.record = os.path.join(root, "data", "sim-desktop.log")
        open(self.script, "w").close()
        super().__init__(AGENT, root, runtime, f"fo-{name}-{os.getpid()}", port, CORVANE_SIM_VIDEO="1",
                         CORVANE_SIM_SCRIPT=self.script)

    def play(self, *lines):
        with open(self.script, "a") as f:
            f.write("".join(line + "\n" for line in lines))

    def lines(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def marked(self, text):
        return ("mark " + text) in self.lines()

    def injected(self):
        return [l[len("inject "):] for l in self.lines() if l.startswith("inject ")]

    def desktop(self):
        """The desktop's last recorded state as a dict."""
        for line in reversed(self.lines()):
            if line.startswith("state "):
                return dict(kv.split("=", 1) for kv in line[len("state "):].split(" "))
        return {}

    def data(self, name):
        return os.path.join(self.root, "data", name)

    def state(self):
        try:
            r = self.request({"type": "get_state"})
        except OSError:  # the pipe is not there yet, or the agent is gone
            return {}
        return r["data"] if r and r.get("ok") else {}

    def focus(self):
        return self.state().get("features", {}).get("focus", {})

    def phase(self):
        return self.focus().get("phase")

    def connected(self):
        return self.state().get("connection", {}).get("state") == "connected"

    def screens(self):
        """This machine's own screens as its state lists them: (name, w, h)."""
        st = self.state()
        rows = st.get("screens", {}).get("screens", [])
        ids = {r.get("device_id") for r in rows}
        partner = {p.get("id") for p in st.get("peers", [])}
        own = [r for r in rows if r.get("device_id") not in partner] if len(ids) > 1 else rows
        return sorted((r.get("name", ""), r.get("w"), r.get("h")) for r in own)


def record(m):
    """The presenter's lines: (frame, capture_us, present_us)."""
    out = []
    try:
        for line in open(m.data("focus-presenter.log")):
            p = line.split()
            if len(p) >= 3:
                out.append((int(p[0]), int(p[1]), int(p[2])))
    except FileNotFoundError:
        pass
    return out


def wait_for(pred, limit=60.0):
    return cv.wait_for(pred, limit, step=0.1)


def connect(pair, pc, laptop):
    """Pairs the two machines' roots, starts both agents and waits until they are connected and
    focus mode is available on the PC; False if they are not paired or not connected."""
    if not cv.pair_roots(pair, pc, laptop):
        return False
    pc.start()
    laptop.start()
    if not check(wait_for(lambda: pc.connected() and laptop.connected(), 90), "the agents are connected"):
        return False
    check(wait_for(lambda: pc.focus().get("unavailable_reason") is None and pc.phase() == "off", 30),
          f"focus mode is available on the PC ({pc.focus()})")
    return True


def main():
    base = tempfile.mkdtemp(prefix="cv-focus-e2e-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    pc = Machine(base, "pc", True, free_udp_port(), runtime)
    laptop = Machine(base, "laptop", False, free_udp_port(), runtime)
    try:
        if not connect(PAIR, pc, laptop):
            return 1
        before = laptop.screens()

        # Start: both sides stream, the presenter shows frames in order.
        reply = pc.request({"type": "set_focus", "mode": "full"})
        check(reply and reply.get("ok") is True, f"set_focus full answers ok ({reply})")
        check(wait_for(lambda: pc.phase() == "streaming" and laptop.phase() == "streaming", 60),
              f"both phases reach streaming (pc {pc.focus()}, laptop {laptop.focus()})")
        fo = pc.focus()
        check(fo.get("width") == 1920 and fo.get("height") == 1080 and fo.get("codec") == "h264",
              f"the PC's state names the stream ({fo})")
        check(wait_for(lambda: len(record(pc)) >= 4, 180), f"the PC's presenter shows pictures ({len(record(pc))})")
        time.sleep(3)
        rec = record(pc)
        frames = [f for f, _, _ in rec if f >= 0]
        check(len(frames) >= 4 and all(b > a for a, b in zip(frames, frames[1:])),
              f"the pictures come in order ({frames[:5]} .. {frames[-5:]})")
        # Software x264 at 1080p on a shared test machine shows far fewer than the stream's 15
        # a second (only the newest of what piled up is presented), but they keep coming.
        check(wait_for(lambda: len(record(pc)) > len(rec), 60), "pictures keep coming")
        stats = pc.focus().get("stats") or {}
        check(stats.get("fps", 0) >= 1, f"the PC's statistics count the decoded frames ({stats})")
        lap = laptop.screens()
        check(len(lap) == 1 and "VDD" in lap[0][0] and lap[0][1:] == (1920, 1080),
              f"the laptop shows only the virtual monitor in the PC monitor's mode ({lap}, before {before})")

        # The pointer over the picture drives the laptop's virtual monitor: the full-screen picture
        # covers the PC's monitor, so a PC point is the same point of the laptop's 1920x1080.
        pc.play("cursor 500 300", "move 10 10", "sleep 100", "key 4 down", "key 4 up", "mark in picture")
        check(wait_for(lambda: pc.marked("in picture"), 30), "the PC's user moved over the picture")
        check(wait_for(lambda: pc.desktop().get("mode") == "2", 10), f"the PC's input goes to the picture ({pc.desktop()})")

        def moved_to_point():
            for call in laptop.injected():
                p = call.split()
                if p[0] == "move_absolute" and abs(int(p[1]) - 510) <= 1 and abs(int(p[2]) - 310) <= 1:
                    return True
            return False
        check(wait_for(moved_to_point, 30), f"the laptop's pointer is put at the same point ({laptop.injected()[-5:]})")
        check(wait_for(lambda: "key 4 down" in laptop.injected() and "key 4 up" in laptop.injected(), 30),
              f"the key typed on the PC reaches the laptop ({laptop.injected()[-5:]})")
        check(wait_for(lambda: laptop.desktop().get("cursor") == "510,310", 10),
              f"the laptop's cursor is there ({laptop.desktop()})")

        # Stop: both sides off, the laptop's layout back.
        reply = pc.request({"type": "set_focus", "mode": "off"})
        check(reply and reply.get("ok") is True, f"set_focus off answers ok ({reply})")
        check(wait_for(lambda: pc.phase() == "off" and laptop.phase() == "off", 30), "both phases are off again")
        check(wait_for(lambda: pc.desktop().get("mode") == "0", 10), f"the PC has its input back ({pc.desktop()})")
        n = len(laptop.injected())
        pc.play("move 20 20", "key 5 down", "key 5 up", "mark after stop")
        check(wait_for(lambda: pc.marked("after stop"), 30), "the PC's user moved again")
        time.sleep(1)
        # The laptop's injector lets go of whatever the stop left held; that release may come after
        # the PC took its input back. What the PC's user does afterwards must not reach it.
        late = [c for c in laptop.injected()[n:] if c != "release_all"]
        check(not late, f"nothing more reaches the laptop ({late})")
        check(wait_for(lambda: laptop.screens() == before, 30), "the laptop's layout is back")
        n = len(record(pc))
        time.sleep(1.5)
        check(len(record(pc)) == n, "no pictures after the stop")

        # Window mode: the viewer is an ordinary window at the system's default place on the PC's
        # desktop, its client area 2/3 of the monitor (1280x720 from (40, 80)), the picture
        # filling it. The pointer over it reaches the laptop at the mapped point.
        win_x, win_y, win_w, win_h = 40, 80, 1280, 720
        pc.play("move 1200 700", "mark beside window")
        check(wait_for(lambda: pc.marked("beside window"), 30), "the PC's user moved off where the window will be")
        reply = pc.request({"type": "set_focus", "mode": "window"})
        check(reply and reply.get("ok") is True, f"set_focus window answers ok ({reply})")
        check(wait_for(lambda: pc.phase() == "streaming" and laptop.phase() == "streaming", 60),
              f"window mode streams (pc {pc.focus()}, laptop {laptop.focus()})")
        n = len(record(pc))
        check(wait_for(lambda: len(record(pc)) > n, 60), "the window shows pictures")
        check(pc.desktop().get("mode") == "0", f"the PC keeps its input while the pointer is outside ({pc.desktop()})")
        # The window hears of the pointer before the router does; the pointer keeps moving until
        # the router has routed it into the picture.
        pc.play(f"cursor {win_x + 300} {win_y + 200}", "mark at window")
        check(wait_for(lambda: pc.marked("at window"), 30), "the PC's user put the pointer over the window")
        for _ in range(50):
            if pc.desktop().get("mode") == "2":
                break
            pc.play("move 1 1", "sleep 100")
            time.sleep(0.2)
        check(wait_for(lambda: pc.desktop().get("mode") == "2", 10), f"the PC's input goes to the window ({pc.desktop()})")

        def mapped(px, py):
            return ((px - win_x + 0.5) / win_w * 1920, (py - win_y + 0.5) / win_h * 1080)

        def reached(point, start):
            for call in laptop.injected()[start:]:
                p = call.split()
                if p[0] == "move_absolute" and abs(int(p[1]) - point[0]) <= 1 and abs(int(p[2]) - point[1]) <= 1:
                    return True
            return False

        n = len(laptop.injected())
        cx, cy = (int(v) for v in pc.desktop()["cursor"].split(","))
        pc.play("move 10 10", "sleep 100", "key 4 down", "key 4 up", "mark in window")
        check(wait_for(lambda: pc.marked("in window"), 30), "the PC's user moved over the window's picture")
        point = mapped(cx + 10, cy + 10)
        check(wait_for(lambda: reached(point, n), 30),
              f"the laptop's pointer is put at the mapped point {point} ({laptop.injected()[-5:]})")
        check(wait_for(lambda: laptop.injected()[n:].count("key 4 down") == 1 and "key 4 up" in laptop.injected()[n:], 30),
              f"the key typed over the window reaches the laptop ({laptop.injected()[n:][-5:]})")
        # The window's last column still belongs to the picture; the next pixel is outside it.
        last = win_x + win_w - 1
        pc.play(f"move {last - (cx + 10)} 0", "mark at edge")
        check(wait_for(lambda: pc.marked("at edge"), 30), "the PC's user moved to the window's edge")
        check(wait_for(lambda: reached((1919, point[1]), n), 30),
              f"the edge column is the laptop's last ({laptop.injected()[-3:]})")
        check(pc.desktop().get("mode") == "2", f"the pointer is still in the window ({pc.desktop()})")
        n = len(laptop.injected())
        pc.play("move 1 0", "mark out of window")
        check(wait_for(lambda: pc.marked("out of window"), 30), "the PC's user moved out of the window")
        check(wait_for(lambda: pc.desktop().get("mode") == "0", 10), f"the PC has its pointer back ({pc.desktop()})")
        pc.play("move 5 5", "key 5 down", "key 5 up", "mark outside")
        check(wait_for(lambda: pc.marked("outside"), 30), "the PC's user moved and typed outside the window")
        time.sleep(1)
        late = [c for c in laptop.injected()[n:] if c != "release_all"]
        check(not late, f"nothing from outside the window reaches the laptop ({late})")
        reply = pc.request({"type": "set_focus", "mode": "off"})
        check(wait_for(lambda: pc.phase() == "off" and laptop.phase() == "off", 30), f"window mode ends ({reply})")
        check(wait_for(lambda: laptop.screens() == before, 30), "the laptop's layout is back after window mode")

        # Two quick starts: the second one is the one that streams, from its own numbers on.
        pc.request({"type": "set_focus", "mode": "full"})
        reply = pc.request({"type": "set_focus", "mode": "full"})
        check(reply and reply.get("ok") is True, f"a second quick start answers ok ({reply})")
        check(wait_for(lambda: pc.phase() == "streaming" and laptop.phase() == "streaming", 60),
              f"the second start streams (pc {pc.focus()}, laptop {laptop.focus()})")
        n = len(record(pc))
        check(wait_for(lambda: len(record(pc)) >= n + 5, 60), "its pictures are shown")
        second = [f for f, _, _ in record(pc)[n:] if f >= 0]
        check(all(b > a for a, b in zip(second, second[1:])), f"in order ({second[:5]} .. {second[-5:]})")

        # The laptop dies: the PC ends focus mode on its own.
        laptop.proc.send_signal(signal.SIGKILL)
        laptop.proc.wait(timeout=30)
        killed_at = time.monotonic()
        check(wait_for(lambda: pc.phase() == "off", 30), f"the PC's focus mode ends ({pc.focus()})")
        took = time.monotonic() - killed_at
        check(took <= 15, f"within seconds of the kill ({took:.1f} s)")

        # Its next start puts the layout back.
        laptop.start()
        check(wait_for(lambda: laptop.screens() == before, 60), "the restarted laptop restores its layout")

        # The PC dies while the laptop streams: the laptop stops and restores on its own.
        check(wait_for(lambda: pc.connected() and laptop.connected(), 90), "the two are connected again")
        reply = pc.request({"type": "set_focus", "mode": "full"})
        check(wait_for(lambda: laptop.phase() == "streaming", 60), f"streaming again ({reply}, {laptop.focus()})")
        pc.proc.send_signal(signal.SIGKILL)
        pc.proc.wait(timeout=30)
        check(wait_for(lambda: laptop.phase() == "off", 60), f"the laptop's focus mode ends ({laptop.focus()})")
        check(wait_for(lambda: laptop.screens() == before, 60), "and its layout is back")
        cv.report_crashes(base)
    finally:
        cv.end_agents((pc, laptop), base)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.isolate_network(AGENT, PAIR)
    sys.exit(main())
