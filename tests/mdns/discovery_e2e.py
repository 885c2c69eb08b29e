#!/usr/bin/env python3
"""LAN discovery between two real agents, each in a network namespace of its own, joined by a
veth pair and nothing else, as a user meets it:
  - each lists the other as a found device within seconds, with its name and address;
  - the laptop pairs by picking the found PC (`pair_with` by `device_id`, no address typed) and
    a session follows;
  - the PC moves to another address: the laptop finds it there and reconnects by itself, with
    no manual host;
  - outside a session the paired PC shows online while it announces itself, and the laptop
    shows the PC's public network and, while a VPN on the PC captures the route to the laptop,
    that VPN by name; both as the PC announces them;
  - the PC's agent stops: the laptop shows it offline and no longer lists it; an announcement
    of the PC that expires without a goodbye does the same once its life has run out.
Needs root and `ip netns`; otherwise it skips (exit 77).

usage: discovery_e2e.py PATH/TO/corvane-agent
"""
import os
import re
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, wait_for  # noqa: E402

AGENT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
PUBLIC = "Hotel-WLAN"


class Machine(cv.Agent):
    def __init__(self, base, runtime, lan, side, name, **env):
        super().__init__(AGENT, os.path.join(base, side), runtime, f"disc-{side}-{os.getpid()}",
                         COMPUTERNAME=name, HOSTNAME=name, **env)
        self.name, self.side, self.lan = name, side, lan
        self.wrap = lan.wrap(side)
        self.id = None

    def start(self):
        return super().start(stderr=subprocess.DEVNULL)

    def stop(self):
        subprocess.run([AGENT, "stop"], env=self.env, capture_output=True, timeout=60)
        return cv.exit_code(self.proc, 30)

    def found(self, other):
        """The state's entry for `other` among the found devices, or None."""
        return next((d for d in self.state().get("discovered", []) if d.get("id") == other.id), None)

    def peer(self, other):
        return next((p for p in self.state().get("peers", []) if p.get("id") == other.id), None)

    def warning(self, code):
        return next((w["message"] for w in self.state().get("warnings", []) if w.get("code") == code), None)

    def address(self):
        return f"{self.lan.addr[self.side]}:{self.port}"


def dns_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def announcement(instance, host, port, txt, addr, ttl):
    """One mDNS response announcing a `_corvane._udp` service with records of `ttl` seconds:
    PTR, SRV, TXT and A, as a responder that then goes silent (no goodbye) sends it."""
    service = "_corvane._udp.local"
    full = f"{instance}.{service}"

    def rr(name, rtype, flush, data):
        klass = 0x8001 if flush else 1
        return dns_name(name) + struct.pack(">HHIH", rtype, klass, ttl, len(data)) + data

    txt_data = b"".join(bytes([len(e.encode())]) + e.encode() for e in txt)
    records = [rr(service, 12, False, dns_name(full)),
               rr(full, 33, True, struct.pack(">HHH", 0, 0, port) + dns_name(host)),
               rr(full, 16, True, txt_data),
               rr(host, 1, True, socket.inet_aton(addr))]
    return struct.pack(">HHHHHH", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)


def send_multicast(lan, side, packet):
    """Sends `packet` to the mDNS group from that machine's address."""
    code = ("import socket,sys; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
            "s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_IF,socket.inet_aton(sys.argv[1])); "
            "s.sendto(bytes.fromhex(sys.argv[2]),('224.0.0.251',5353))")
    subprocess.run(lan.wrap(side) + [sys.executable, "-c", code, lan.addr[side], packet.hex()], check=True, timeout=15)


def timed(pred, limit):
    """Seconds until `pred` held, or None."""
    start = time.monotonic()
    return round(time.monotonic() - start, 1) if wait_for(pred, limit, 0.1) else None


def main():
    if not AGENT:
        print(__doc__)
        return 2
    if cv.without_netns():
        return cv.SKIP
    base, runtime = cv.run_folder("cv-discovery-e2e-")
    lan = cv.VethLan("cvd")
    machines = []
    try:
        lan.up()
        # The PC's network counts as Public on its stand-in; it says so in its announcement.
        pc = Machine(base, runtime, lan, "a", "PC", CORVANE_SIM_PUBLIC_NETWORKS=PUBLIC)
        laptop = Machine(base, runtime, lan, "b", "Laptop")
        machines = [pc, laptop]
        for m in machines:
            m.start()
        for m in machines:
            check(wait_for(lambda: m.state().get("device", {}).get("id"), 30), f"{m.name} answers on its UI pipe")
            m.id = m.state()["device"]["id"]

        # ---- each finds the other ----
        for m, other in ((pc, laptop), (laptop, pc)):
            took = timed(lambda: m.found(other) is not None, 10)
            entry = m.found(other) or {}
            check(took is not None, f"{m.name} lists {other.name} as a found device within seconds ({took} s)")
            check(entry.get("name") == other.name and entry.get("address") == other.address()
                  and entry.get("paired") is False,
                  f"{m.name} shows {other.name}'s name and address, not paired ({entry})")

        # ---- pairing by picking the found device ----
        shown = pc.request({"type": "start_pairing"})
        code = ((shown or {}).get("data") or {}).get("code")
        check(bool(code), f"the PC shows a pairing code ({shown})")
        started = laptop.request({"type": "pair_with", "device_id": pc.id, "address": None, "code": code})
        check((started or {}).get("data") == {"started": True}, f"pair_with by device id starts ({started})")
        for m, other in ((pc, laptop), (laptop, pc)):
            check(wait_for(lambda: m.peer(other) is not None, 20), f"{m.name} has {other.name} as its partner")
        for m in machines:
            check(wait_for(m.connected, 30), f"{m.name}: a session follows the pairing")
        check(laptop.found(pc).get("paired") is True, "the found PC now shows as paired")
        check((laptop.peer(pc) or {}).get("last_ip") == lan.addr["a"],
              f"the laptop keeps the PC's address ({laptop.peer(pc)})")

        # ---- the PC moves ----
        old = lan.addr["a"]
        new = f"10.{lan.net}.0.11"
        lan.move("a", new)
        took = timed(lambda: (laptop.found(pc) or {}).get("address") == pc.address(), 15)
        check(took is not None, f"the laptop finds the PC at its new address {new} ({took} s; {laptop.found(pc)})")
        check(wait_for(lambda: laptop.connected() and pc.connected(), 40),
              f"the laptop reconnects by itself ({laptop.state().get('connection', {}).get('state')})")
        check((laptop.peer(pc) or {}).get("last_ip") == new, f"the laptop keeps the new address ({laptop.peer(pc)})")
        ups = re.findall(r"session up.*", laptop.log())
        check(ups and f"addr={new}:" in ups[-1], f"the new session runs to {new}, not {old} ({ups[-1:]})")
        manual = laptop.request({"type": "get_config"})
        check(not (((manual or {}).get("data") or {}).get("network") or {}).get("manual_hosts"),
              "the laptop has no manual host")

        # ---- outside a session: online and the PC's network, from its announcement ----
        paused = laptop.request({"type": "set_paused", "paused": True})
        check((paused or {}).get("ok") is True, f"the laptop pauses ({paused})")
        check(wait_for(lambda: not laptop.connected() and not pc.connected(), 15), "the session ends")
        check((laptop.peer(pc) or {}).get("online") is True,
              f"without a session the announced PC shows online ({laptop.peer(pc)})")
        want = (f"Auf „PC“ ist das Netzwerk als „Öffentlich“ eingestuft, deshalb ist das Gerät nicht erreichbar. "
                f"Öffne Corvane dort und markiere das Netzwerk als privat.")
        check(wait_for(lambda: laptop.warning("peer_network_public") == want, 15),
              f"the laptop warns of the PC's public network ({laptop.warning('peer_network_public')})")

        # A VPN on the PC takes the route to the laptop: the PC finds it and announces it.
        vpn = f"cvwg{os.getpid() % 10000}"
        # (A veth pair of its own stands in for the tunnel: every kernel has that device type.)
        lan.ip("a", "link", "add", vpn, "type", "veth", "peer", "name", vpn + "p")
        lan.ip("a", "addr", "add", "10.99.0.1/32", "dev", vpn)
        lan.ip("a", "link", "set", vpn + "p", "up")
        lan.ip("a", "link", "set", vpn, "up")
        lan.ip("a", "route", "add", lan.addr["b"] + "/32", "dev", vpn, "src", "10.99.0.1")
        want = (f"Auf „PC“ leitet das VPN „{vpn}“ das lokale Netz um, deshalb ist das Gerät nicht erreichbar, obwohl "
                f"es gefunden wird. Trenne dort das VPN oder nimm das lokale Netz aus seinen Routen heraus "
                f"(bei WireGuard: AllowedIPs).")
        check(wait_for(lambda: laptop.warning("peer_vpn_route") == want, 30),
              f"the laptop names the PC's VPN ({laptop.warning('peer_vpn_route')})")
        check(pc.warning("vpn_route") is not None, "the PC shows its own VPN warning")
        lan.ip("a", "link", "del", vpn)
        check(wait_for(lambda: laptop.warning("peer_vpn_route") is None, 30),
              "the laptop's VPN warning goes once the PC's route is direct again")
        check(laptop.warning("peer_network_public") is not None, "the public-network warning stays")

        # ---- the PC's agent stops: its goodbye takes it off the laptop's list ----
        check(pc.stop() == 0, "the PC's agent stops")
        took = timed(lambda: (laptop.peer(pc) or {}).get("online") is False and laptop.found(pc) is None, 10)
        check(took is not None, f"the laptop shows the PC offline and no longer lists it ({took} s)")
        check(wait_for(lambda: laptop.warning("peer_network_public") is None, 5),
              "the PC's public-network warning goes with its announcement")

        # ---- an announcement that expires: the PC's machine announces once more, with records
        # of a short life, and then falls silent without a goodbye ----
        ttl = 3
        packet = announcement(f"PC-{pc.id.replace('-', '')[:8]}", f"PC-{pc.id.replace('-', '')[:8]}.local",
                              pc.port, [f"id={pc.id}", "name=PC", "ver=0", "proto=65536"], lan.addr["a"], ttl)
        send_multicast(lan, "a", packet)
        check(wait_for(lambda: (laptop.peer(pc) or {}).get("online") is True, 5),
              f"the announced PC shows online again ({laptop.peer(pc)})")
        shown = time.monotonic()
        check(wait_for(lambda: (laptop.peer(pc) or {}).get("online") is False, ttl + 5),
              f"the PC shows offline once its announcement has expired ({laptop.peer(pc)})")
        gone = time.monotonic() - shown
        check(gone >= ttl - 1.5, f"not before the announcement's life has run out ({gone:.1f} s of {ttl} s)")
        check(laptop.found(pc) is None, "and the laptop no longer lists it")
    except RuntimeError as e:
        check(False, f"set-up: {e}")
    finally:
        cv.end_agents(machines, base)
        lan.close()
    return cv.summary()


if __name__ == "__main__":
    sys.exit(main())
