#!/usr/bin/env python3
"""Strangers on the LAN against a PC that shows its pairing code, through real agents.

idle:    several stranger clients hold pairing connections (ALPN corvane-pair/1, a certificate
         of their own) that never guess, and connect again as each one ends, while ten fresh
         laptops enter the PC's code one after another. At least 9 of 10 must pair and reach a
         session; the PC must close the silent connections itself within seconds, take no strike
         for them, and warn about them once per burst, not once per connection.
lockout: while a stranger's three guesses that are never confirmed are being checked, the
         laptop with the right code is refused, and the PC says that another code is being checked,
         not that anything is locked. A stranger that guesses wrong three times, and one whose three
         unconfirmed guesses run out of time, each lock the shown code for 60 s: the laptop with the
         right code is refused, and the PC reports the lock with its remaining time (read, not
         waited out). A fresh code then pairs.

volume:  one stranger machine at an address of its own on the LAN keeps far more idle pairing
         connections going than the PC has places for, each coming back as the PC ends it, while
         fresh laptops at another address enter the code one after another: each pairs and reaches
         a session, and the stranger never holds more than its address's share of the places (its
         newcomers take the places of its own oldest connections).
         Three machines on a bridge of their own; needs root (skipped otherwise).
push:    stranger machines at addresses of their own, more strangers than the PC has places, push
         data on pairing connections while the PC shows its code (a frame the exchange waits for,
         every further stream they may open, datagrams), each connection renewed as it ends: the
         PC's memory stays within 100 MB of where it started, no stream beyond the exchange's one
         is granted, and a fresh laptop pairs meanwhile.
crowd:   twenty stranger machines, and one with forty addresses, hold more idle pairing
         connections than the PC has places, renewed as each ends: a paired laptop restarted
         meanwhile is back in its session within seconds, and at least 9 of 10 fresh laptops pair
         at the first try.
vanish:  a stranger machine sends three guesses at a time, every 6 s for 30 s, each going silent
         once the PC has answered it (nothing sent or acknowledged any more, so its connection
         idles out before the PC's limit for a confirmation): the code locks as for wrong codes,
         the lock reaches the PC's UI and log, and once the stranger has stopped and the lock has
         run out, the laptop with the right code pairs.
shared:  strangers at the laptops' own address (devices behind one address: a guest network, a
         VPN concentrator) keep twelve loops of idle pairing connections going, each held 3 s and
         then left without a close for the PC to end, more than that address's share of the PC's
         places; ten fresh laptops from that address pair one after another, at least 9 at the
         first try, and after each pairing the PC's UI hears no failure of the strangers'
         connections to the used code.
burst:   twenty wrong guesses at once from twenty addresses of one stranger machine: three are
         checked, the rest refused while they are, and the lock the third starts reaches the PC's
         UI and its log as a warning.
churn:   stranger machines complete pairing handshakes and close them at once, as fast as they
         can, in two rounds of 25 s while the PC shows its code: the PC's memory after the second
         round is where it was after the first (what the first leaves is kept heap, not a leak).

idle and lockout run in a network namespace of their own with only loopback where they can (as
root)."""
import os
import re
import shutil
import signal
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
MODE = sys.argv[3]
LAPTOPS = 10
NEEDED = 9
STRANGERS = 6
# The PC's limit on a pairing connection without a guess, and what the test allows on top for
# a loaded machine.
SILENT_LIMIT_S = 5
ALLOWED_HOLD_S = SILENT_LIMIT_S + 7


def is_result(p, pred=lambda e: True):
    return p.get("type") == "event" and p["event"].get("kind") == "pairing_result" and pred(p["event"])


def start(agent):
    agent.start(stderr=subprocess.DEVNULL)
    ok = wait_for(lambda: os.path.exists(agent.sock) and agent.state(), 30)
    check(ok, f"{os.path.basename(agent.root)} serves its UI pipe")
    return ok


def show_code(pc_ui):
    shown = pc_ui.request({"type": "start_pairing"})
    if not check(bool(shown and shown.get("ok")), f"start_pairing answers ({shown})"):
        return None
    return shown["data"]["code"]


def enter_code(laptop, code, port, host="127.0.0.1"):
    """The laptop enters the code on a UI connection of its own; its pairing_result event."""
    with cv.UiPipe(laptop.sock, 40) as ui:
        started = ui.request({"type": "pair_with", "device_id": None, "address": f"{host}:{port}", "code": code})
        if not (started and started.get("ok")):
            return {"ok": False, "message": f"pair_with: {started}"}
        event = ui.push_where(is_result)
        return event["event"] if event else {"ok": False, "message": "no pairing_result"}


def warnings_of(pc):
    return [l for l in pc.log().splitlines() if "WARN" in l and "pairing connection refused" in l]


def laptop_round(i, base, runtime, procs, pc, pc_ui, code, host="127.0.0.1", wrap=None, note=lambda: ""):
    """A fresh laptop enters the code, as a user does; whether it paired and whether a session
    followed (None when the laptop's agent did not start). A refused laptop's pairing window is
    closed on the PC, so the next round shows a code of its own."""
    laptop = cv.Agent(AGENT, os.path.join(base, f"laptop{i}"), runtime, f"laptop{i}-{os.getpid()}",
                      COMPUTERNAME=f"Laptop{i}", HOSTNAME=f"Laptop{i}")
    if wrap:
        laptop.wrap = wrap
    procs.append(laptop)
    if not start(laptop):
        return None
    result = enter_code(laptop, code, pc.port, host)
    p = bool(result.get("ok"))
    s = p and wait_for(lambda: laptop.connected() and pc.connected(), 30, 0.2)
    print(f"laptop {i + 1}: paired={p} session={s}{note()} {'' if p else result}", flush=True)
    if not p:
        pc_ui.request({"type": "cancel_pairing"})
    cv.end_process(laptop.proc, 10)
    return p, s


def end_run(pc, agents, clients, flood=None):
    """Ends a mode's run: the stranger's flood, the UI connections and the agents; shows the PC's
    log when a check failed."""
    if flood:
        cv.end_process(flood)
    for c in clients:
        c.close()
    for a in agents:
        cv.end_process(a.proc, 10)
    if FAILURES:
        print("--- pc log ---\n" + pc.log()[-6000:], flush=True)


def laptop_rounds(count, pc_ui, flood, before, play, keeps):
    """`count` rounds while the strangers' `flood` goes on: the PC shows a code, `before(i)` is
    the user reading it, `play(i, code)` a laptop's round (laptop_round). Ends early when a code
    is not shown, a laptop does not start, or the flood ends (checked: `keeps`). Returns
    (paired, sessions, seconds)."""
    paired = sessions = 0
    t0 = time.monotonic()
    for i in range(count):
        code = show_code(pc_ui)
        if code is None:
            break
        before(i)
        outcome = play(i, code)
        if outcome is None:
            break
        paired += outcome[0]
        sessions += outcome[1]
        if flood.poll() is not None:
            check(False, keeps)
            break
    return paired, sessions, time.monotonic() - t0


def idle(base, runtime):
    pc = cv.Agent(AGENT, os.path.join(base, "pc"), runtime, f"pc-{os.getpid()}", COMPUTERNAME="PC", HOSTNAME="PC")
    procs, clients = [pc], []
    flood = None
    try:
        if not start(pc):
            return
        pc_ui = cv.UiPipe(pc.sock, 30)
        clients.append(pc_ui)
        flood = subprocess.Popen([FLOOD, "idle-pair", "127.0.0.1", str(pc.port), "600", str(STRANGERS)],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(2)  # the strangers hold their connections before the first code is shown
        # The user reads the code and types it: the strangers hold their connections in the open
        # window meanwhile, the first time for longer than the PC allows a silent one.
        paired, sessions, took = laptop_rounds(
            LAPTOPS, pc_ui, flood, lambda i: time.sleep(SILENT_LIMIT_S + 2 if i == 0 else 1),
            lambda i, code: laptop_round(i, base, runtime, procs, pc, pc_ui, code),
            "the strangers keep connecting through every round")
        flood.send_signal(signal.SIGTERM)
        out = flood.communicate(timeout=60)[0].strip()
        m = re.search(r"connections=(\d+) failed=(\d+) longest_ms=(\d+)", out)
        check(m is not None, f"the strangers report how they fared ({out})")
        conns, longest = (int(m.group(1)), int(m.group(3))) if m else (0, 0)
        warned = warnings_of(pc)
        print(f"figure: {STRANGERS} silent strangers made {conns} pairing connections, the longest held "
              f"{longest} ms; {paired} of {LAPTOPS} laptops paired and {sessions} reached a session in {took:.0f} s; "
              f"the PC warned {len(warned)} times", flush=True)
        check(paired >= NEEDED, f"at least {NEEDED} of {LAPTOPS} laptops pair beside the strangers ({paired})")
        check(sessions >= NEEDED, f"at least {NEEDED} of {LAPTOPS} reach a session ({sessions})")
        check(conns > 2 * STRANGERS, f"the PC ends the strangers' connections and they come back ({conns})")
        check(0 < longest <= ALLOWED_HOLD_S * 1000,
              f"no silent connection is held past the PC's limit of {SILENT_LIMIT_S} s ({longest} ms)")
        check("pairing is locked" not in pc.log(), "the silent strangers never lock the pairing")
        # One warning per burst, and a burst that goes on once a minute more, whatever the count.
        most = 2 + int(took) // 60 + LAPTOPS
        check(0 < len(warned) <= most and len(warned) * 4 < conns,
              f"the PC warns about the silent connections per burst, not per connection "
              f"({len(warned)} warnings for {conns} connections)")
        check(pc.proc.poll() is None, "the PC still runs")
        for w in warned:
            print("warning: " + w, flush=True)
    finally:
        end_run(pc, procs, clients, flood)


def locked_seconds(pc_ui):
    """The remaining seconds of the lock that the PC's next refusal reports, or None."""
    event = pc_ui.push_where(lambda p: is_result(p, lambda e: not e.get("ok") and "locked" in e.get("message", "")))
    if not event:
        return None
    m = re.search(r"pairing is locked for (\d+) s after too many wrong codes", event["event"]["message"])
    return int(m.group(1)) if m else None


def lockout(base, runtime):
    pc = cv.Agent(AGENT, os.path.join(base, "pc"), runtime, f"pc-{os.getpid()}", COMPUTERNAME="PC", HOSTNAME="PC")
    laptop = cv.Agent(AGENT, os.path.join(base, "laptop"), runtime, f"laptop-{os.getpid()}",
                      COMPUTERNAME="Laptop", HOSTNAME="Laptop")
    clients = []
    try:
        if not (start(pc) and start(laptop)):
            return
        pc_ui = cv.UiPipe(pc.sock, 40)
        clients.append(pc_ui)

        # Guesses that are never confirmed, while the PC checks them: the right code is refused
        # because they are being checked, and nothing is locked.
        code = show_code(pc_ui)
        stall = subprocess.Popen([FLOOD, "stall", "127.0.0.1", str(pc.port), "3"], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        lines = Lines(stall)
        check(wait_for(lambda: sum(l.startswith("answered") for l in lines.lines) == 3, 20, 0.05),
              f"the PC takes the three guesses ({lines.lines})")
        result = enter_code(laptop, code, pc.port)
        check(not result.get("ok"), f"with three guesses being checked the right code is refused ({result})")
        told = pc_ui.push_where(lambda p: is_result(p, lambda e: not e.get("ok")))
        told = told["event"]["message"] if told else None
        check(told == "pairing failed: Ein anderer Code wird gerade geprüft",
              f"the PC's UI is told that another code is being checked, not that it is locked ({told})")
        # The log is written on its own thread: the push can come first.
        check(wait_for(lambda: any("Ein anderer Code wird gerade geprüft" in w for w in warnings_of(pc)), 5),
              "and so is the PC's log")
        check("pairing is locked" not in pc.log(), "nothing is said to be locked before a third wrong code")
        stall.wait(timeout=90)

        # Three wrong codes lock a fresh code for 60 s.
        code = show_code(pc_ui)
        wrong = f"{(int(code) + 1) % 1000000:06}"
        for i in range(3):
            r = subprocess.run([FLOOD, "guess", "127.0.0.1", str(pc.port), wrong], capture_output=True, text=True,
                               timeout=60)
            check(r.stdout.strip() == "pairing failed: Falscher Code",
                  f"the stranger's wrong guess {i + 1} is refused ({r.stdout.strip()})")
        result = enter_code(laptop, code, pc.port)
        check(not result.get("ok"), f"after three wrong guesses the right code is refused ({result})")
        left = locked_seconds(pc_ui)
        check(left is not None and 45 <= left <= 60, f"the PC reports the 60 s lock ({left} s left)")

        # Guesses that are never confirmed count as wrong codes once their time is up, on a fresh code.
        code = show_code(pc_ui)
        t0 = time.monotonic()
        r = subprocess.run([FLOOD, "stall", "127.0.0.1", str(pc.port), "3"], capture_output=True, text=True, timeout=90)
        ends = [l for l in r.stdout.strip().splitlines() if not l.startswith("answered")]
        print(f"figure: three unconfirmed guesses ended after {time.monotonic() - t0:.1f} s: {ends}", flush=True)
        check(len(ends) == 3 and all(e.startswith("closed by peer: done") for e in ends),
              f"the PC closes each unconfirmed guess at its limit ({ends})")
        result = enter_code(laptop, code, pc.port)
        check(not result.get("ok"), f"after three unconfirmed guesses the right code is refused ({result})")
        left = locked_seconds(pc_ui)
        check(left is not None and 45 <= left <= 60, f"unconfirmed guesses start the 60 s lock ({left} s left)")
        check(wait_for(lambda: any("pairing is locked for" in w for w in warnings_of(pc)), 5),
              "the PC warns about the refusal")

        # A new code is a new window: the laptop pairs and a session follows.
        code = show_code(pc_ui)
        result = enter_code(laptop, code, pc.port)
        check(bool(result.get("ok")), f"a fresh code pairs ({result})")
        check(wait_for(lambda: laptop.connected() and pc.connected(), 30, 0.2), "a session follows")
    finally:
        end_run(pc, (pc, laptop), clients)


# The PC's places for connections from one address, of 256 in all; and the stranger's clients,
# far more than all the places.
SHARE = 16
FLOOD_CLIENTS = 320
VOLUME_LAPTOPS = 3


class Lines:
    """The lines a child prints, gathered as they come."""

    def __init__(self, proc):
        self.lines = []
        self.thread = threading.Thread(target=self._read, args=(proc,), daemon=True)
        self.thread.start()

    def _read(self, proc):
        for line in proc.stdout:
            self.lines.append(line.strip())

    def progress(self):
        """The last (connections held, connections ended) the stranger printed, or (0, 0)."""
        for line in reversed(list(self.lines)):
            m = re.fullmatch(r"held=(\d+) ended=(\d+)", line)
            if m:
                return int(m.group(1)), int(m.group(2))
        return 0, 0

    def held(self):
        return self.progress()[0]

    def settled(self, ended=0):
        """Whether the stranger holds most of its share after at least `ended` connections have
        ended: its newcomers take the places of its own oldest connections as they come, so what
        it holds moves about its share."""
        held, done = self.progress()
        return held >= SHARE * 3 // 4 and done >= ended


def volume(base, runtime):
    if cv.without_netns():
        return cv.SKIP
    lan = cv.BridgeLan(["pc", "laptop", "stranger"], prefix="cvv")
    pc = cv.Agent(AGENT, os.path.join(base, "pc"), runtime, f"pc-{os.getpid()}", COMPUTERNAME="PC", HOSTNAME="PC")
    pc.wrap = lan.wrap("pc")
    procs, clients = [pc], []
    flood = None
    try:
        lan.up()
        if not start(pc):
            return None
        pc_ui = cv.UiPipe(pc.sock, 30)
        clients.append(pc_ui)
        flood = subprocess.Popen(lan.wrap("stranger") + [FLOOD, "idle-pair", lan.addr["pc"], str(pc.port), "120",
                                                         str(FLOOD_CLIENTS)],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        out = Lines(flood)

        def settled(i):
            # While no code is shown the PC ends a pairing connection at once; with the code
            # shown, each lives until the PC's limit for a silent one or until a newcomer of the
            # stranger's takes its place, and the stranger holds its share before the laptop dials.
            # The first time the user takes a while to type the code.
            ended = SHARE if i == 0 else 0
            check(wait_for(lambda: out.settled(ended), 30, 0.2),
                  f"the stranger holds its share while the code is shown ({out.lines[-3:]})")

        paired, sessions, took = laptop_rounds(
            VOLUME_LAPTOPS, pc_ui, flood, settled,
            lambda i, code: laptop_round(i, base, runtime, procs, pc, pc_ui, code, lan.addr["pc"], lan.wrap("laptop"),
                                         lambda: f" stranger holds {out.held()}"),
            "the stranger keeps connecting through every round")
        flood.send_signal(signal.SIGTERM)
        flood.wait(timeout=60)
        out.thread.join(timeout=10)
        last = next((l for l in reversed(out.lines) if l.startswith("connections=")), "")
        m = re.search(r"connections=(\d+) failed=(\d+) longest_ms=(\d+) most_held=(\d+)", last)
        check(m is not None, f"the stranger reports how it fared ({out.lines[-3:]})")
        conns, failed, most = (int(m.group(1)), int(m.group(2)), int(m.group(4))) if m else (0, 0, 0)
        print(f"figure: {FLOOD_CLIENTS} stranger clients at one address made {conns} pairing connections and were "
              f"refused {failed} times, holding at most {most} at once; {paired} of {VOLUME_LAPTOPS} laptops paired "
              f"and {sessions} reached a session in {took:.0f} s", flush=True)
        check(paired == VOLUME_LAPTOPS, f"every laptop pairs beside the stranger ({paired} of {VOLUME_LAPTOPS})")
        check(sessions == VOLUME_LAPTOPS, f"every laptop reaches a session ({sessions} of {VOLUME_LAPTOPS})")
        check(failed > FLOOD_CLIENTS, f"the stranger asks for far more than it gets ({failed} refusals)")
        check(conns > SHARE, f"the PC ends the stranger's connections and it comes back ({conns})")
        # The stranger counts a connection until it reads the PC's close: a lost close packet may
        # keep a few longer on its side than on the PC's.
        check(SHARE <= most <= 2 * SHARE, f"the stranger never holds much more than one address's share "
                                           f"of {SHARE} places ({most})")
        check(pc.proc.poll() is None, "the PC still runs")
    finally:
        end_run(pc, procs, clients, flood)
        lan.close()
    return None


def cpu_seconds(proc):
    """The processor time the agent has used so far, or 0 once it is gone."""
    try:
        with open(f"/proc/{proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0


def rss_kib(proc, field="VmRSS"):
    """The agent's resident memory (`VmHWM`: its peak so far) in KiB, or 0 once it is gone."""
    try:
        with open(f"/proc/{proc.pid}/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith(field + ":"))
    except (OSError, StopIteration):
        return 0


# What the PC may grow by while strangers push: the bound the strangers together are held to is
# far smaller (the figure shows it); this leaves room for a loaded machine's allocator.
RSS_BOUND_MIB = 100
PUSH_HOSTS = 14
PUSH_CLIENTS = 16  # per host, an address's share of the places: more than the PC has in all
PUSH_SECONDS = 14  # nearly three rounds of the PC's limit on a connection without a guess


def push(base, runtime):
    if cv.without_netns():
        return cv.SKIP
    hosts = [f"s{i}" for i in range(PUSH_HOSTS)]
    lan = cv.BridgeLan(["pc", "laptop"] + hosts, prefix="cvp")
    pc = cv.Agent(AGENT, os.path.join(base, "pc"), runtime, f"pc-{os.getpid()}", COMPUTERNAME="PC", HOSTNAME="PC")
    pc.wrap = lan.wrap("pc")
    procs, clients, floods = [pc], [], []
    try:
        lan.up()
        if not start(pc):
            return None
        pc_ui = cv.UiPipe(pc.sock, 30)
        clients.append(pc_ui)
        code = show_code(pc_ui)
        if code is None:
            return None
        time.sleep(1)
        start_kib = rss_kib(pc.proc)
        floods = [subprocess.Popen(lan.wrap(h) + [FLOOD, "push-pair", lan.addr["pc"], str(pc.port), str(PUSH_SECONDS),
                                                  str(PUSH_CLIENTS)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for h in hosts]
        outs = [Lines(f) for f in floods]
        # Watched while they push; stopped early should it grow far past the bound, so that a
        # fault cannot take the machine's memory.
        t0 = time.monotonic()
        runaway = False
        while time.monotonic() - t0 < PUSH_SECONDS - 4 and not runaway:
            runaway = rss_kib(pc.proc) - start_kib > 4 * RSS_BOUND_MIB * 1024
            time.sleep(0.2)
        if runaway:
            for f in floods:
                f.send_signal(signal.SIGTERM)
        # A fresh laptop pairs while they still push.
        result = laptop_round(0, base, runtime, procs, pc, pc_ui, code, lan.addr["pc"], lan.wrap("laptop"))
        for f in floods:
            f.send_signal(signal.SIGTERM)
        for f, o in zip(floods, outs):
            f.wait(timeout=60)
            o.thread.join(timeout=10)
        peak_kib = rss_kib(pc.proc, "VmHWM")
        totals = [re.search(r"connections=(\d+) failed=(\d+) pushed_mib=(\d+) extra_streams=(\d+)",
                            next((l for l in reversed(o.lines) if l.startswith("connections=")), "")) for o in outs]
        check(all(totals), f"every stranger reports how it fared ({[o.lines[-2:] for o in outs]})")
        conns = sum(int(m.group(1)) for m in totals if m)
        pushed = sum(int(m.group(3)) for m in totals if m)
        extra = sum(int(m.group(4)) for m in totals if m)
        grown = (peak_kib - start_kib) / 1024
        print(f"figure: {PUSH_HOSTS * PUSH_CLIENTS} strangers at {PUSH_HOSTS} addresses made {conns} pairing "
              f"connections and got {pushed} MiB taken, {extra} streams beyond the first; the PC's memory went "
              f"from {start_kib / 1024:.0f} MiB to a peak of {peak_kib / 1024:.0f} MiB (+{grown:.0f} MiB)", flush=True)
        check(conns >= PUSH_HOSTS * PUSH_CLIENTS, f"the strangers kept connecting ({conns})")
        check(extra == 0, f"no stranger is granted a stream beyond the exchange's one ({extra})")
        check(grown <= RSS_BOUND_MIB, f"the PC's peak memory stays within {RSS_BOUND_MIB} MiB of its start (+{grown:.0f} MiB)")
        check(bool(result and result[0]), f"a fresh laptop pairs while the strangers push ({result})")
        check(bool(result and result[1]), "and reaches a session")
        check(pc.proc.poll() is None, "the PC still runs")
    finally:
        for f in floods:
            cv.end_process(f)
        end_run(pc, procs, clients)
        lan.close()
    return None


CROWD_HOSTS = 20
CROWD_HOST_CLIENTS = 8
CROWD_ADDRESSES = 40
CROWD_ADDRESS_CLIENTS = 4
CROWD_LAPTOPS = 10
# Far more than the PC's 256 places in all (192 for connections that have not proved themselves).
CROWD_CLIENTS = CROWD_HOSTS * CROWD_HOST_CLIENTS + CROWD_ADDRESSES * CROWD_ADDRESS_CLIENTS
BACK_WITHIN_S = 10


def crowd(base, runtime):
    if cv.without_netns():
        return cv.SKIP
    hosts = [f"s{i}" for i in range(CROWD_HOSTS)]
    lan = cv.BridgeLan(["pc", "laptop", "partner", "many"] + hosts, prefix="cvc")
    pc = cv.Agent(AGENT, os.path.join(base, "pc"), runtime, f"pc-{os.getpid()}", COMPUTERNAME="PC", HOSTNAME="PC")
    pc.wrap = lan.wrap("pc")
    partner = cv.Agent(AGENT, os.path.join(base, "partner"), runtime, f"partner-{os.getpid()}",
                       COMPUTERNAME="Partner", HOSTNAME="Partner")
    partner.wrap = lan.wrap("partner")
    procs, clients, floods = [pc, partner], [], []
    try:
        lan.up()
        # The machine with many addresses: 10.N.0.100 and the 39 after it.
        first = f"10.{lan.net}.0.100"
        for i in range(CROWD_ADDRESSES):
            lan.ip("many", "addr", "add", f"10.{lan.net}.0.{100 + i}/24", "dev", lan.dev["many"])
        if not (start(pc) and start(partner)):
            return None
        pc_ui = cv.UiPipe(pc.sock, 40)
        clients.append(pc_ui)
        # The partner pairs before the strangers come.
        code = show_code(pc_ui)
        result = enter_code(partner, code, pc.port, lan.addr["pc"]) if code else {}
        if not check(bool(result.get("ok")), f"the partner pairs ({result})"):
            return None
        check(wait_for(lambda: partner.connected() and pc.connected(), 30, 0.2), "the partner's session is up")
        # The fresh laptops start meanwhile, all at once: each round then only enters the code.
        laptops = []
        for i in range(CROWD_LAPTOPS):
            lap = cv.Agent(AGENT, os.path.join(base, f"laptop{i}"), runtime, f"laptop{i}-{os.getpid()}",
                           COMPUTERNAME=f"Laptop{i}", HOSTNAME=f"Laptop{i}")
            lap.wrap = lan.wrap("laptop")
            lap.start(stderr=subprocess.DEVNULL)
            procs.append(lap)
            laptops.append(lap)
        # A code is shown, so the strangers' connections are held until the PC's limit.
        code = show_code(pc_ui)
        if code is None:
            return None
        start_kib = rss_kib(pc.proc)
        floods = [subprocess.Popen(lan.wrap(h) + [FLOOD, "idle-pair", lan.addr["pc"], str(pc.port), "300",
                                                  str(CROWD_HOST_CLIENTS)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for h in hosts]
        floods.append(subprocess.Popen(lan.wrap("many") + [FLOOD, "idle-pair", lan.addr["pc"], str(pc.port), "300",
                                                           str(CROWD_ADDRESSES * CROWD_ADDRESS_CLIENTS), first,
                                                           str(CROWD_ADDRESSES)],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
        outs = [Lines(f) for f in floods]
        held = lambda: sum(o.held() for o in outs)  # noqa: E731
        check(wait_for(lambda: held() >= 180, 40, 0.5), f"the strangers hold nearly every place ({held()})")
        print(f"strangers hold {held()} connections", flush=True)
        check(all(wait_for(lambda l=l: os.path.exists(l.sock) and l.state(), 30) for l in laptops),
              "the fresh laptops serve their UI pipes")

        cpu0, t_cpu0 = cpu_seconds(pc.proc), time.monotonic()
        # The partner restarts: its session is back within seconds.
        cv.end_process(partner.proc, 10)
        wait_for(lambda: not pc.connected(), 15, 0.2)
        t0 = time.monotonic()
        partner.start(stderr=subprocess.DEVNULL)
        back = wait_for(lambda: partner.connected() and pc.connected(), 30, 0.2)
        took_back = time.monotonic() - t0
        print(f"figure: the restarted partner was back in its session after {took_back:.1f} s "
              f"(strangers holding {held()})", flush=True)
        check(back and took_back <= BACK_WITHIN_S,
              f"the restarted partner is back within {BACK_WITHIN_S} s beside the strangers ({took_back:.1f} s)")
        cv.end_process(partner.proc, 10)

        # Fresh laptops, one after another, each at its first try.
        paired = sessions = 0
        t0 = time.monotonic()
        for i, lap in enumerate(laptops):
            code = show_code(pc_ui)
            if code is None:
                break
            result = enter_code(lap, code, pc.port, lan.addr["pc"])
            p = bool(result.get("ok"))
            s = p and wait_for(lambda: lap.connected() and pc.connected(), 20, 0.2)
            print(f"laptop {i + 1}: paired={p} session={s} strangers hold {held()} {'' if p else result}", flush=True)
            paired += p
            sessions += s
            if not p:
                pc_ui.request({"type": "cancel_pairing"})
            cv.end_process(lap.proc, 10)
        took = time.monotonic() - t0
        busy = (cpu_seconds(pc.proc) - cpu0) / max(time.monotonic() - t_cpu0, 0.1)
        for f in floods:
            f.send_signal(signal.SIGTERM)
        for f, o in zip(floods, outs):
            f.wait(timeout=60)
            o.thread.join(timeout=10)
        stats = [re.search(r"connections=(\d+) failed=(\d+) longest_ms=(\d+) most_held=(\d+)",
                           next((l for l in reversed(o.lines) if l.startswith("connections=")), "")) for o in outs]
        conns = sum(int(m.group(1)) for m in stats if m)
        refused = sum(int(m.group(2)) for m in stats if m)
        most = sum(int(m.group(4)) for m in stats if m)
        warned = [l for l in pc.log().splitlines() if "WARN" in l and "incoming connections refused" in l]
        print(f"figure: the PC's memory went from {start_kib / 1024:.0f} MiB to a peak of "
              f"{rss_kib(pc.proc, 'VmHWM') / 1024:.0f} MiB with the strangers", flush=True)
        print(f"figure: {CROWD_CLIENTS} strangers at {CROWD_HOSTS + CROWD_ADDRESSES} addresses made {conns} pairing "
              f"connections and were refused {refused} times, holding at most {most} at once; {paired} of "
              f"{CROWD_LAPTOPS} laptops paired at the first try and {sessions} reached a session in {took:.0f} s; "
              f"the PC warned {len(warned)} times about refusals and used {busy:.0%} of a core meanwhile", flush=True)
        check(paired >= NEEDED, f"at least {NEEDED} of {CROWD_LAPTOPS} fresh laptops pair at the first try ({paired})")
        check(sessions >= NEEDED, f"at least {NEEDED} of {CROWD_LAPTOPS} reach a session ({sessions})")
        check(refused > 0 and 0 < len(warned) <= 2 + int(took) // 60,
              f"the PC warns about refused connections once per burst ({len(warned)} warnings, {refused} refusals)")
        check(pc.proc.poll() is None, "the PC still runs")
        for w in warned[:3]:
            print("warning: " + w, flush=True)
    finally:
        for f in floods:
            cv.end_process(f)
        end_run(pc, procs, clients)
        lan.close()
    return None


def lan_machines(lan, base, runtime, *names):
    """An agent in each of the LAN's machines `names`, PC first."""
    out = []
    for name in names:
        a = cv.Agent(AGENT, os.path.join(base, name), runtime, f"{name}-{os.getpid()}", COMPUTERNAME=name.title(),
                     HOSTNAME=name.title())
        a.wrap = lan.wrap(name)
        out.append(a)
    return out


def lock_told(pc_ui, within):
    """The push that tells the PC's UI of the lock, within `within` seconds, or None."""
    saved = pc_ui.timeout
    pc_ui.timeout = within
    try:
        return pc_ui.push_where(lambda p: is_result(p, lambda e: not e.get("ok") and e.get("message") ==
                                                  "pairing is locked for 60 s after too many wrong codes"))
    finally:
        pc_ui.timeout = saved


def lock_warnings(pc):
    return [l for l in pc.log().splitlines() if "WARN" in l and "pairing code locked after too many wrong codes" in l]


VANISH_SECONDS = 30


def vanish(base, runtime):
    if cv.without_netns():
        return cv.SKIP
    lan = cv.BridgeLan(["pc", "laptop", "stranger"], prefix="cvn")
    pc, laptop = lan_machines(lan, base, runtime, "pc", "laptop")
    clients = []
    flood = None
    try:
        lan.up()
        if not (start(pc) and start(laptop)):
            return None
        pc_ui = cv.UiPipe(pc.sock, 40)
        clients.append(pc_ui)
        code = show_code(pc_ui)
        if code is None:
            return None
        t0 = time.monotonic()
        flood = subprocess.Popen(lan.wrap("stranger") + [FLOOD, "vanish", lan.addr["pc"], str(pc.port),
                                                         str(VANISH_SECONDS), "3", "6000"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        out = Lines(flood)
        told = lock_told(pc_ui, 25)
        locked_at = time.monotonic()
        check(told is not None, "the vanished guesses lock the code, and the PC's UI is told "
                                f"({[l for l in out.lines if l != 'answered'][-3:]})")
        check(wait_for(lambda: lock_warnings(pc), 10), "and so is the PC's log, as a warning")
        flood.wait(timeout=VANISH_SECONDS + 60)
        out.thread.join(timeout=10)
        last = next((l for l in reversed(out.lines) if l.startswith("guesses=")), "")
        m = re.search(r"guesses=(\d+) answered=(\d+) refused=(\d+)", last)
        check(m is not None, f"the stranger reports how it fared ({out.lines[-3:]})")
        answered = int(m.group(2)) if m else 0
        print(f"figure: {m.group(1) if m else '?'} vanishing guesses, {answered} answered by the PC; the lock was told "
              f"{locked_at - t0:.1f} s after the first", flush=True)
        check(answered <= 3, f"only the first three guesses are answered; the rest meet the lock ({answered})")
        # The lock runs out; the stranger has stopped.
        if told is not None:
            time.sleep(max(0.0, locked_at + 61 - time.monotonic()))
        result = enter_code(laptop, code, pc.port, lan.addr["pc"])
        check(bool(result.get("ok")), f"once the lock has run out the right code pairs ({result})")
        check(wait_for(lambda: laptop.connected() and pc.connected(), 30, 0.2), "and a session follows")
        check(pc.proc.poll() is None, "the PC still runs")
    finally:
        end_run(pc, (pc, laptop), clients, flood)
        lan.close()
    return None


SHARED_LOOPS = 12  # the PC holds each some 5 s: more than the address's share of 16
SHARED_HOLD_MS = 3000


def failures_after_success(pushes):
    """Pairing failures pushed after a success and before the next code was shown."""
    bad, paired = [], False
    for p in pushes:
        if p == "shown":
            paired = False
        elif is_result(p):
            if p["event"].get("ok"):
                paired = True
            elif paired:
                bad.append(p["event"].get("message"))
    return bad


def shared(base, runtime):
    if cv.without_netns():
        return cv.SKIP
    lan = cv.BridgeLan(["pc", "shared"], prefix="cvh")
    (pc,) = lan_machines(lan, base, runtime, "pc")
    procs, clients = [pc], []
    flood = None
    try:
        lan.up()
        if not start(pc):
            return None
        pc_ui = cv.UiPipe(pc.sock, 40)
        clients.append(pc_ui)
        flood = subprocess.Popen(lan.wrap("shared") + [FLOOD, "idle-vanish", lan.addr["pc"], str(pc.port), "240",
                                                       str(SHARED_LOOPS), str(SHARED_HOLD_MS)],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        out = Lines(flood)
        seen = []  # the PC's pairing results in order, and where each code was shown

        def before(i):
            # The code is shown: the strangers fill the address's places with connections the PC
            # holds to its limit, the first time for longer than that.
            time.sleep(SILENT_LIMIT_S + 3 if i == 0 else 1)

        def play(i, code):
            seen.extend(pc_ui.pushes)
            pc_ui.pushes.clear()
            seen.append("shown")
            r = laptop_round(i, base, runtime, procs, pc, pc_ui, code, lan.addr["pc"], lan.wrap("shared"),
                             lambda: f" strangers hold {out.held()}")
            time.sleep(1)  # what the PC tells after the pairing
            pc_ui.request({"type": "get_state"})
            return r

        paired, sessions, took = laptop_rounds(LAPTOPS, pc_ui, flood, before, play,
                                               "the strangers keep connecting through every round")
        seen.extend(pc_ui.pushes)
        flood.send_signal(signal.SIGTERM)
        flood.wait(timeout=60)
        out.thread.join(timeout=10)
        last = next((l for l in reversed(out.lines) if l.startswith("connections=")), "")
        m = re.search(r"connections=(\d+) failed=(\d+)", last)
        check(m is not None, f"the strangers report how they fared ({out.lines[-3:]})")
        busy = [l for l in pc.log().splitlines() if "incoming connections refused" in l and "WARN" in l]
        print(f"figure: {SHARED_LOOPS} loops at the laptops' address made {m.group(1) if m else '?'} connections "
              f"({m.group(2) if m else '?'} refused); {paired} of {LAPTOPS} laptops from that address paired at the "
              f"first try and {sessions} reached a session in {took:.0f} s; the PC warned {len(busy)} times about "
              f"refused connections", flush=True)
        check(paired >= NEEDED, f"at least {NEEDED} of {LAPTOPS} laptops at the strangers' address pair ({paired})")
        check(sessions >= NEEDED, f"at least {NEEDED} of {LAPTOPS} reach a session ({sessions})")
        check(m is not None and int(m.group(1)) > 2 * SHARED_LOOPS, "the strangers' connections end and come back")
        bad = failures_after_success(seen)
        check(not bad, f"no pairing failure reaches the PC's UI after a pairing ({bad[:3]})")
        check(pc.proc.poll() is None, "the PC still runs")
    finally:
        end_run(pc, procs, clients, flood)
        lan.close()
    return None


BURST_GUESSES = 20


def burst(base, runtime):
    if cv.without_netns():
        return cv.SKIP
    lan = cv.BridgeLan(["pc", "many"], prefix="cvu")
    (pc,) = lan_machines(lan, base, runtime, "pc")
    clients = []
    try:
        lan.up()
        first = f"10.{lan.net}.0.100"
        for i in range(BURST_GUESSES):
            lan.ip("many", "addr", "add", f"10.{lan.net}.0.{100 + i}/24", "dev", lan.dev["many"])
        if not start(pc):
            return None
        pc_ui = cv.UiPipe(pc.sock, 40)
        clients.append(pc_ui)
        code = show_code(pc_ui)
        if code is None:
            return None
        wrong = f"{(int(code) + 1) % 1000000:06}"
        r = subprocess.run(lan.wrap("many") + [FLOOD, "guesses", lan.addr["pc"], str(pc.port), wrong, str(BURST_GUESSES),
                                               first], capture_output=True, text=True, timeout=120)
        m = re.search(r"wrong=(\d+) other=(\d+)", r.stdout)
        check(m is not None, f"the guesses report how they ended ({r.stdout[-300:]})")
        checked = int(m.group(1)) if m else 0
        print(f"figure: {BURST_GUESSES} wrong guesses at once from {BURST_GUESSES} addresses, {checked} checked", flush=True)
        check(checked == 3, f"three guesses are checked, the rest refused while they are ({checked})")
        told = lock_told(pc_ui, 20)
        check(told is not None, "the lock reaches the PC's UI")
        check(wait_for(lambda: lock_warnings(pc), 10), f"and its log, as a warning ({lock_warnings(pc)[:1]})")
        check(pc.proc.poll() is None, "the PC still runs")
    finally:
        end_run(pc, (pc,), clients)
        lan.close()
    return None


CHURN_HOSTS = 4
CHURN_CLIENTS = 16  # per host
CHURN_SECONDS = 25
# What the second round may leave on top of the first: the allocator's own slack, not a round's
# worth of connections.
CHURN_ROUND_SLACK_MIB = 6


def churn(base, runtime):
    if cv.without_netns():
        return cv.SKIP
    hosts = [f"s{i}" for i in range(CHURN_HOSTS)]
    lan = cv.BridgeLan(["pc"] + hosts, prefix="cvm")
    (pc,) = lan_machines(lan, base, runtime, "pc")
    clients = []
    floods = []
    try:
        lan.up()
        if not start(pc):
            return None
        pc_ui = cv.UiPipe(pc.sock, 40)
        clients.append(pc_ui)
        time.sleep(1)
        rss = [rss_kib(pc.proc)]
        made = []
        for _ in range(2):
            if show_code(pc_ui) is None:
                return None
            floods = [subprocess.Popen(lan.wrap(h) + [FLOOD, "churn", lan.addr["pc"], str(pc.port), str(CHURN_SECONDS),
                                                      str(CHURN_CLIENTS)],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for h in hosts]
            outs = [f.communicate(timeout=CHURN_SECONDS + 60)[0] for f in floods]
            counts = [re.search(r"handshakes=(\d+) failed=(\d+)", o) for o in outs]
            check(all(counts), f"every stranger reports how it fared ({[o[-200:] for o in outs if 'handshakes=' not in o]})")
            made.append(sum(int(c.group(1)) for c in counts if c))
            pc_ui.request({"type": "cancel_pairing"})
            time.sleep(6)  # the last connections have closed
            rss.append(rss_kib(pc.proc))
        grown = [(b - a) / 1024 for a, b in zip(rss, rss[1:])]
        print(f"figure: {made[0]} and {made[1]} handshakes in two rounds of {CHURN_SECONDS} s; the PC's memory went from "
              f"{rss[0] / 1024:.0f} MiB to {rss[1] / 1024:.0f} MiB after the first (+{grown[0]:.1f}) and "
              f"{rss[2] / 1024:.0f} MiB after the second (+{grown[1]:.1f})", flush=True)
        check(min(made) > 1000, f"the strangers made many handshakes in each round ({made})")
        check(grown[1] <= CHURN_ROUND_SLACK_MIB,
              f"the second round adds nothing to what the first left (+{grown[1]:.1f} MiB, at most {CHURN_ROUND_SLACK_MIB})")
        check(pc.proc.poll() is None, "the PC still runs")
    finally:
        for f in floods:
            cv.end_process(f)
        end_run(pc, (pc,), clients)
        lan.close()
    return None


def main():
    base = tempfile.mkdtemp(prefix=f"cv-stranger-{MODE}-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    try:
        modes = {"idle": idle, "lockout": lockout, "volume": volume, "push": push, "crowd": crowd, "vanish": vanish,
                 "shared": shared, "burst": burst, "churn": churn}
        if modes[MODE](base, runtime) == 77:
            return 77
        cv.report_crashes(base)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return cv.summary()


if __name__ == "__main__":
    if MODE in ("idle", "lockout"):  # the others make a LAN of their own
        cv.isolate_network(AGENT, FLOOD, MODE, timeout=400)
    sys.exit(main())
