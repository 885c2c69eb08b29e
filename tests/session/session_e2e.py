#!/usr/bin/env python3
"""Two corvane-agent processes on 127.0.0.1, paired through their peer stores, hold a session
over real QUIC: a stopped partner (SIGSTOP) shows as degraded and is dropped with "heartbeat
timeout", a continued one (SIGCONT) is reached again, and a partner that is told to stop says
goodbye first. Every wait is bounded."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, wait_for  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])


class Agent(cv.Agent):
    def __init__(self, base, tag, name):
        runtime = os.path.join(base, tag + "-run")
        os.makedirs(runtime, mode=0o700)
        super().__init__(AGENT, os.path.join(base, tag), runtime, "s-" + tag, COMPUTERNAME=name, HOSTNAME=name)
        self.name = name

    def start(self):
        return super().start(stderr=subprocess.DEVNULL)

    def connection(self):
        try:
            reply = self.request({"type": "get_state"}, timeout=10)
        except OSError:
            return {}
        return ((reply or {}).get("data") or {}).get("connection", {})

    def stop(self):
        r = subprocess.run([AGENT, "stop"], env=self.env, capture_output=True, text=True, timeout=60)
        cv.exit_code(self.proc, 30)
        return r.returncode

    def kill(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.send_signal(signal.SIGCONT)
            except ProcessLookupError:
                pass
        cv.end_process(self.proc)


def identity_of(agent):
    """Starts the agent once and reads its device id and certificate fingerprint from its log."""
    agent.start()
    found = {}

    def logged():
        m = re.search(r"engine bound .* device=([0-9a-f-]{36}) fingerprint=([0-9a-f]{64})", agent.log())
        if m:
            found["id"], found["fp"] = m.group(1), m.group(2)
        return bool(found) and os.path.exists(agent.sock)
    ok = wait_for(logged, 30)
    agent.stop()
    return found if ok else None


def write_peer(agent, other, other_id, other_fp):
    path = os.path.join(agent.root, "config", "peers.toml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(f'[[peer]]\nid = "{other_id}"\nname = "{other.name}"\nfingerprint = "{other_fp}"\n'
                f'last_ip = "127.0.0.1"\nlast_port = {other.port}\n')


def main():
    base = tempfile.mkdtemp(prefix="cv-session-e2e-")
    pc, laptop = Agent(base, "pc", "PC"), Agent(base, "laptop", "Laptop")
    try:
        ids = {}
        for a in (pc, laptop):
            ids[a] = identity_of(a)
            if not check(ids[a] is not None, f"{a.name}: identity read from the first start"):
                return 1
        write_peer(pc, laptop, ids[laptop]["id"], ids[laptop]["fp"])
        write_peer(laptop, pc, ids[pc]["id"], ids[pc]["fp"])
        pc.start()
        laptop.start()

        def both_connected():
            return pc.connection().get("state") == "connected" and laptop.connection().get("state") == "connected"
        if not check(wait_for(both_connected, 40), "both agents reach connected"):
            return 1
        peer = pc.connection().get("peer") or {}
        check(peer.get("id") == ids[laptop]["id"] and peer.get("online") is True, "the PC shows the laptop as its partner")

        # The laptop stops answering: the PC sees degraded, then drops with "heartbeat timeout".
        laptop.proc.send_signal(signal.SIGSTOP)
        seen = []

        def dropped():
            c = pc.connection()
            seen.append(c.get("state"))
            return c.get("state") in ("reconnecting", "connecting") and c.get("error") == "heartbeat timeout"
        check(wait_for(dropped, 20), "the PC drops the stopped laptop with \"heartbeat timeout\"")
        check("degraded" in seen, "the PC showed degraded before the drop")

        laptop.proc.send_signal(signal.SIGCONT)
        check(wait_for(both_connected, 40), "after SIGCONT they connect again")

        # The laptop is told to stop: its Goodbye reaches the PC before the connection closes.
        check(laptop.stop() == 0, "the laptop's stop succeeds")

        def goodbye_seen():
            return pc.connection().get("error") == "peer goodbye"
        check(wait_for(goodbye_seen, 20), "the PC shows the partner's goodbye")
        check(wait_for(lambda: "peer said goodbye reason=shutdown" in pc.log(), 10),
              "the PC logged the Goodbye's reason \"shutdown\"")
        check(pc.stop() == 0, "the PC's stop succeeds")
    finally:
        pc.kill()
        laptop.kill()
        shutil.rmtree(base, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.isolate_network(AGENT)
    sys.exit(main())
