#!/usr/bin/env python3
"""The partner's logs where the session between two agents is under strain:
  slow  the laptop's logs (about 3 MB) reach the PC over a link of 4 Mbit/s (the laptop's side
        of a veth pair shaped with tbf), which takes longer than the heartbeat's 3 s: the
        session stays up throughout and every file arrives whole;
  cut   the laptop stops (SIGSTOP) just as the PC asks, the PC drops the session for its
        heartbeat and the laptop resumes: the request is asked again on the next session and
        the logs arrive, well before the request's 30 s are over.
`slow` needs root, `ip netns` and tc's tbf (otherwise it skips, exit 77); `cut` runs on loopback.

usage: logs_link_e2e.py slow|cut PATH/TO/corvane-agent PATH/TO/cv-pair-roots
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import check, wait_for  # noqa: E402

MODE = sys.argv[1] if len(sys.argv) > 1 else ""
AGENT = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
PAIR = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else ""
BIG = 1_000_000  # each file is sent as its last 768 KiB


class Machine(cv.DesktopMachine):
    def __init__(self, base, runtime, name, pc, lan=None, side=None):
        super().__init__(AGENT, base, name, pc, cv.free_udp_port(), runtime, "loglink")
        self.logs = os.path.join(self.root, "data", "logs")
        os.makedirs(self.logs, exist_ok=True)
        if lan:
            self.wrap = lan.wrap(side)

    def start(self):
        return super().start(stderr=open(os.devnull, "w"))

    def sessions(self):
        return self.log().count("session up peer=")


def write_big_logs(m):
    for n in range(4):
        with open(os.path.join(m.logs, f"big-{n}.log"), "w") as f:
            i = 0
            while f.tell() < BIG:
                f.write(f"{n} Zeile {i} mit etwas Text, damit sie lang genug ist\n")
                i += 1


def fetch(pc, during=None):
    """Asks the PC for the laptop's logs; `during()` runs once the request is out. Returns the
    peer_logs event and the seconds it took."""
    with cv.UiPipe(pc.sock, timeout=45) as c:
        start = time.monotonic()
        reply = c.request({"type": "fetch_peer_logs"})
        check(reply.get("ok") is True, f"the fetch starts ({reply})")
        if during:
            during()
        push = c.push_where(lambda p: p.get("type") == "event" and p["event"].get("kind") == "peer_logs")
        return (push["event"] if push else None), round(time.monotonic() - start, 1)


def check_files(pc, laptop, ev, took):
    if not check(ev is not None and ev.get("error") is None and ev.get("folder"), f"the logs arrive ({ev}, {took} s)"):
        return
    rows = {f["name"]: f for f in ev["files"]}
    for n in range(4):
        name = f"big-{n}.log"
        row = rows.get(name) or {}
        saved = os.path.join(ev["folder"], name)
        want = open(os.path.join(laptop.logs, name), "rb").read()[-786_432:]
        want = want[want.index(b"\n") + 1:]
        got = open(saved, "rb").read() if os.path.exists(saved) else b""
        check(row.get("size") == os.path.getsize(os.path.join(laptop.logs, name)) and row.get("truncated") is True
              and got == want, f"{name} arrived whole ({len(got)} of {len(want)} bytes)")


def slow(base, runtime):
    if cv.without_netns():
        return cv.SKIP
    lan = cv.VethLan("cvs")
    machines = []
    try:
        lan.up()
        # What the laptop sends leaves at 4 Mbit/s; a queue of 400 ms before packets are dropped.
        shaped = subprocess.run(["tc", "-n", lan.ns["b"], "qdisc", "add", "dev", lan.dev["b"], "root", "tbf",
                                 "rate", "4mbit", "burst", "32kbit", "latency", "400ms"], capture_output=True, text=True)
        if shaped.returncode != 0:
            print(f"SKIP: the link cannot be shaped here ({shaped.stderr.strip()})")
            return cv.SKIP
        pc = Machine(base, runtime, "pc", True, lan, "a")
        laptop = Machine(base, runtime, "laptop", False, lan, "b")
        machines = [pc, laptop]
        if not cv.pair_roots(PAIR, pc, laptop):
            return cv.summary()
        cv.store_partner_address(pc, lan.addr["b"], laptop.port)
        cv.store_partner_address(laptop, lan.addr["a"], pc.port)
        write_big_logs(laptop)
        for m in machines:
            m.start()
        if not check(wait_for(lambda: pc.connected() and laptop.connected(), 60), "session up"):
            return cv.summary()
        ev, took = fetch(pc)
        check_files(pc, laptop, ev, took)
        check(took > 4, f"the link is as slow as meant: the logs took {took} s")
        check("no heartbeat" not in pc.log() + laptop.log() and pc.sessions() == 1 and laptop.sessions() == 1,
              "one session throughout, never dropped for its heartbeat")
    finally:
        for m in machines:
            cv.end_process(m.proc, 10)
        cv.report_crashes(base)
        cv.end_agents(machines, base)
        lan.close()
    return cv.summary()


def cut(base, runtime):
    pc = Machine(base, runtime, "pc", True)
    laptop = Machine(base, runtime, "laptop", False)
    machines = [pc, laptop]
    try:
        if not cv.pair_roots(PAIR, pc, laptop):
            return cv.summary()
        write_big_logs(laptop)
        for m in machines:
            m.start()
        if not check(wait_for(lambda: pc.connected() and laptop.connected(), 60), "session up"):
            return cv.summary()

        def stall_laptop():
            laptop.proc.send_signal(signal.SIGSTOP)
            try:
                dropped = wait_for(lambda: pc.state().get("connection", {}).get("error") == "heartbeat timeout", 15)
                check(dropped, "the PC drops the stopped laptop for its heartbeat")
            finally:
                laptop.proc.send_signal(signal.SIGCONT)

        ev, took = fetch(pc, stall_laptop)
        check_files(pc, laptop, ev, took)
        check(took < 25, f"the logs come on the next session, within the request's time ({took} s)")
        check(pc.sessions() >= 2, f"they came on a new session ({pc.sessions()} sessions)")
    finally:
        for m in machines:
            cv.end_process(m.proc, 10)
        cv.report_crashes(base)
        cv.end_agents(machines, base)
    return cv.summary()


def main():
    if MODE not in ("slow", "cut") or not AGENT or not PAIR:
        print(__doc__)
        return 2
    base, runtime = cv.run_folder(f"cv-loglink-{MODE}-")
    return slow(base, runtime) if MODE == "slow" else cut(base, runtime)


if __name__ == "__main__":
    sys.exit(main())
