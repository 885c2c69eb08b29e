#!/usr/bin/env python3
"""Two corvane-agent processes hold a session on 127.0.0.1 while a stranger attacks the PC: 64
parallel handshakes (session and pairing), a flood of Initials that never finish, four UI clients
pipelining 40,000 get_state each without reading, ten parallel 16 MiB request lines, and 80 UI
clients at a descriptor limit of 64. The agents stay up, the session stays connected, a real
handshake and another UI client are still served, and the PC's memory comes back. Runs as root
in a network namespace of its own; skips otherwise. Every wait is bounded."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, wait_for  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
FLOOD = os.path.abspath(sys.argv[2])
# A reply to another UI client during the pipelining flood must come within this. The fault
# delayed it by ten seconds; one second shows it without flaking on a loaded two-core box.
REPLY_BOUND_S = 1.0
MIB = 1024 * 1024


class Agent(cv.Agent):
    def __init__(self, base, tag, name):
        runtime = os.path.join(base, tag + "-run")
        os.makedirs(runtime, mode=0o700)
        super().__init__(AGENT, os.path.join(base, tag), runtime, "h-" + tag, COMPUTERNAME=name, HOSTNAME=name)
        self.name = name

    def start(self):
        return super().start(stderr=subprocess.DEVNULL)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def connection(self, timeout=5):
        try:
            reply = self.request({"type": "get_state"}, timeout=timeout)
        except (OSError, TimeoutError, ValueError):
            return {}
        return ((reply or {}).get("data") or {}).get("connection", {})

    def rss_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        r = subprocess.run([AGENT, "stop"], env=self.env, capture_output=True, text=True, timeout=60)
        cv.exit_code(self.proc, 30)
        return r.returncode

    def kill(self):
        cv.end_process(self.proc)


def identity_of(agent):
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
    with open(os.path.join(agent.root, "config", "peers.toml"), "w", encoding="utf-8") as f:
        f.write(f'[[peer]]\nid = "{other_id}"\nname = "{other.name}"\nfingerprint = "{other_fp}"\n'
                f'last_ip = "127.0.0.1"\nlast_port = {other.port}\n')


class SessionWatch:
    """Asks the laptop (which nobody attacks) for its connection state every 200 ms and keeps
    every state in which the session was not there. "degraded" (a heartbeat more than a second
    late) still has the session: on two loaded CPUs the agents can be that late without anything
    being lost, so it is counted and shown, not failed."""

    def __init__(self, laptop):
        self.laptop = laptop
        self.lost = []
        self.degraded = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            c = self.laptop.connection()
            if c.get("state") == "degraded":
                self.degraded += 1
            elif c.get("state") != "connected":
                self.lost.append((c.get("state"), c.get("error")))
            self.stop.wait(0.2)

    def end(self):
        self.stop.set()
        self.thread.join(10)
        if self.degraded:
            print(f"figure: the laptop saw the session degraded in {self.degraded} of its looks", flush=True)
        return self.lost


def flood(*args, timeout=60):
    r = subprocess.run([FLOOD, *map(str, args)], capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout.strip() + r.stderr.strip()


def pipelining_client(path, count):
    """A UI client that sends `count` get_state requests and never reads; returns its socket and
    the thread that writes (it stops when the agent no longer reads)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    data = b"".join(b'{"id":%d,"req":{"type":"get_state"}}\n' % i for i in range(1, count + 1))

    def write():
        s.settimeout(3)
        try:
            s.sendall(data)
        except OSError:
            pass
    t = threading.Thread(target=write, daemon=True)
    t.start()
    return s, t


def timed_request(agent, req, timeout=20):
    t0 = time.monotonic()
    try:
        with cv.UiPipe(agent.sock, timeout) as c:
            c.line()  # the first state push
            t1 = time.monotonic()
            reply = c.request(req)
            return reply, time.monotonic() - t1, t1 - t0
    except (OSError, EOFError, TimeoutError) as e:
        return None, time.monotonic() - t0, str(e)


def case_handshakes(pc, laptop):
    watch = SessionWatch(laptop)
    outcomes = []
    for _ in range(3):
        rc, out = flood("handshakes", "127.0.0.1", pc.port, 64, timeout=60)
        outcomes.append(out)
        check(rc == 0 and "other=0" in out, f"64 parallel handshakes all end connected or refused ({out})")
    check(pc.alive(), "the PC survives 3 rounds of 64 parallel handshakes")
    lost = watch.end()
    check(not lost, f"the session stays connected through the handshakes ({lost[:3]})")


def case_initials(pc, laptop):
    watch = SessionWatch(laptop)
    proc = subprocess.Popen([FLOOD, "initials", "127.0.0.1", str(pc.port), "8", "70", "20"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    time.sleep(1.5)
    dials = []
    for _ in range(3):
        rc, out = flood("dial", "127.0.0.1", pc.port, timeout=30)
        dials.append(out)
        check(rc == 0, f"a real pairing handshake gets through the flood of Initials ({out} ms)")
        time.sleep(1)
    out = proc.communicate(timeout=60)[0].strip()
    print(f"figure: initials flood {out}, real handshakes {dials} ms", flush=True)
    check(pc.alive(), "the PC survives the flood of Initials")
    lost = watch.end()
    check(not lost, f"the session stays connected through the flood of Initials ({lost[:3]})")


def case_pipelining(pc, laptop):
    watch = SessionWatch(laptop)
    clients = [pipelining_client(pc.sock, 40000) for _ in range(4)]
    latencies = []
    end = time.monotonic() + 6
    while time.monotonic() < end:
        reply, latency, _ = timed_request(pc, {"type": "get_state"})
        latencies.append(latency if reply is not None else float("inf"))
        time.sleep(0.3)
    lost = watch.end()
    worst = max(latencies)
    print(f"figure: another UI client's reply during the pipelining: worst {worst * 1000:.0f} ms, "
          f"median {sorted(latencies)[len(latencies) // 2] * 1000:.0f} ms", flush=True)
    check(worst < REPLY_BOUND_S, f"another UI client is answered within {REPLY_BOUND_S:.0f} s (worst {worst:.3f} s)")
    check(not lost, f"the session stays connected while 4 clients pipeline 40,000 get_state each ({lost[:3]})")
    for s, _ in clients:
        s.close()
    for _, t in clients:
        t.join(10)
    check(pc.alive(), "the PC survives the pipelining clients")


def case_long_lines(pc):
    """Ten clients send a 16 MiB request line each, at the same time; returns the peak RSS."""
    # A ping with a key the agent ignores: nothing of the line is kept once it is answered.
    body = b'{"id":1,"req":{"type":"ping"},"pad":"' + b"x" * (16 * MIB - 64) + b'"}\n'
    peak = [pc.rss_mib()]
    done = threading.Event()

    def sample():
        while not done.is_set():
            try:
                peak[0] = max(peak[0], pc.rss_mib())
            except OSError:
                return
            time.sleep(0.05)
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    socks = []

    def send_one():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(20)
        socks.append(s)
        try:
            s.connect(pc.sock)
            s.sendall(body)
            s.recv(65536)
        except OSError:
            pass
    threads = [threading.Thread(target=send_one) for _ in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    for s in socks:
        s.close()
    done.set()
    sampler.join(5)
    return peak[0]


def case_memory(pc):
    start = pc.rss_mib()
    peak = case_long_lines(pc)
    # A pipelining burst as well, read this time so that every reply is written.
    with cv.UiPipe(pc.sock, 30) as c:
        data = b"".join(b'{"id":%d,"req":{"type":"get_state"}}\n' % i for i in range(1, 20001))
        failed = []

        # The agent reads requests only as fast as its replies are read: on a busy machine the
        # burst takes long, so the time limit is on a stall (the socket's, each send), not on the
        # whole burst as sendall's is. A writer that gives up ends the reading too.
        def write_all():
            view = memoryview(data)
            try:
                while view:
                    view = view[c.sock.send(view):]
            except OSError as e:
                failed.append(e)
        writer = threading.Thread(target=write_all, daemon=True)
        writer.start()
        got = 0
        while got < 20000 and not failed:
            if '"id"' in c.line():
                got += 1
        writer.join(10)
        check(not failed, f"the agent takes the whole pipelining burst ({failed})")
    after = start
    settled = wait_for(lambda: pc.rss_mib() < start + 40, 10, 0.5)
    after = pc.rss_mib()
    print(f"figure: PC RSS start {start:.0f} MiB, peak {peak:.0f} MiB, after {after:.0f} MiB", flush=True)
    check(peak < start + 200, f"ten parallel 16 MiB lines stay within the budget (peak {peak:.0f} MiB, start {start:.0f})")
    check(settled, f"the PC's memory comes back after the floods ({after:.0f} MiB, start {start:.0f})")
    check(pc.alive(), "the PC survives the long lines")


def case_fd_limit(pc, laptop):
    if not shutil.which("prlimit"):
        print("skip: no prlimit", flush=True)
        return
    old = subprocess.run(["prlimit", "--pid", str(pc.proc.pid), "--nofile", "--raw", "--noheadings", "--output=SOFT,HARD"],
                         capture_output=True, text=True).stdout.split()
    warned_before = pc.log().count("UI pipe cannot take clients")
    if len(old) != 2:
        check(False, f"the PC's descriptor limit is readable ({old})")
        return
    # The soft limit only: a lowered hard limit cannot be raised again without CAP_SYS_RESOURCE.
    subprocess.run(["prlimit", "--pid", str(pc.proc.pid), f"--nofile=64:{old[1]}"], check=True)
    clients = []
    try:
        for _ in range(80):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(2)
            try:
                s.connect(pc.sock)
            except OSError:
                s.close()
                continue
            clients.append(s)
        time.sleep(0.5)
        cpu0 = pc.cpu_seconds()
        time.sleep(3)
        used = pc.cpu_seconds() - cpu0
        print(f"figure: PC CPU at the descriptor limit: {used / 3 * 100:.0f} % of one core", flush=True)
        check(used < 1.0, f"the UI accept loop does not spin at the descriptor limit ({used:.2f} s of CPU in 3 s)")
        # Once per episode, not once per failed accept: a descriptor the agent frees for a moment
        # (a log or status file) lets one client in and may start a second episode.
        warnings = pc.log().count("UI pipe cannot take clients") - warned_before
        check(1 <= warnings <= 3, f"the descriptor limit is logged, not once per attempt ({warnings} warnings)")
    finally:
        for s in clients:
            s.close()
        subprocess.run(["prlimit", "--pid", str(pc.proc.pid), f"--nofile={old[0]}:{old[1]}"], check=True)
    reply, latency, _ = timed_request(pc, {"type": "get_state"})
    check(reply is not None and reply.get("ok"), "with descriptors free again a UI client is answered")
    check(wait_for(lambda: "UI pipe takes clients again" in pc.log(), 10), "the recovery is logged")
    check(pc.alive(), "the PC survives the descriptor limit")


def main():
    base = tempfile.mkdtemp(prefix="cv-hostile-e2e-")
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
        for name, case in (("handshakes", lambda: case_handshakes(pc, laptop)),
                           ("initials", lambda: case_initials(pc, laptop)),
                           ("pipelining", lambda: case_pipelining(pc, laptop)),
                           ("memory", lambda: case_memory(pc)),
                           ("fd limit", lambda: case_fd_limit(pc, laptop))):
            t0 = time.monotonic()
            print(f"--- {name}", flush=True)
            case()
            print(f"    {name} took {time.monotonic() - t0:.1f} s", flush=True)
            if not pc.alive():
                break
        check(pc.alive() and laptop.alive(), "both agents still run")
        check(wait_for(both_connected, 20), "the session is connected at the end")
        cv.report_crashes(base)
        check(pc.stop() == 0, "the PC's stop succeeds")
        check(laptop.stop() == 0, "the laptop's stop succeeds")
    finally:
        pc.kill()
        laptop.kill()
        shutil.rmtree(base, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.run_in_own_network(main, AGENT, FLOOD)
