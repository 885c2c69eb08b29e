#!/usr/bin/env python3
"""No host on the LAN can steer discovery, as a user meets it: a paired PC and laptop, a host that
forges `_corvane._udp` responses from many addresses it owns, and a new device, each a network
namespace of its own on one bridge, real agents on the PC, the laptop and the new device.

Mode `responders`:
  - the forger announces both partners' ids every 0.1 s from 5 and then 20 addresses of its
    own, each pointing where nothing answers: both agents, restarted at new addresses (so only
    discovery can find the partner), are connected within 10 s in each run, and neither stores
    anything forged;
  - the forger answers every query at once, before the partner's own responder can: after a
    restart at new addresses the pair is connected within 3 s of the later of the two agents'
    first announcements.
Mode `flood`:
  - the forger sends services whose device ids change with every datagram, as fast as it can,
    from one address: a new device started meanwhile is listed on the PC within 20 s, and the
    paired laptop stays listed and connected all the while (the PC agent's processor and memory
    use are printed);
  - during the session the forger announces the laptop's id with another protocol version at
    127.0.0.1, 0.0.0.0, a multicast and a broadcast address and the PC's own address: the PC's
    row of the laptop and `version_mismatch` stay as the session shows them, and when the
    laptop goes away nothing is sent to those places while the PC dials.
Needs root and `ip netns`; otherwise it skips (exit 77).

usage: steering_e2e.py PATH/TO/corvane-agent PATH/TO/cv-pair-roots responders|flood
"""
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
from corvane_test import check, wait_for  # noqa: E402
from forged_e2e import Machine, timed  # noqa: E402  (reads the same two program paths)

PAIR = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
MODE = sys.argv[3] if len(sys.argv) > 3 else ""
NOWHERE_PORT = 47999
EXTRA = []  # machines started by a mode, ended with the pair


def own_addresses(lan, count, first=100):
    """`count` more addresses of the forging host on the LAN, as a host that owns them."""
    addrs = [f"10.{lan.net}.0.{first + i}" for i in range(count)]
    for a in addrs:
        lan.ip("forger", "addr", "add", a + "/32", "dev", lan.dev["forger"])
    return addrs


def both_ids(machines, responders, lan):
    """Every responder announces both ids, under the real instance names and names of its own,
    pointing at an address of the LAN where nothing is (one per responder)."""
    packets = []
    for k, r in enumerate(responders):
        nowhere = f"10.{lan.net}.0.{200 + k % 50}"
        for m in machines:
            own = forge.instance_of(m.name, m.id)
            packets += [(r, forge.device(own, m.id, m.name, NOWHERE_PORT, nowhere, host=f"f{k}.local")),
                        (r, forge.device(f"Forged-{k}-{m.name}", m.id, m.name, NOWHERE_PORT, nowhere))]
    return packets


class FirstAnnouncement:
    """Notes, on the forging host, when each of `addrs` first sends an mDNS response."""

    SCRIPT = r"""
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("224.0.0.251", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("224.0.0.251") + socket.inet_aton(sys.argv[1]))
want = set(sys.argv[2:])
while want:
    data, (src, _) = s.recvfrom(9000)
    if src in want and len(data) >= 4 and data[2] & 0x80 and struct.unpack(">H", data[6:8])[0] > 0:
        print(src, time.monotonic(), flush=True)
        want.discard(src)
"""

    def __init__(self, lan, addrs):
        self.proc = subprocess.Popen(lan.wrap("forger") + [sys.executable, "-c", self.SCRIPT, lan.addr["forger"]] + addrs,
                                     stdout=subprocess.PIPE, text=True)

    def times(self, limit=15):
        out = {}
        end = time.monotonic() + limit
        while self.proc.poll() is None and time.monotonic() < end:
            time.sleep(0.1)
        if self.proc.poll() is None:
            self.proc.kill()
        for line in self.proc.communicate()[0].splitlines():
            src, t = line.split()
            out[src] = float(t)
        return out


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


def restart_at_new_addresses(lan, machines, run):
    for m in machines:
        m.stop()
    for i, m in enumerate(machines):
        lan.move(m.side, f"10.{lan.net}.0.{20 + 2 * run + i}")
    for m in machines:
        m.start()


def responders(base, runtime, lan, senders, pc, laptop):
    machines = [pc, laptop]
    forger_addrs = [lan.addr["forger"]] + own_addresses(lan, 19)
    run = 0
    for count, runs in ((5, 2), (20, 2)):
        for _ in range(runs):
            sender = forge.Sender(lan.wrap("forger"), lan.addr["forger"], both_ids(machines, forger_addrs[:count], lan), 0.1)
            senders.append(sender)
            time.sleep(1)  # the forged announcements are on the LAN before the agents start
            restart_at_new_addresses(lan, machines, run)
            t = timed(lambda: pc.connected() and laptop.connected(), 10.0, 0.1)
            check(t is not None, f"{count} forging addresses, run {run + 1}: both agents, restarted at new addresses, "
                                 f"are connected within 10 s ({t} s)")
            real = {m.name: (m.address(), m.port) for m in machines}
            check(wait_for(lambda: pc.stored() == real["Laptop"] and laptop.stored() == real["PC"], 10),
                  f"{count} forging addresses, run {run + 1}: both store their partner's new address, nothing forged "
                  f"({pc.stored()}, {laptop.stored()})")
            sender.stop()
            run += 1

    # A forger that answers every query at once, before the partner's own responder can.
    for k in range(2):
        sender = forge.Sender(lan.wrap("forger"), lan.addr["forger"], both_ids(machines, forger_addrs[:5], lan), 0,
                              answer=True)
        senders.append(sender)
        for m in machines:
            m.stop()
        for i, m in enumerate(machines):
            lan.move(m.side, f"10.{lan.net}.0.{60 + 2 * k + i}")
        first = FirstAnnouncement(lan, [m.address() for m in machines])
        time.sleep(0.5)
        for m in machines:
            m.start()
        check(wait_for(lambda: pc.connected() and laptop.connected(), 20), f"answering forger, run {k + 1}: connected")
        up = time.monotonic()
        heard = first.times()
        if check(len(heard) == 2, f"answering forger, run {k + 1}: both agents' first announcements are seen ({heard})"):
            after = up - max(heard.values())
            # The UI is asked every 0.1 s: the pair is up at least that little earlier.
            check(after <= 3.0, f"answering forger, run {k + 1}: connected {after:.1f} s after the later first "
                                f"announcement (at most 3 s)")
        sender.stop()


def listener(lan, side, addr, port):
    """A UDP socket on `side` at `addr`:`port` that counts what arrives, in a process of its own."""
    script = (r"import socket,sys;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
              r"s.bind((sys.argv[1],int(sys.argv[2])));n=0" "\n"
              r"while True:" "\n"
              r"  s.recvfrom(9000);n+=1;print(n,flush=True)")
    return subprocess.Popen(lan.wrap(side) + [sys.executable, "-c", script, addr, str(port)],
                            stdout=subprocess.PIPE, text=True)


def flood(base, runtime, lan, senders, pc, laptop):
    check(wait_for(lambda: pc.found(laptop.id) is not None, 30), "the PC lists the paired laptop before the flood")
    time.sleep(2)
    cpu0, rss0 = pc.usage()
    t0 = time.monotonic()
    rot = forge.RotatingFlood(lan.wrap("forger"), lan.addr["forger"], 8)
    senders.append(rot)
    time.sleep(2)
    newcomer = Machine(base, runtime, lan, "new", "Neu", False)
    EXTRA.append(newcomer)
    newcomer.start()
    check(wait_for(lambda: newcomer.state().get("device", {}).get("id"), 30), "the new device's agent runs")
    newcomer.id = newcomer.state().get("device", {}).get("id")
    listed_all, connected_all, samples, took = True, True, 0, None
    start = time.monotonic()
    while time.monotonic() - start < 20:
        state = pc.state()
        found = {d.get("id") for d in state.get("discovered", [])}
        samples += 1
        listed_all = listed_all and laptop.id in found
        connected_all = connected_all and state.get("connection", {}).get("state") == "connected"
        if took is None and newcomer.id in found:
            took = round(time.monotonic() - start, 1)
        if took is not None and time.monotonic() - start > 5:
            break
        time.sleep(0.2)
    check(took is not None, f"under a rotating-id flood the new device is listed on the PC within 20 s ({took} s)")
    check(listed_all, f"the paired laptop stays listed on the PC throughout ({samples} samples)")
    check(connected_all, "and the PC stays connected to it throughout")
    listed = pc.state().get("discovered", [])
    print(f"the PC lists {len(listed)} devices, {sum(1 for d in listed if d.get('name', '').startswith('Rot '))} "
          f"of them made up", flush=True)
    cpu1, rss1 = pc.usage()
    share = (cpu1 - cpu0) / (time.monotonic() - t0)
    print(f"PC agent under the rotating-id flood: {share * 100:.0f} % of one core, memory {rss0} -> {rss1} KiB",
          flush=True)
    check(rss1 - rss0 < 32 * 1024, f"the PC agent's memory stays flat under the flood ({rss0} -> {rss1} KiB)")
    rot.stop()
    newcomer.stop()

    # A forged version and forged places while the session runs.
    row = pc.found(laptop.id) or {}
    real_row = (row.get("address"), row.get("version"))
    check(real_row == (f"{laptop.address()}:{laptop.port}", pc.state().get("connection", {}).get("peer_version")),
          f"the PC's row of the laptop shows the session's address and version ({real_row})")
    bait = 47777
    trap = listener(lan, "pc", "0.0.0.0", bait)  # whatever the PC sends to itself
    # This machine's own places come last, so that they are the newest of what is announced.
    places = ["0.0.0.0", "224.0.0.251", "255.255.255.255", f"10.{lan.net}.0.255", pc.address(), "127.0.0.1"]
    own = forge.instance_of("Laptop", laptop.id)
    packets = [forge.device(f"{own}" if i == 0 else f"Forged-{i}", laptop.id, "Laptop", bait, a, ver="9.9.9-forged",
                            proto=2 << 16, host=f"h{i}.local") for i, a in enumerate(places)]
    marker = str(uuid.uuid4())  # a device of the forger's own, sent last: once it is listed, the rest was heard
    packets.append(forge.device("Marker", marker, "Marker", bait, lan.addr["forger"]))
    # From another address of the forger: the flood's services still fill its first one's share.
    other = own_addresses(lan, 1, first=150)[0]
    sender = forge.Sender(lan.wrap("forger"), lan.addr["forger"], [(other, p) for p in packets], 0.2)
    senders.append(sender)
    check(wait_for(lambda: pc.found(marker) is not None, 15), "the PC hears the forger's announcements")
    time.sleep(1)
    st = pc.state()
    row = pc.found(laptop.id) or {}
    check((row.get("address"), row.get("version")) == real_row,
          f"under forged announcements of another version the PC's row of the laptop is unchanged ({row})")
    check(st.get("connection", {}).get("version_mismatch") is False,
          f"and version_mismatch stays false ({st.get('connection', {}).get('version_mismatch')})")
    # The laptop goes away: the PC dials, and nothing reaches the forged places.
    laptop.stop()
    check(wait_for(lambda: not pc.connected(), 30), "with the laptop gone the PC's session ends")
    time.sleep(6)
    laptop.start()
    check(wait_for(lambda: pc.connected() and laptop.connected(), 30), "the laptop back, the pair connects again")
    sender.stop()
    trap.kill()
    got = trap.communicate()[0].split()
    check(not got, f"no datagram of the PC reached its own loopback or LAN address ({len(got)})")


def main():
    if len(sys.argv) != 4 or MODE not in ("responders", "flood"):
        print(__doc__)
        return 2
    if cv.without_netns():
        return cv.SKIP
    base, runtime = cv.run_folder("cv-steer-e2e-")
    lan = cv.BridgeLan(["pc", "laptop", "forger", "new"], prefix="cvs")
    machines, senders = [], []
    try:
        lan.up()
        pair = start_pair(base, runtime, lan)
        if pair:
            machines = list(pair)
            (responders if MODE == "responders" else flood)(base, runtime, lan, senders, *pair)
            for m in machines:
                m.stop()
            for m in machines:
                text = m.peers_toml()
                check(str(NOWHERE_PORT) not in text and "9.9.9" not in text and "127.0.0.1" not in text,
                      f"nothing of a forged announcement is in {m.name}'s peers.toml")
        cv.report_crashes(base)
    except (RuntimeError, OSError, socket.error) as e:
        check(False, f"set-up: {e}")
    finally:
        for s in senders:
            s.stop()
        cv.end_agents(machines + EXTRA, base)
        lan.close()
    return cv.summary()


if __name__ == "__main__":
    sys.exit(main())
