#!/usr/bin/env python3
"""The shared clipboard across the moments the link between two agents is down: the PC and the
laptop in network namespaces of their own on one veth pair, whose PC end is taken down and up
again (the session drops on its heartbeat and comes back). Each clipboard is the in-memory
stand-in, played through its script file (CORVANE_SIM_CLIPBOARD) and read back from its record
(sim-clipboard.log); b3sum judges what pastes.

- What the PC's clipboard held before the first session is not offered (content older than the
  last session stays unreported).
- HTML and text copied on the PC before a drop: while the link is down the laptop still pastes
  the text; within a few seconds of the session coming back it pastes the HTML too.
- A text copied on the PC while the link is down pastes on the laptop within a few seconds of
  the session coming back.
- Both copied while the link was down, the laptop a few seconds after the PC: the newer copy,
  the laptop's, stays on both, the PC's is not taken (the rule both sides apply alike).
Needs root and `ip netns` (otherwise it skips, exit 77)."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import check  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])
# From the link's return to the copy on the laptop: a new session (about a second here) and the
# offer; the rest is margin for a loaded machine.
BACK_LIMIT = 8.0


def wait_for(pred, limit=60.0):
    return cv.wait_for(pred, limit, step=0.05)


def b3sum(path):
    return subprocess.run(["b3sum", "--no-names", path], capture_output=True, text=True, check=True).stdout.strip()


class Machine(cv.Agent):
    def __init__(self, base, runtime, name, pc, lan, side):
        self.name = name
        root = os.path.join(base, name)
        self.files = os.path.join(base, name + "-files")
        os.makedirs(self.files)
        self.script = os.path.join(base, name + ".clipboard")
        self.record = os.path.join(root, "data", "sim-clipboard.log")
        open(self.script, "w").close()
        port = cv.free_udp_port()
        cv.write_role_config(root, name, pc, port)
        super().__init__(AGENT, root, runtime, f"cbl-{name}-{os.getpid()}", port, CORVANE_SIM_CLIPBOARD=self.script)
        self.wrap = lan.wrap(side)
        self.marks = 0

    def file(self, name, data):
        path = os.path.join(self.files, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def play(self, text):
        """Runs the lines; True once they all ran."""
        self.marks += 1
        mark = f"step {self.marks}"
        with open(self.script, "a") as f:
            f.write(text + f"\nmark {mark}\n")
        return wait_for(lambda: ("mark " + mark) in self.lines())

    def lines(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def count(self, prefix):
        return sum(1 for l in self.lines() if l.startswith(prefix))

    def paste(self, mime, src):
        """Pastes `mime`; whether it gives the bytes of file `src`."""
        out = os.path.join(self.files, f"paste-{self.marks}")
        self.play(f"paste {mime} {out}")
        return os.path.exists(out) and b3sum(out) == b3sum(src)

    def sessions(self):
        return self.log().count("session up peer=")

    def without_session(self):
        """The session is gone (not merely late with its heartbeat, which "degraded" shows)."""
        return self.state().get("connection", {}).get("state") in ("reconnecting", "connecting", "discovering")


def main():
    if cv.without_netns():
        return cv.SKIP
    base, runtime = cv.run_folder("cv-clipboard-link-")
    lan = cv.VethLan("cvc")
    machines = []

    def link(up):
        lan.ip("a", "link", "set", lan.dev["a"], "up" if up else "down")
        if up:  # the multicast route went with the link
            lan.ip("a", "route", "add", "224.0.0.0/4", "dev", lan.dev["a"], check_rc=False)

    def drop():
        link(False)
        return check(wait_for(lambda: pc.without_session() and laptop.without_session(), 30),
                     "the link is down: the session is dropped on both sides")

    def come_back():
        """Brings the link up; the moment it came up, once both sides have their session again,
        or None."""
        sessions = laptop.sessions()
        link(True)
        up = time.monotonic()
        if not check(wait_for(lambda: laptop.sessions() > sessions and laptop.connected() and pc.connected(), 60),
                     f"the link is up again: the session is back ({time.monotonic() - up:.1f} s)"):
            return None
        return up

    try:
        lan.up()
        pc = Machine(base, runtime, "pc", True, lan, "a")
        laptop = Machine(base, runtime, "laptop", False, lan, "b")
        machines = [pc, laptop]
        if not cv.pair_roots(PAIR, pc, laptop):
            return cv.summary()
        cv.store_partner_address(pc, lan.addr["b"], laptop.port)
        cv.store_partner_address(laptop, lan.addr["a"], pc.port)

        # Before the first session the PC's clipboard already holds something.
        link(False)
        for m in machines:
            m.start(stderr=open(os.devnull, "w"))
        old = pc.file("old.txt", b"vor jeder Sitzung")  # 17 bytes
        check(pc.play(f"copy text/plain={old}"), "the PC's clipboard holds a text before any session")
        if come_back() is None:
            return cv.summary()

        # A copy made before the PC's clipboard is watched is not seen: copy until one arrives.
        first = pc.file("first.txt", b"die erste Kopie")  # 15 bytes
        arrived = False
        for _ in range(6):
            pc.play(f"copy text/plain={first}")
            if wait_for(lambda: laptop.count("write text size=15 ") > 0, 10):
                arrived = True
                break
        if not check(arrived, "a copy on the PC reaches the laptop"):
            return cv.summary()
        check(laptop.count("write text size=17 ") == 0, "what the PC held before the first session was not offered")

        # Copied on the PC before the drop: HTML and its text.
        html = pc.file("before.html", b"<p>vor dem <b>Abbruch</b></p>")
        text = pc.file("before.txt", b"vor dem Abbruch, als Text")  # 25 bytes
        offers = laptop.count("write offer text/html,text/plain")
        pc.play(f"copy text/html={html} text/plain={text}")
        check(wait_for(lambda: laptop.count("write offer text/html,text/plain") > offers), "the laptop announces the PC's copy")
        if not drop():
            return cv.summary()
        check(wait_for(lambda: laptop.count("write text size=25 ") > 0, 10), "at the drop the laptop keeps the copy's text")
        check(laptop.paste("text/plain", text), "while the link is down the text pastes on the laptop")
        offers = laptop.count("write offer text/html,text/plain")
        back = come_back()
        if back is None:
            return cv.summary()
        again = wait_for(lambda: laptop.count("write offer text/html,text/plain") > offers, 30)
        took = time.monotonic() - back
        check(again and took <= BACK_LIMIT, f"the PC's copy is offered again {took:.1f} s after the link came back")
        check(laptop.paste("text/html", html), "the HTML copied before the drop pastes on the laptop")
        check(laptop.paste("text/plain", text), "and so does its text")

        # Copied on the PC while the link is down.
        if not drop():
            return cv.summary()
        offline = pc.file("offline.txt", b"kopiert, als die Verbindung weg war")  # 35 bytes
        pc.play(f"copy text/plain={offline}")
        back = come_back()
        if back is None:
            return cv.summary()
        arrived = wait_for(lambda: laptop.count("write text size=35 ") > 0, 30)
        took = time.monotonic() - back
        check(arrived and took <= BACK_LIMIT, f"the copy made while the link was down arrives {took:.1f} s after the link came back")
        check(laptop.paste("text/plain", offline), "it pastes on the laptop")

        # Both copied while the link was down, the laptop a few seconds after the PC: the newer
        # copy, the laptop's, stays on both (the ages both sides sent decide it alike).
        if not drop():
            return cv.summary()
        older = pc.file("pc.txt", b"auf dem PC kopiert, ohne Verbindung, zuerst")  # 43 bytes
        newer = laptop.file("laptop.txt", b"auf dem Laptop kopiert, ohne Verbindung, danach")  # 47 bytes
        pc.play(f"copy text/plain={older}")
        time.sleep(2.5)
        laptop.play(f"copy text/plain={newer}")
        back = come_back()
        if back is None:
            return cv.summary()
        arrived = wait_for(lambda: pc.count("write text size=47 ") > 0, 30)
        took = time.monotonic() - back
        check(arrived and took <= BACK_LIMIT, f"the laptop's newer copy reaches the PC {took:.1f} s after the link came back")
        check(wait_for(lambda: "partner's copy from before the session not taken" in laptop.log(), 10),
              "the laptop does not take the PC's older copy")
        check(laptop.count("write text size=43 ") == 0, "the PC's older copy did not replace the laptop's")
        check(laptop.paste("text/plain", newer) and pc.paste("text/plain", newer), "both paste the newer copy")

        check(not any(l.startswith("error unreadable") for l in pc.lines() + laptop.lines()), "scripts ran cleanly")
    finally:
        for m in machines:
            cv.end_process(m.proc, 10)
        cv.report_crashes(base)
        cv.end_agents(machines, base)
        lan.close()
    return cv.summary()


if __name__ == "__main__":
    sys.exit(main())
