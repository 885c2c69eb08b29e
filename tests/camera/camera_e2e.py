#!/usr/bin/env python3
"""Webcam sharing between two agents on loopback. A call program on the laptop (corvane-vcam-sim)
opening the virtual camera at 640x360@30 makes the PC forward its simulated webcam at that size
and rate; the call program's pictures carry the webcam pattern with rising frame numbers and
capture times of this run; both UIs say `live` with their texts and name the call program. Closing
the call program stops the forwarding; muting the camera on the PC gives the placeholder and a
route with `enabled` false; killing the laptop agent makes the call program fall back to the idle placeholder."""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, free_udp_port  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])
VCAM = os.path.abspath(sys.argv[3])
W, H, FPS = 640, 360, 30
APP = "Teams.exe"
COLS, ROWS = 32, 18


class Machine(cv.Agent):
    def __init__(self, base, name, pc, port, runtime, section, **env):
        self.name = name
        root = os.path.join(base, name)
        os.makedirs(os.path.join(root, "data"), exist_ok=True)
        cv.write_role_config(root, name, pc, port)
        super().__init__(AGENT, root, runtime, f"cam-{name}-{os.getpid()}", port, CORVANE_SIM_VIDEO="1",
                         CORVANE_CAMERA_SECTION=section, **env)

    def camera(self):
        return self.state().get("features", {}).get("camera", {})

    def lines(self, message):
        return [line for line in self.log().splitlines() if message in line]


class CallProgram:
    """corvane-vcam-sim with its stderr lines stamped as they come."""

    def __init__(self, section, dump):
        self.dump = dump
        env = dict(os.environ, CORVANE_CAMERA_SECTION=section)
        self.proc = subprocess.Popen([VCAM, "--width", str(W), "--height", str(H), "--fps", str(FPS),
                                      "--dump", dump], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append((time.monotonic(), line.strip()))

    def sources(self, since=0.0):
        """The picture sources the program switched to after `since`: (time, state)."""
        out = []
        for t, line in list(self.lines):
            m = re.search(r"camera picture source: (\w+)", line)
            if m and t >= since:
                out.append((t, m.group(1)))
        return out

    def source(self):
        s = self.sources()
        return s[-1][1] if s else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            if cv.exit_code(self.proc, 10) is None:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=5)


PICTURE = W * H * 3 // 2


def picture_count(dump):
    try:
        return os.path.getsize(dump) // PICTURE
    except OSError:
        return 0


def frames(dump, last):
    """The luma planes of the last `last` NV12 pictures of the dump (it grows by 10 MB a second,
    so only its end is read)."""
    n = picture_count(dump)
    first = max(0, n - last)
    out = []
    with open(dump, "rb") as f:
        for i in range(first, n):
            f.seek(i * PICTURE)
            out.append(f.read(W * H))
    return out


def pattern(luma):
    """The frame number and capture time (low 32 bits of the monotonic milliseconds) the
    webcam pattern carries in its two top block rows."""
    values = []
    for row in range(2):
        v = 0
        for bit in range(COLS):
            x0, x1 = bit * W // COLS, (bit + 1) * W // COLS
            y0, y1 = row * H // ROWS, (row + 1) * H // ROWS
            v = v << 1 | (1 if luma[(y0 + y1) // 2 * W + (x0 + x1) // 2] > 128 else 0)
        values.append(v)
    return values[0], values[1]


def wait_for(pred, limit=60.0):
    return cv.wait_for(pred, limit, step=0.05)


def main():
    base = tempfile.mkdtemp(prefix="cv-camera-e2e-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    tag = f"{os.getpid()}-{int(time.time())}"
    laptop_section = f"/cv-e2e-cam-laptop-{tag}"
    pc = Machine(base, "pc", True, free_udp_port(), runtime, f"/cv-e2e-cam-pc-{tag}")
    # The laptop's privacy records name the call program as the app that uses a webcam.
    laptop = Machine(base, "laptop", False, free_udp_port(), runtime, laptop_section, CORVANE_SIM_CAMERA_APP=APP)
    # The laptop's simulated set-up registered the virtual camera before the agent starts.
    with open(os.path.join(laptop.root, "data", "camera-registration.json"), "w") as f:
        json.dump({"dll": VCAM, "enabled": False}, f)
    calls = []
    try:
        if not cv.pair_roots(PAIR, pc, laptop):
            return 1
        pc.start()
        laptop.start()
        if not check(wait_for(lambda: pc.connected() and laptop.connected(), 90), "the agents are connected"):
            return 1
        check(wait_for(lambda: pc.camera().get("device_name") == "Simulierte Webcam"
                       and pc.camera().get("state") == "ready", 30), f"the PC chose its webcam ({pc.camera()})")
        check(wait_for(lambda: laptop.camera().get("device_name") == "Simulierte Webcam", 30),
              f"the laptop names the PC's webcam ({laptop.camera()})")
        check(wait_for(lambda: laptop.lines("virtual camera switched"), 30)
              and "true" in laptop.lines("virtual camera switched")[-1],
              f"the laptop switched its virtual camera on ({laptop.lines('virtual camera switched')})")
        check(not pc.lines("webcam forwarding starts"), "no forwarding while no app uses the camera")

        # A call program opens the camera: the PC forwards at its size and rate.
        run_started_ms = time.monotonic() * 1000
        call = CallProgram(laptop_section, os.path.join(base, "call-1.nv12"))
        calls.append(call)
        opened = time.monotonic()
        check(wait_for(lambda: pc.lines("webcam forwarding starts"), 30), "the PC starts forwarding")
        took = time.monotonic() - opened
        start_line = (pc.lines("webcam forwarding starts") or [""])[0]
        print(f"forwarding started {took:.2f} s after the call program opened the camera: {start_line}", flush=True)
        for field in ("w=640", "h=360", "fps=30", "kbps=622"):
            check(field in start_line, f"the forwarding runs with {field} ({start_line})")
        check(took <= 15, f"within seconds ({took:.1f} s)")
        check(wait_for(lambda: call.source() == "Streaming", 30), f"the call program shows live pictures ({call.sources()})")
        check(wait_for(lambda: pc.camera().get("state") == "live" and laptop.camera().get("state") == "live", 30),
              f"both sides say live (pc {pc.camera()}, laptop {laptop.camera()})")
        pcs, lap = pc.camera(), laptop.camera()
        check(pcs.get("detail") == f"Laptop nutzt deine Kamera ({APP})" and pcs.get("app") == APP
              and pcs.get("resolution") == "640×360", f"the PC's text names the laptop's app, and the size ({pcs})")
        check(lap.get("detail") == "Corvane Kamera zeigt die Webcam des PCs" and lap.get("app") == APP
              and lap.get("resolution") == "640×360", f"the laptop's text, its app and the size ({lap})")
        check(wait_for(lambda: (pc.camera().get("fps") or 0) > 5, 20), f"the PC measures the rate ({pc.camera()})")

        # The pictures the call program delivered carry the webcam's pattern in order, with
        # capture times of this run. A loaded machine may drop pictures for a moment (the PC then
        # sends a keyframe): the newest 40 pictures are looked at until they show the pattern.
        low = int(run_started_ms) & 0xffffffff
        seen = {}

        def pattern_in_order():
            high = int(time.monotonic() * 1000) & 0xffffffff
            codes = [pattern(f) for f in frames(call.dump, last=40)]
            numbers = [n for n, _ in codes]
            stamps = [t for _, t in codes]
            seen.update(numbers=numbers, stamps=stamps, window=(low, high))
            return (len(codes) == 40 and all(b >= a for a, b in zip(numbers, numbers[1:]))
                    and numbers[-1] >= numbers[0] + 10
                    and all(low <= t <= high for t in stamps) and all(b >= a for a, b in zip(stamps, stamps[1:])))

        check(wait_for(pattern_in_order, 20),
              f"the pattern's frame numbers rise and its capture times are of this run ({seen})")
        check(wait_for(lambda: laptop.lines("[pid"), 10), "the call program's log lines reach the laptop's log")

        # The call program closes the camera: the PC stops reading its webcam.
        call.stop()
        check(wait_for(lambda: pc.lines("webcam forwarding stopped"), 30), "the PC stops forwarding")
        check(wait_for(lambda: pc.camera().get("state") == "ready" and pc.camera().get("app") is None, 10),
              f"the PC is ready again and names no app ({pc.camera()})")
        check(wait_for(lambda: laptop.lines("virtual camera no longer in use"), 10), "the laptop saw the app go")

        # Muted on the PC: the call program shows the placeholder, the route says disabled.
        call = CallProgram(laptop_section, os.path.join(base, "call-2.nv12"))
        calls.append(call)
        # Right after the first call the section still says streaming for a moment: the PC's new
        # forwarding is what counts.
        check(wait_for(lambda: len(pc.lines("webcam forwarding starts")) >= 2 and pc.camera().get("state") == "live",
                       30), f"the PC forwards for the new call ({pc.camera()})")
        check(wait_for(lambda: call.source() == "Streaming", 30), f"live again with a new call ({call.sources()})")
        routes_before = len(laptop.lines("partner webcam route"))
        muted_at = time.monotonic()
        reply = pc.request({"type": "set_feature", "feature": {"mute_camera": {}}, "enabled": True})
        check(reply and reply.get("ok") is True, f"mute answers ok ({reply})")
        check(wait_for(lambda: len(laptop.lines("partner webcam route")) > routes_before, 20),
              "the laptop hears a new route")
        new_routes = laptop.lines("partner webcam route")[routes_before:]
        check(new_routes and "enabled=false" in new_routes[-1] and "available=true" in new_routes[-1],
              f"the route has enabled false, available unchanged ({new_routes})")
        check(wait_for(lambda: call.source() == "Unavailable", 20),
              f"the call program shows the placeholder ({call.sources(muted_at)})")
        check(wait_for(lambda: pc.camera().get("detail") == "Pausiert – der Laptop zeigt ein Platzhalterbild", 10),
              f"the PC says paused ({pc.camera()})")
        check(wait_for(lambda: len(pc.lines("webcam closed")) >= 2, 10),
              f"the PC closed its webcam ({pc.lines('webcam closed')})")
        check(pc.camera().get("state") == "ready", f"and does not forward ({pc.camera()})")
        reply = pc.request({"type": "set_feature", "feature": {"mute_camera": {}}, "enabled": False})
        check(reply and reply.get("ok") is True, f"unmute answers ok ({reply})")
        check(wait_for(lambda: call.source() == "Streaming", 30), f"live after unmuting ({call.sources(muted_at)})")
        check(wait_for(lambda: pc.camera().get("state") == "live" and laptop.camera().get("state") == "live", 30),
              f"both sides live again (pc {pc.camera()}, laptop {laptop.camera()})")

        # The laptop agent dies: the call program falls back to the idle placeholder.
        laptop.proc.send_signal(signal.SIGKILL)
        laptop.proc.wait(timeout=30)
        killed_at = time.monotonic()
        check(wait_for(lambda: call.source() == "Idle", 30), f"the idle placeholder ({call.sources(killed_at)})")
        after = call.sources(killed_at)
        idle_at = next((t for t, s in after if s == "Idle"), None)
        if idle_at is not None:
            print(f"idle placeholder {idle_at - killed_at:.2f} s after the kill", flush=True)
            check(idle_at - killed_at <= 10, f"within seconds of the kill ({idle_at - killed_at:.1f} s)")
            check([s for _, s in after] == ["Idle"], f"straight from live to idle ({after})")
        n = picture_count(call.dump)
        check(wait_for(lambda: picture_count(call.dump) > n + 5, 10), "the call program keeps delivering pictures")
        call.stop()
        cv.report_crashes(base)
    finally:
        for c in calls:
            c.stop()
        if FAILURES:
            for i, c in enumerate(calls):
                print(f"--- call program {i + 1} ---\n" + "\n".join(line for _, line in c.lines[-40:]))
        for name in (laptop_section, pc.env["CORVANE_CAMERA_SECTION"]):
            try:
                os.unlink("/dev/shm" + name)
            except OSError:
                pass
        cv.end_agents((pc, laptop), base)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.isolate_network(AGENT, PAIR, VCAM)
    sys.exit(main())
