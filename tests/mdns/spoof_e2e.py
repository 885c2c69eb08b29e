#!/usr/bin/env python3
"""Forged places that freshness and slowness cannot turn into a hold on the pair, as a user meets
them: a paired PC and laptop, a forging host that sends mDNS responses from addresses it does not
own (a raw socket), and a host that owns the forged places, each a network namespace of its own
on one bridge, real agents on the PC and the laptop.

Mode `fresh`:
  - 150 spoofed sources announce both ids every 0.1 to 0.5 s, each time at a new made-up place
    of the LAN where no host is: both agents, restarted at new addresses (so only discovery can
    find the partner), are connected within 10 s in each of 3 runs;
  - 20 spoofed sources announce both ids at their own addresses, again and again, as a device
    does (so their places are confirmed like the partner's): connected within 10 s in 3 runs;
  - with the laptop away, what the PC sends toward the 150 sources' places is counted on its
    interface, once where no host is there (ARP requests) and once where a host reads
    everything and answers nothing (datagrams and bytes): within the bound of 4 dial starts a
    second (8 at once), a few Initial datagrams of 1.2 KB and three ARP requests each.
Mode `slow`:
  - the forged places are answered, 0.8 s late each way, by a real QUIC host (an agent that is
    not paired): with 150 spoofed sources, connected within 10 s in each of 3 runs; with the
    laptop away for 20 s, what the PC sends toward that host a second, counted on its
    interface, stays within the bound, and neither agent ever reports its outgoing places full.
Mode `session`:
  - during a session a forger announces the laptop's id under another name, version and
    protocol, with a public network and a VPN route: none of it shows; after the forger stops
    and the laptop shuts down, none of it shows either (the row of the laptop, its online flag,
    the partner warnings, version_mismatch); announced again while no session runs, the row
    keeps the laptop's stored name and the version shows only while that announcement lasts.
Needs root and `ip netns`; otherwise it skips (exit 77).

usage: spoof_e2e.py PATH/TO/corvane-agent PATH/TO/cv-pair-roots fresh|slow|session
"""
import json
import os
import socket
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "lib"))
sys.path.insert(0, HERE)
import corvane_test as cv  # noqa: E402
import mdns_forge as forge  # noqa: E402
import mdns_spoof as spoof  # noqa: E402
from corvane_test import check, wait_for  # noqa: E402
from forged_e2e import AGENT, Machine, timed  # noqa: E402  (reads the same two program paths)

PAIR = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
MODE = sys.argv[3] if len(sys.argv) > 3 else ""
RUNS = 3
LIMIT = 10.0        # seconds a restarted pair may take
SLOW_PORT = 47998   # where the host that answers late serves
# What the PC may send toward forged places in a window of `seconds`: at most the burst and the
# rate of dial starts toward announced places, each given up after 2 s while others wait. An
# attempt nobody answers sends its Initial and a probe or two of 1.2 KB (three ARP requests
# toward an address where no host is); one that is answered late sends its handshake as well.
STARTS_BURST, STARTS_RATE = 8, 4
SILENT_DATAGRAMS_PER_START, ANSWERED_DATAGRAMS_PER_START, ARP_PER_START = 4, 8, 3
EXTRA = []          # machines and processes started by a mode, ended with the pair


def start_limit(seconds):
    return STARTS_BURST + STARTS_RATE * seconds


class Sniffer:
    """Counts, on machine `side`'s interface, what it sends toward the addresses `watched`: IPv4
    datagrams (and their bytes on the wire) and ARP requests, per second, for `seconds`; and
    the datagrams that come back from there to it alone."""

    SCRIPT = r"""
import json, socket, struct, sys, time
dev, seconds, watched = sys.argv[1], float(sys.argv[2]), set(sys.argv[3:])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind((dev, 0))
s.settimeout(0.2)
start = time.monotonic()
n = int(seconds)
out = {"datagrams": [0] * n, "bytes": [0] * n, "arp": [0] * n, "answers": 0}
while True:
    now = time.monotonic() - start
    if now >= n:
        break
    try:
        frame, addr = s.recvfrom(65535)
    except socket.timeout:
        continue
    if len(frame) < 14:
        continue
    k = int(time.monotonic() - start)
    if k >= n:
        break
    kind = struct.unpack(">H", frame[12:14])[0]
    if addr[2] != socket.PACKET_OUTGOING:
        if kind == 0x0800 and len(frame) >= 34 and socket.inet_ntoa(frame[26:30]) in watched and frame[30] < 224:
            out["answers"] += 1
        continue
    if kind == 0x0800 and len(frame) >= 34 and socket.inet_ntoa(frame[30:34]) in watched:
        out["datagrams"][k] += 1
        out["bytes"][k] += len(frame)
    elif kind == 0x0806 and len(frame) >= 42 and struct.unpack(">H", frame[20:22])[0] == 1 \
            and socket.inet_ntoa(frame[38:42]) in watched:
        out["arp"][k] += 1
print(json.dumps(out), flush=True)
"""

    def __init__(self, lan, side, watched, seconds):
        self.proc = subprocess.Popen(lan.wrap(side) + [sys.executable, "-c", self.SCRIPT, lan.dev[side], str(seconds)]
                                     + list(watched), stdout=subprocess.PIPE, text=True)

    def result(self):
        out, _ = self.proc.communicate(timeout=120)
        return json.loads(out)


def report_traffic(what, counts, seconds, per_start):
    """Prints the per-second figures and checks them against the bound."""
    d, b, a = counts["datagrams"], counts["bytes"], counts["arp"]
    print(f"{what}: {sum(d) / seconds:.1f} datagrams/s (most {max(d)} in one second), "
          f"{sum(b) / seconds / 1024:.1f} KiB/s, {sum(a) / seconds:.1f} ARP requests/s (most {max(a)}); "
          f"{counts['answers']} datagrams came back", flush=True)
    check(sum(d) <= start_limit(seconds) * per_start,
          f"{what}: {sum(d)} datagrams in {seconds} s, at most {start_limit(seconds) * per_start}")
    check(max(d) <= (STARTS_BURST + STARTS_RATE) * per_start,
          f"{what}: at most {(STARTS_BURST + STARTS_RATE) * per_start} datagrams in one second ({max(d)})")
    check(sum(a) <= start_limit(seconds) * ARP_PER_START,
          f"{what}: {sum(a)} ARP requests in {seconds} s, at most {start_limit(seconds) * ARP_PER_START}")


def place_addrs(lan):
    """The LAN's addresses that the forged places name: nobody's, unless a mode gives them to the
    host `sink`."""
    return [f"10.{lan.net}.0.{i}" for i in range(30, 100)]


def spoofed_sources(lan, count):
    """Addresses of the LAN the forger sends from without owning them."""
    return [f"10.{lan.net}.0.{100 + i}" for i in range(count)]


def give_addresses(lan, side, addrs):
    for a in addrs:
        lan.ip(side, "addr", "add", a + "/32", "dev", lan.dev[side])


def start_pair(base, runtime, lan):
    pc = Machine(base, runtime, lan, "pc", "PC", True)
    laptop = Machine(base, runtime, lan, "laptop", "Laptop", False)
    if not cv.pair_roots(PAIR, pc, laptop):
        return None
    for m, other in ((pc, laptop), (laptop, pc)):
        cv.store_partner_address(m, other.address(), other.port)
    for m in (pc, laptop):
        m.start()
    for m in (pc, laptop):
        check(wait_for(lambda: m.state().get("device", {}).get("id"), 30), f"{m.name} answers on its UI pipe")
        m.id = m.state()["device"]["id"]
    check(wait_for(lambda: pc.connected() and laptop.connected(), 60), "the paired agents connect")
    return pc, laptop


def restarts(lan, machines, what, first_run):
    """Both agents stop, come back at new addresses and start again, RUNS times: each time they
    must be connected within LIMIT s. Returns the times."""
    pc, laptop = machines
    took = []
    for run in range(RUNS):
        for m in machines:
            m.stop()
        for i, m in enumerate(machines):
            lan.move(m.side, f"10.{lan.net}.0.{10 + 2 * (first_run + run) + i}")
        for m in machines:
            m.start()
        t = timed(lambda: pc.connected() and laptop.connected(), LIMIT, 0.1)
        took.append(t)
        check(t is not None, f"{what}, run {run + 1}: both agents, restarted at new addresses, are connected "
                             f"within {LIMIT:.0f} s ({t} s)")
        real = {m.name: (m.address(), m.port) for m in machines}
        check(wait_for(lambda: pc.stored() == real["Laptop"] and laptop.stored() == real["PC"], 10),
              f"{what}, run {run + 1}: both store their partner's new address, nothing forged "
              f"({pc.stored()}, {laptop.stored()})")
    print(f"{what}: reconnect times {took}", flush=True)
    return took


def laptop_away_traffic(lan, pc, laptop, watched, what, per_start=SILENT_DATAGRAMS_PER_START, seconds=10):
    """With the laptop gone, what the PC sends toward `watched` for `seconds`."""
    laptop.stop()
    check(wait_for(lambda: not pc.connected(), 30), f"{what}: with the laptop gone the PC's session ends")
    time.sleep(1)
    sniffer = Sniffer(lan, "pc", watched, seconds)
    counts = sniffer.result()
    report_traffic(what, counts, seconds, per_start)
    laptop.start()
    t = timed(lambda: pc.connected() and laptop.connected(), LIMIT, 0.1)
    check(t is not None, f"{what}: the laptop back, the pair connects within {LIMIT:.0f} s ({t} s)")
    return counts


def fresh(base, runtime, lan, senders, pc, laptop):
    machines = [pc, laptop]
    ids = [[pc.id, "PC"], [laptop.id, "Laptop"]]
    places = place_addrs(lan)
    flood = spoof.Spoofer(lan.wrap("forger"), spoofed_sources(lan, 150), ids, places, "fresh")
    senders.append(flood)
    time.sleep(1)  # the forged announcements are on the LAN before the agents start
    restarts(lan, machines, "150 spoofed sources with fresh places", 0)
    check(flood.running(), f"the spoofing forger ran throughout ({flood.proc.stderr.read() if not flood.running() else ''})")

    # With the laptop away, what the PC sends toward the made-up places: where no host is, the
    # dials cost ARP requests; where a host reads silently, datagrams.
    laptop_away_traffic(lan, pc, laptop, places, "toward places where no host is")
    cv._ip("netns", "exec", lan.ns["sink"], "sysctl", "-q", "-w", "net.ipv4.icmp_msgs_per_sec=0",
           "net.ipv4.icmp_msgs_burst=0")  # it reads and never answers, not even with an ICMP error
    give_addresses(lan, "sink", places)
    laptop_away_traffic(lan, pc, laptop, places, "toward a host that reads silently")
    flood.stop()

    # Sources that name their own addresses, again and again, as the partner does.
    own = spoof.Spoofer(lan.wrap("forger"), spoofed_sources(lan, 20), ids, [], "own")
    senders.append(own)
    time.sleep(1)
    restarts(lan, machines, "20 spoofed sources naming their own addresses", RUNS)
    own.stop()


class LateRelay:
    """A host that answers 0.8 s late each way: on `side` it receives at every address of
    `addrs`, port `port`, and hands each datagram 0.8 s later to the QUIC server at
    127.0.0.1:`server_port` (one socket per client, from a loopback address of each place's
    own), whose answers go back 0.8 s later from the place the client dialled."""

    SCRIPT = r"""
import heapq, select, socket, sys, time
addrs, port, server, delay = sys.argv[4:], int(sys.argv[1]), ("127.0.0.1", int(sys.argv[2])), float(sys.argv[3])
places = {}
for i, a in enumerate(addrs):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a, port))
    s.setblocking(False)
    places[s] = i
flows = {}   # (place socket, client) -> upstream socket
back = {}    # upstream socket -> (place socket, client)
due = []     # (time, n, socket, data, to)
n = 0
while True:
    wait = max(0.0, due[0][0] - time.monotonic()) if due else 1.0
    ready, _, _ = select.select(list(places) + list(back), [], [], wait)
    now = time.monotonic()
    for s in ready:
        try:
            data, frm = s.recvfrom(65535)
        except OSError:
            continue
        if s in places:
            up = flows.get((s, frm))
            if up is None:
                up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                up.bind((f"127.0.{1 + places[s] // 250}.{2 + places[s] % 250}", 0))
                up.setblocking(False)
                flows[(s, frm)], back[up] = up, (s, frm)
            n += 1
            heapq.heappush(due, (now + delay, n, up, data, server))
        else:
            place, client = back[s]
            n += 1
            heapq.heappush(due, (now + delay, n, place, data, client))
    while due and due[0][0] <= time.monotonic():
        _, _, s, data, to = heapq.heappop(due)
        try:
            s.sendto(data, to)
        except OSError:
            pass
"""

    def __init__(self, lan, side, addrs, port, server_port, delay=0.8):
        self.proc = subprocess.Popen(lan.wrap(side) + [sys.executable, "-c", self.SCRIPT, str(port), str(server_port),
                                                       str(delay)] + list(addrs),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def running(self):
        return self.proc.poll() is None


def slow(base, runtime, lan, senders, pc, laptop):
    machines = [pc, laptop]
    ids = [[pc.id, "PC"], [laptop.id, "Laptop"]]
    places = place_addrs(lan)
    give_addresses(lan, "sink", places)
    # A real QUIC host answers there, 0.8 s late each way: an agent that is not paired with
    # either, behind a relay that holds every datagram that long.
    host = cv.DesktopMachine(AGENT, base, "Elsewhere", True, cv.free_udp_port(), runtime, "spoof")
    host.wrap = lan.wrap("sink")
    host.start(stderr=open(os.devnull, "w"))
    EXTRA.append(host)
    check(wait_for(lambda: host.state().get("device", {}).get("id"), 30), "the host that answers late runs")
    relay = LateRelay(lan, "sink", places, SLOW_PORT, host.port)
    senders.append(relay)
    late = spoof.Spoofer(lan.wrap("forger"), spoofed_sources(lan, 150), ids, places, "fresh", port=SLOW_PORT)
    senders.append(late)
    time.sleep(1)
    restarts(lan, machines, "150 spoofed sources with places answered 0.8 s late", 0)
    counts = laptop_away_traffic(lan, pc, laptop, places, "toward a host that answers 0.8 s late",
                                 ANSWERED_DATAGRAMS_PER_START, seconds=20)
    check(counts["answers"] > 0, f"that host answered ({counts['answers']} datagrams)")
    check(relay.running(), f"the late host's relay ran throughout ({relay.proc.stderr.read() if not relay.running() else ''})")
    late.stop()
    for m in machines:
        full = [line for line in m.log().splitlines() if "endpoint full" in line]
        check(not full, f"{m.name} never found its places for outgoing connections full ({full[:2]})")


def session(base, runtime, lan, senders, pc, laptop):
    forger = lan.addr["forger"]
    marker = str(uuid.uuid4())  # a device of the forger's own, sent last: once it is listed, the rest was heard
    own = forge.instance_of("Laptop", laptop.id)
    txt = [f"id={laptop.id}", "name=Laptop (forged)", "ver=9.9.9-forged", f"proto={2 << 16}", "net=public",
           "route=vpn", "vpn=ForgedVPN"]
    packets = [forge.announcement(own, "forged-own.local", 47999, txt, forger),
               forge.announcement("Laptop-forged", "forged.local", 47999, txt, forger),
               forge.device("Marker", marker, "Marker", 47999, forger)]
    sender = forge.Sender(lan.wrap("forger"), forger, packets, 0.2)
    senders.append(sender)
    check(wait_for(lambda: pc.found(marker) is not None, 15), "the PC hears the forger's announcements")
    time.sleep(2)

    def facts(what, stored_name="Laptop"):
        st = pc.state()
        row = pc.found(laptop.id)
        peer = next((p for p in st.get("peers", []) if p.get("id") == laptop.id), {})
        warnings = {w.get("code") for w in st.get("warnings", [])}
        shown = json.dumps([row, peer.get("online"), sorted(warnings & {"peer_network_public", "peer_vpn_route"}),
                            st.get("connection", {}).get("version_mismatch")], ensure_ascii=False)
        forged = ("forged" in shown or "9.9.9" in shown or forger + ":" in shown
                  or "peer_network_public" in warnings or "peer_vpn_route" in warnings
                  or st.get("connection", {}).get("version_mismatch") is True)
        named = row is None or row.get("name") == stored_name
        return forged, named, peer.get("online"), shown

    forged, named, online, shown = facts("session")
    check(not forged and named and online is True, f"during the session nothing forged shows ({shown})")
    sender.stop()
    time.sleep(0.5)
    # The user ends the laptop's agent: it says goodbye, over the session and on the LAN.
    subprocess.run(laptop.wrap + [AGENT, "stop"], env=laptop.env, capture_output=True, timeout=60)
    check(cv.exit_code(laptop.proc, 30) == 0, "the laptop's agent shuts down")
    check(wait_for(lambda: not pc.connected(), 15), "the PC's session ends")
    seen = []
    ended = time.monotonic()
    while time.monotonic() < ended + 10:
        seen.append((time.monotonic() - ended, facts("after")))
        time.sleep(0.5)
    bad = [f for t, f in seen if f[0] or not f[1]]
    check(not bad, f"for 10 s after the session nothing forged shows ({bad[0][3] if bad else seen[-1][1][3]})")
    # The laptop's own goodbye takes a moment (a live responder could still answer for it).
    online = [f for t, f in seen if t >= 3 and f[2] is not False]
    check(not online, f"from 3 s after the session the laptop shows offline ({online[0][3] if online else ''})")

    # Announced again while no session runs: a place to dial and the facts of an absent partner,
    # but never its name; the version shows while that announcement lasts.
    again = forge.Sender(lan.wrap("forger"), forger, packets, 0.2)
    senders.append(again)
    check(wait_for(lambda: (pc.found(laptop.id) or {}).get("version") == "9.9.9-forged", 15),
          f"announced with no session running, the forged version shows ({pc.found(laptop.id)})")
    row = pc.found(laptop.id) or {}
    check(row.get("name") == "Laptop", f"the paired row keeps the stored name ({row})")
    check(wait_for(lambda: pc.state().get("connection", {}).get("version_mismatch") is True, 5),
          "and the other protocol it names shows as a version mismatch")
    again.stop()
    bye = forge.Sender(lan.wrap("forger"), forger, [forge.goodbye(own, "forged-own.local"),
                                                    forge.goodbye("Laptop-forged", "forged.local")], 0)
    bye.proc.wait(timeout=15)
    check(wait_for(lambda: pc.found(laptop.id) is None, 15), "the forger's goodbyes take the row away")
    check(pc.state().get("connection", {}).get("version_mismatch") is False,
          "and with it the version mismatch: nothing of it is kept")


def main():
    if len(sys.argv) != 4 or MODE not in ("fresh", "slow", "session"):
        print(__doc__)
        return 2
    if cv.without_netns():
        return cv.SKIP
    base, runtime = cv.run_folder("cv-spoof-e2e-")
    lan = cv.BridgeLan(["pc", "laptop", "forger", "sink"], prefix="cvp")
    machines, senders = [], []
    try:
        lan.up()
        pair = start_pair(base, runtime, lan)
        if pair:
            machines = list(pair)
            {"fresh": fresh, "slow": slow, "session": session}[MODE](base, runtime, lan, senders, *pair)
            for m in machines:
                m.stop()
            forged_addrs = set(place_addrs(lan)) | set(spoofed_sources(lan, 150)) | {lan.addr["forger"]}
            for m in machines:
                text = m.peers_toml()
                check("47999" not in text and "9.9.9" not in text and "forged" not in text
                      and m.stored()[0] not in forged_addrs,
                      f"nothing of a forged announcement is in {m.name}'s peers.toml ({m.stored()})")
        cv.report_crashes(base)
    except (RuntimeError, OSError, socket.error, subprocess.SubprocessError) as e:
        check(False, f"set-up: {e}")
    finally:
        for s in senders:
            s.stop()
        cv.end_agents(machines + EXTRA, base)
        lan.close()
    return cv.summary()


if __name__ == "__main__":
    sys.exit(main())
