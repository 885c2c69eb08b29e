#!/usr/bin/env python3
"""The webcam's delay from the PC's capture to the laptop's call program: two agents on
loopback over QUIC, the PC's simulated webcam forwarded at 1280x720@30 to corvane-vcam-sim on
the laptop, which writes every picture it delivers into a pipe read here. Each new webcam
picture's delay is the time its first bytes arrive here minus the capture time the pattern
carries (both the monotonic clock). Beside it, in the same run, the in-process encode and decode
of the same pictures (cv_camera_codec_bench). Prints p50/p99 of 300 pictures, their ratio, and
the p99 against the target of two frame intervals (66 ms).

    python3 bench/camera/camera_bench.py build/native

CV_BENCH_DEBUG=1 prints both agents' camera state and log at the end.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "tests", "lib"))
import corvane_test as cv  # noqa: E402

W, H, FPS, PICTURES, WARMUP = 1280, 720, 30, 300, 30
COLS, ROWS = 32, 18
TARGET_MS = 66.0


def pattern(luma):
    values = []
    for row in range(2):
        v = 0
        for bit in range(COLS):
            x0, x1 = bit * W // COLS, (bit + 1) * W // COLS
            y0, y1 = row * H // ROWS, (row + 1) * H // ROWS
            v = v << 1 | (1 if luma[(y0 + y1) // 2 * W + (x0 + x1) // 2] > 128 else 0)
        values.append(v)
    return values[0], values[1]


def percentile(v, q):
    v = sorted(v)
    return v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))]


class Machine(cv.Agent):
    def __init__(self, agent, base, name, pc, section):
        root = os.path.join(base, name)
        os.makedirs(os.path.join(root, "config"), exist_ok=True)
        os.makedirs(os.path.join(root, "data"), exist_ok=True)
        port = cv.free_udp_port()
        role = ("input_source = true\nheadset_sink = true\nstream_source = false\n" if pc else
                "input_source = false\nheadset_sink = false\nstream_source = true\n")
        with open(os.path.join(root, "config", "config.toml"), "w") as f:
            f.write(f'schema_version = 1\n\n[device]\nname = "{name}"\n{role}onboarding_done = true\n\n'
                    f'[network]\nport = {port}\n')
        self.name = name
        super().__init__(agent, root, os.path.join(base, "run"), f"cb-{name}-{os.getpid()}", port,
                         CORVANE_SIM_VIDEO="1", CORVANE_CAMERA_SECTION=section)

    def connected(self):
        try:
            r = self.request({"type": "get_state"}, timeout=10)
        except OSError:
            return False
        return bool(r and r.get("ok") and r["data"].get("connection", {}).get("state") == "connected")


def end_to_end(build, base):
    agent = os.path.join(build, "agent", "corvane-agent")
    pair = os.path.join(build, "tests", "input", "cv-pair-roots")
    vcam = os.path.join(build, "platform-sim", "corvane-vcam-sim")
    os.makedirs(os.path.join(base, "run"), mode=0o700)
    tag = f"{os.getpid()}"
    section = f"/cv-bench-cam-{tag}"
    pc = Machine(agent, base, "pc", True, f"/cv-bench-cam-pc-{tag}")
    laptop = Machine(agent, base, "laptop", False, section)
    with open(os.path.join(laptop.root, "data", "camera-registration.json"), "w") as f:
        json.dump({"dll": vcam, "enabled": False}, f)
    call = None
    try:
        subprocess.run([pair, pc.root, str(pc.port), pc.name, laptop.root, str(laptop.port), laptop.name],
                       check=True, capture_output=True, timeout=60)
        for m in (pc, laptop):
            m.start(stderr=subprocess.DEVNULL)
        if not cv.wait_for(lambda: pc.connected() and laptop.connected(), 90):
            sys.exit("the agents did not connect")
        fifo = os.path.join(base, "pictures")
        os.mkfifo(fifo)
        call = subprocess.Popen([vcam, "--width", str(W), "--height", str(H), "--fps", str(FPS), "--dump", fifo],
                                env=dict(os.environ, CORVANE_CAMERA_SECTION=section),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        size = W * H * 3 // 2
        delays, seen, last_frame = [], 0, None
        started = time.monotonic()
        with open(fifo, "rb", buffering=0) as pipe:
            buf = bytearray(size)
            view = memoryview(buf)
            while len(delays) < PICTURES:
                if time.monotonic() - started > (20 if os.environ.get("CV_BENCH_DEBUG") else 120):
                    sys.exit(f"only {len(delays)} webcam pictures in 120 s")
                got = 0
                while got < size:
                    n = pipe.readinto(view[got:])
                    if n is None or n == 0:
                        sys.exit("the call program ended")
                    if got == 0:
                        # The call program has the picture once it starts writing it; the rest of
                        # its 1.4 MB through the pipe is this bench's own transport.
                        read_ms = int(time.monotonic() * 1000) & 0xffffffff
                    got += n
                frame, captured = pattern(buf)
                delay = (read_ms - captured) & 0xffffffff
                # Placeholders and repeats of the last picture are not new webcam pictures.
                if delay > 5000 or frame == last_frame:
                    continue
                last_frame = frame
                seen += 1
                if seen > WARMUP:
                    delays.append(float(delay))
        return delays
    finally:
        if os.environ.get("CV_BENCH_DEBUG"):
            for m in (pc, laptop):
                try:
                    print(m.name, m.request({"type": "get_state"}, timeout=5)["data"]["features"]["camera"])
                except Exception as e:  # noqa: BLE001
                    print(m.name, e)
        if call:
            call.kill()
            call.wait()
        for m in (pc, laptop):
            cv.end_process(m.proc)
        for name in (section, pc.env["CORVANE_CAMERA_SECTION"]):
            try:
                os.unlink("/dev/shm" + name)
            except OSError:
                pass
            if os.environ.get("CV_BENCH_DEBUG"):
                print(f"--- {m.name} log ---\n{m.log()[-6000:]}")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/native")
    base = tempfile.mkdtemp(prefix="cv-camera-bench-")
    try:
        delays = end_to_end(build, base)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    codec = subprocess.run([os.path.join(build, "bench", "camera", "cv_camera_codec_bench"), str(W), str(H), str(FPS),
                            str(PICTURES)], capture_output=True, text=True, check=True).stdout.strip()
    fields = dict(kv.split("=") for kv in codec.split()[1:])
    c50, c99 = float(fields["p50_ms"]), float(fields["p99_ms"])
    e50, e99 = percentile(delays, 0.5), percentile(delays, 0.99)
    print(f"webcam {W}x{H}@{FPS}, {len(delays)} pictures after {WARMUP} of warm-up")
    print(f"capture -> call program over QUIC: p50 {e50:.1f} ms  p99 {e99:.1f} ms")
    print(f"in-process encode + decode:        p50 {c50:.1f} ms  p99 {c99:.1f} ms")
    print(f"ratio end to end / in process:     p50 {e50 / c50:.2f}  p99 {e99 / c99:.2f}")
    print(f"p99 / target {TARGET_MS:.0f} ms:             {e99 / TARGET_MS:.2f} ({'met' if e99 <= TARGET_MS else 'missed'})")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        cv.isolate_network(os.path.abspath(sys.argv[1]))
    sys.exit(main())
