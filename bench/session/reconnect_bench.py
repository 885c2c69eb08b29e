#!/usr/bin/env python3
"""Reconnect time after a partner restart: two agents on loopback hold a session; the laptop
agent is stopped and started again ten times, and the time from its new start until both UI
pipes report "connected" is measured. Beside it, in the same run, the restarted agent's own
start-up time (start until its UI pipe answers) as the reference."""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "session"))
import session_e2e as e2e  # noqa: E402  (the same agent driver as the cross-process test)

ROUNDS = 10


def main():
    import shutil
    import tempfile
    base = tempfile.mkdtemp(prefix="cv-reconnect-bench-")
    pc, laptop = e2e.Agent(base, "pc", "PC"), e2e.Agent(base, "laptop", "Laptop")
    try:
        ids = {a: e2e.identity_of(a) for a in (pc, laptop)}
        if None in ids.values():
            print("could not read the agents' identities")
            return 1
        e2e.write_peer(pc, laptop, ids[laptop]["id"], ids[laptop]["fp"])
        e2e.write_peer(laptop, pc, ids[pc]["id"], ids[pc]["fp"])
        pc.start()
        laptop.start()

        def both():
            return pc.connection().get("state") == "connected" and laptop.connection().get("state") == "connected"
        if not e2e.wait_for(both, 40):
            print("the agents did not connect")
            return 1
        reconnect, startup = [], []
        for _ in range(ROUNDS):
            laptop.stop()
            t0 = time.monotonic()
            laptop.start()
            ready = None
            while time.monotonic() - t0 < 60:
                c = laptop.connection()
                if ready is None and c:
                    ready = time.monotonic() - t0
                if c.get("state") == "connected" and pc.connection().get("state") == "connected":
                    reconnect.append(time.monotonic() - t0)
                    startup.append(ready if ready is not None else reconnect[-1])
                    break
                time.sleep(0.01)
            else:
                print("no reconnect within 60 s")
                return 1
        r, s = statistics.median(reconnect), statistics.median(startup)
        print(f"reconnect after partner restart: median {r * 1000:.0f} ms over {ROUNDS} restarts "
              f"(min {min(reconnect) * 1000:.0f}, max {max(reconnect) * 1000:.0f})")
        print(f"reference, the restarted agent's start until its UI pipe answers: median {s * 1000:.0f} ms")
        print(f"ratio reconnect / start-up: {r / s:.2f}")
        pc.stop()
        laptop.stop()
    finally:
        pc.kill()
        laptop.kill()
        shutil.rmtree(base, ignore_errors=True)
    return 0


def isolate_network():
    """As root, run in a network namespace of our own with only loopback (as the test does)."""
    import shutil
    import subprocess
    if os.environ.get("CV_E2E_NETNS") or os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return
    env = dict(os.environ, CV_E2E_NETNS="1")
    script = f'ip link set lo up && exec "{sys.executable}" "{os.path.abspath(__file__)}" "{e2e.AGENT}"'
    sys.exit(subprocess.run(["unshare", "--net", "sh", "-c", script], env=env).returncode)


if __name__ == "__main__":
    isolate_network()
    sys.exit(main())
