#!/usr/bin/env python3
"""Focus mode between two agents over loopback QUIC, 1080p60 through libx264, 30 s: latency from
capture to present (p50/p99) and the drops, from the PC's presenter record, beside the
in-process pipeline of the video benchmark measured in the same run, and the PC's own
`total_us`; the QUIC hop's target is at most 2 ms more at p99. Then, after focus mode stops, how
soon each agent is back under 0.5 % CPU and 50 MB of resident memory (target: within 20 s), and
both figures 20 s after the stop, beside those of an agent that never ran focus mode.

Arguments: corvane-agent, cv-pair-roots, cv_video_latency_bench. CV_BENCH_KEEP=1 keeps the run
folder (both agents' logs and the presenter record)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "tests", "lib"))
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "tests", "focus"))
import corvane_test as cv  # noqa: E402
import focus_e2e as fe  # noqa: E402

AGENT, PAIR, REFERENCE = (os.path.abspath(a) for a in sys.argv[1:4])
SECONDS = 30
TICK = os.sysconf("SC_CLK_TCK")


def percentile(values, q):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, round(q * (len(v) - 1)))]


def reference():
    """p50 and p99 of the in-process pipeline with all encoder threads, in ms."""
    out = subprocess.run([REFERENCE], capture_output=True, text=True, timeout=600).stdout
    rows = re.findall(r"encoder threads\s+(\d+): latency p50 ([\d.]+) p95 [\d.]+ p99 ([\d.]+)", out)
    if not rows:
        raise SystemExit(f"the video benchmark printed no latency line:\n{out}")
    _, p50, p99 = rows[-1]
    return float(p50), float(p99)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def after_stop(machines, limit=20.0, window=2.0):
    """For each agent, measured side by side: seconds after which it is under 0.5 % CPU (over
    `window`) and 50 MB (None if not within `limit`), and its CPU % and RSS in the window that
    ends at `limit`."""
    start = time.monotonic()
    took = {m.name: None for m in machines}
    last = {}
    while True:
        c0, t0 = {m.name: cpu_seconds(m.proc.pid) for m in machines}, time.monotonic()
        time.sleep(window)
        dt = time.monotonic() - t0
        for m in machines:
            cpu, rss = 100 * (cpu_seconds(m.proc.pid) - c0[m.name]) / dt, rss_mb(m.proc.pid)
            last[m.name] = (cpu, rss)
            if took[m.name] is None and cpu < 0.5 and rss < 50:
                took[m.name] = time.monotonic() - start
        if time.monotonic() - start >= limit:
            return took, last


def main():
    ref_p50, ref_p99 = reference()
    base = tempfile.mkdtemp(prefix="cv-focus-bench-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    fe.AGENT = AGENT
    extra = "fps = 60\nbitrate_kbps = 20000\n"
    pc = fe.Machine(base, "pc", True, cv.free_udp_port(), runtime)
    laptop = fe.Machine(base, "laptop", False, cv.free_udp_port(), runtime)
    # The reference: an agent of the same set-up, started alongside, that never runs focus mode.
    idle = fe.Machine(base, "idle", True, cv.free_udp_port(), runtime)
    for m in (pc, laptop, idle):  # 60 frames a second at 20 Mbit/s instead of the tests' 15
        path = os.path.join(m.root, "config", "config.toml")
        text = open(path).read().replace("bitrate_kbps = 8000\nfps = 15\n", extra)
        open(path, "w").write(text)
    try:
        subprocess.run([PAIR, pc.root, str(pc.port), pc.name, laptop.root, str(laptop.port), laptop.name],
                       check=True, capture_output=True, timeout=60)
        pc.start()
        laptop.start()
        idle.start()
        if not cv.wait_for(lambda: pc.connected() and laptop.connected(), 90):
            raise SystemExit("the agents did not connect")
        pc.request({"type": "set_focus", "mode": "full"})
        if not cv.wait_for(lambda: pc.phase() == "streaming" and len(fe.record(pc)) > 10, 120):
            raise SystemExit(f"focus mode did not stream ({pc.focus()})")
        time.sleep(2)  # past the start
        first = len(fe.record(pc))
        samples = []
        end = time.monotonic() + SECONDS
        while time.monotonic() < end:
            stats = pc.focus().get("stats") or {}
            if stats.get("fps"):
                samples.append(stats)
            time.sleep(1)
        rows = [r for r in fe.record(pc)[first:] if r[0] >= 0]
        lat = [(present - capture) / 1000 for _, capture, present in rows]
        frames = [f for f, _, _ in rows]
        dropped = sum(max(b - a - 1, 0) for a, b in zip(frames, frames[1:]))
        p50, p99 = percentile(lat, 0.5), percentile(lat, 0.99)
        print(f"in-process pipeline (same run): latency p50 {ref_p50:.2f} p99 {ref_p99:.2f} ms")
        print(f"two agents over loopback QUIC, {SECONDS} s: latency p50 {p50:.2f} p99 {p99:.2f} ms, "
              f"presented {len(rows)} ({len(rows) / SECONDS:.1f}/s), dropped {dropped}")
        def mean(key):
            return sum(x.get(key, 0.0) for x in samples) / max(len(samples), 1)
        print(f"PC's StreamStats total_us: mean {mean('total_ms'):.2f} ms over {len(samples)} s "
              f"(network {mean('network_ms'):.2f}, decode {mean('decode_ms'):.2f} ms; {mean('fps'):.1f} fps decoded, "
              f"{mean('bitrate_kbps') / 1000:.1f} Mbit/s, loss {mean('loss_pct'):.1f} %)")
        print(f"QUIC hop adds p99 {p99 - ref_p99:+.2f} ms; / 2 ms target = {(p99 - ref_p99) / 2:.2f}")

        pc.request({"type": "set_focus", "mode": "off"})
        cv.wait_for(lambda: pc.phase() == "off" and laptop.phase() == "off", 30)
        took, last = after_stop((pc, laptop, idle))
        for m in (pc, laptop, idle):
            cpu, rss = last[m.name]
            what = "never in focus mode" if m is idle else "after the stop"
            print(f"{m.name} ({what}): " + (f"under 0.5 % CPU and 50 MB after {took[m.name]:.1f} s"
                                            if took[m.name] is not None else "not under 0.5 % CPU and 50 MB")
                  + f" (target 20 s); at 20 s: CPU {cpu:.2f} %, RSS {rss:.1f} MB")
    finally:
        for m in (pc, laptop, idle):
            if m.proc and m.proc.poll() is None:
                m.proc.kill()
                m.proc.wait()
        if os.environ.get("CV_BENCH_KEEP"):
            print(f"run folder kept: {base}")
        else:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    cv.isolate_network(AGENT, PAIR, REFERENCE)
    main()
