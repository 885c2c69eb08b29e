#!/usr/bin/env python3
"""Two corvane-agent processes on 127.0.0.1, paired through their peer stores, hold a session
over real QUIC: a stopped partner (SIGSTOP) shows as degraded and is dropped with "heartbeat
timeout", a continued one (SIGCONT) is reached again, and a partner that is told to stop says
goodbye first. Every wait is bounded."""
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

AGENT = os.path.abspath(sys.argv[1])
FAILURES = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILURES.append(what)
    return cond


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


class Agent:
    def __init__(self, base, tag, name):
        self.root = os.path.join(base, tag)
        self.runtime = os.path.join(base, tag + "-run")
        os.makedirs(self.runtime, mode=0o700)
        self.pipe = "s-" + tag
        self.port = free_udp_port()
        self.name = name
        self.proc = None
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        self.env.update(CORVANE_DATA_ROOT=self.root, CORVANE_PIPE=self.pipe, CORVANE_PORT=str(self.port),
                        XDG_RUNTIME_DIR=self.runtime, NO_COLOR="1", COMPUTERNAME=name, HOSTNAME=name)
        self.sock = os.path.join(self.runtime, "corvane", self.pipe + ".sock")

    def start(self):
        self.proc = subprocess.Popen([AGENT], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def log(self):
        return "".join(open(f, encoding="utf-8", errors="replace").read()
                       for f in sorted(glob.glob(os.path.join(self.root, "data", "logs", "agent.log.*"))))

    def request(self, kind):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
            c.settimeout(10)
            c.connect(self.sock)
            c.sendall((json.dumps({"id": 1, "req": {"type": kind}}) + "\n").encode())
            buf = b""
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    return None
                buf += chunk
                while b"\n" in buf:
                    one, buf = buf.split(b"\n", 1)
                    msg = json.loads(one)
                    if msg.get("id") == 1:
                        return msg.get("data")

    def connection(self):
        try:
            state = self.request("get_state")
        except OSError:
            return {}
        return (state or {}).get("connection", {})

    def stop(self):
        r = subprocess.run([AGENT, "stop"], env=self.env, capture_output=True, text=True, timeout=60)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        return r.returncode

    def kill(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.send_signal(signal.SIGCONT)
            except ProcessLookupError:
                pass
            self.proc.kill()
            self.proc.wait()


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


def isolate_network():
    """As root, run in a network namespace of our own with only loopback: the agents' LAN
    announcements and their sockets then stay on this machine."""
    if os.environ.get("CV_E2E_NETNS") or os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return
    env = dict(os.environ, CV_E2E_NETNS="1")
    script = f'ip link set lo up && exec "{sys.executable}" "{os.path.abspath(__file__)}" "{AGENT}"'
    r = subprocess.run(["unshare", "--net", "sh", "-c", script], env=env)
    sys.exit(r.returncode)


if __name__ == "__main__":
    isolate_network()
    sys.exit(main())
