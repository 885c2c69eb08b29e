#!/usr/bin/env python3
"""Forged mDNS announcements on the LAN of a paired PC and laptop, as a user meets them: four
machines on one bridge (the PC, the laptop, a host that is not paired and forges `_corvane._udp`
responses, and a new device), each a network namespace of its own, real agents on the PC, the
laptop and the new device.
  - the forger announces the laptop's id at its own address, and the PC's id: neither agent
    stores the forged address, before or after both restart;
  - the forger announces both ids at its address, under the real instance names and others, and
    sends goodbyes for the real services all the while: both agents, restarted at new addresses
    (so only discovery can find the partner), are connected again within seconds, in each of
    several runs;
  - the forger floods the LAN with 1,000 made-up devices: a new device started meanwhile is
    listed on the PC within 20 s, the paired laptop stays listed, and the PC agent's memory and
    processor use stay within generous bounds;
  - nothing of a forged announcement ends up in either agent's peers.toml.
Needs root and `ip netns`; otherwise it skips (exit 77).

usage: forged_e2e.py PATH/TO/corvane-agent PATH/TO/cv-pair-roots
"""
import os
import re
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "lib"))
sys.path.insert(0, HERE)
import corvane_test as cv  # noqa: E402
import mdns_forge as forge  # noqa: E402
from corvane_test import check, wait_for  # noqa: E402

AGENT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
PAIR = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
RUNS = 3           # restarts under forged announcements and goodbyes
RECONNECT = 20.0   # seconds a restarted pair may take (4.5 s at new addresses: a first dial to the
                   # stale stored one runs out first; generous on 2 cores)
FLOOD = 1000       # made-up devices


class Machine(cv.DesktopMachine):
    def __init__(self, base, runtime, lan, side, name, pc):
        super().__init__(AGENT, base, name, pc, cv.free_udp_port(), runtime, "forge")
        self.side, self.lan = side, lan
        self.wrap = lan.wrap(side)
        self.id = None

    def start(self):
        return super().start(stderr=open(os.devnull, "w"))

    def stop(self):
        cv.end_process(self.proc, grace=30)

    def restart(self):
        self.stop()
        self.start()

    def found(self, device_id):
        return next((d for d in self.state().get("discovered", []) if d.get("id") == device_id), None)

    def peers_toml(self):
        try:
            with open(os.path.join(self.root, "config", "peers.toml")) as f:
                return f.read()
        except OSError:
            return ""

    def stored(self):
        """(last_ip, last_port) of the partner in peers.toml."""
        text = self.peers_toml()
        ip = re.search(r'^last_ip = "([^"]*)"', text, re.M)
        port = re.search(r"^last_port = (\d+)", text, re.M)
        return (ip.group(1) if ip else None, int(port.group(1)) if port else None)

    def address(self):
        return self.lan.addr[self.side]

    def usage(self):
        """(processor seconds used, resident memory in KiB) of the agent process."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        with open(f"/proc/{self.proc.pid}/status") as f:
            rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        return cpu, rss


def timed(pred, limit, step=0.1):
    start = time.monotonic()
    return round(time.monotonic() - start, 1) if wait_for(pred, limit, step) else None


def main():
    if not AGENT or not PAIR:
        print(__doc__)
        return 2
    if cv.without_netns():
        return cv.SKIP
    base, runtime = cv.run_folder("cv-forged-e2e-")
    lan = cv.BridgeLan(["pc", "laptop", "forger", "new"], prefix="cvf")
    machines, senders = [], []
    try:
        lan.up()
        pc = Machine(base, runtime, lan, "pc", "PC", True)
        laptop = Machine(base, runtime, lan, "laptop", "Laptop", False)
        machines = [pc, laptop]
        if not cv.pair_roots(PAIR, pc, laptop):
            return cv.summary()
        for m, other in ((pc, laptop), (laptop, pc)):
            cv.store_partner_address(m, other.address(), other.port)
        for m in machines:
            m.start()
        for m in machines:
            check(wait_for(lambda: m.state().get("device", {}).get("id"), 30), f"{m.name} answers on its UI pipe")
            m.id = m.state()["device"]["id"]
        check(wait_for(lambda: pc.connected() and laptop.connected(), 60), "the paired agents connect")
        real = {m.name: (m.address(), m.port) for m in machines}
        fake_addr = lan.addr["forger"]
        fake_port = 47999  # nothing answers there

        # ---- 1. a forged announcement of the partner's id is not stored ----
        # Two ports in turn: each message is news to a browser, so the forged announcement is the
        # newest one the pairing dialog shows soon after it starts, whenever the real one came.
        # A device of the forger's own, announced after them, shows that they have been heard:
        # while the session runs, the partner's row shows what the session shows.
        marker = str(uuid.uuid4())
        one = forge.Sender(lan.wrap("forger"), fake_addr,
                           [packet for port in (fake_port, fake_port - 1) for packet in
                            (forge.device(forge.instance_of("Laptop", laptop.id), laptop.id, "Laptop", port, fake_addr),
                             forge.device("Forged-pc", pc.id, "PC", port, fake_addr),
                             forge.device("Marker", marker, "Marker", port, fake_addr))], 1.0)
        senders.append(one)
        for m, other in ((pc, laptop), (laptop, pc)):
            check(wait_for(lambda: m.found(marker) is not None, 15)
                  and (m.found(other.id) or {}).get("address") == f"{other.address()}:{other.port}",
                  f"{m.name} has heard the forged announcement of {other.name}'s id and shows the session's address "
                  f"({m.found(other.id)})")
        time.sleep(2)  # what the engine would do with it, it has done by now
        for m, other in ((pc, laptop), (laptop, pc)):
            check(m.stored() == real[other.name],
                  f"{m.name}'s peers.toml keeps {other.name}'s real address {real[other.name]} ({m.stored()})")
        one.stop()
        for m in machines:
            m.restart()
        check(wait_for(lambda: pc.connected() and laptop.connected(), 60), "after a restart the pair connects again")
        for m, other in ((pc, laptop), (laptop, pc)):
            check(m.stored() == real[other.name], f"and {m.name} still keeps {other.name}'s real address ({m.stored()})")

        # ---- 2. both ids forged, with goodbyes for the real services: restarts reconnect ----
        # Each run both machines come back at addresses of new leases, so neither stored address
        # reaches the partner and only its announcement can. All the while the forger says
        # goodbye for each real service where it is now, announces the same name on a host of
        # its own just after, and announces both ids under names of its own; its port changes
        # with every message, so that each is news to a browser (and would be dialled at once).
        def forger_packets():
            packets = []
            for port in (fake_port, fake_port - 1):
                for m in machines:
                    own = forge.instance_of(m.name, m.id)
                    packets += [forge.goodbye(own, own + ".local", m.address()),
                                forge.device(own, m.id, m.name, port, fake_addr, host="forger.local"),
                                forge.device("Forged-" + m.name, m.id, m.name, port, fake_addr)]
                packets.append(forge.device("Marker", marker, "Marker", port, fake_addr))
            return packets

        took = []
        for run in range(RUNS):
            for m in machines:
                m.stop()
            for i, m in enumerate(machines):
                lan.move(m.side, f"10.{lan.net}.0.{20 + 2 * run + i}")
            stale = {m.name: m.stored() for m in machines}
            two = forge.Sender(lan.wrap("forger"), fake_addr, forger_packets(), 0.1)
            senders.append(two)
            for m in machines:
                m.start()
            t = timed(lambda: pc.connected() and laptop.connected(), RECONNECT, 0.1)
            took.append(t)
            check(t is not None, f"run {run + 1}: both agents, restarted at new addresses with stale stored ones "
                                 f"({stale}), are connected again ({t} s of {RECONNECT:.0f} s)")
            for m, other in ((pc, laptop), (laptop, pc)):
                check(wait_for(lambda: m.found(marker) is not None, 10)
                      and (m.found(other.id) or {}).get("address") == f"{other.address()}:{other.port}",
                      f"run {run + 1}: {m.name} hears the forged announcements of {other.name}'s id and shows the "
                      f"session's address ({m.found(other.id)})")
            # Each side stores where its pinned session came up, whichever dialled: the new
            # address, nothing forged.
            real = {m.name: (m.address(), m.port) for m in machines}
            check(wait_for(lambda: pc.stored() == real["Laptop"] and laptop.stored() == real["PC"], 10),
                  f"run {run + 1}: both store their partner's new address, nothing forged ({pc.stored()}, "
                  f"{laptop.stored()})")
            two.stop()
        print(f"reconnect times at new addresses under forged announcements and goodbyes: {took}", flush=True)

        # ---- 3. a flood of made-up devices ----
        check(wait_for(lambda: pc.found(laptop.id) is not None, 30), "the PC lists the paired laptop before the flood")
        time.sleep(3)
        cpu0, rss0 = pc.usage()
        t0 = time.monotonic()
        flood = [forge.device(f"Flood-{i}", str(uuid.uuid4()), f"Flood {i}", fake_port, fake_addr, ttl=4500)
                 for i in range(FLOOD)]
        three = forge.Sender(lan.wrap("forger"), fake_addr, flood, 0.5)
        senders.append(three)
        time.sleep(2)
        newcomer = Machine(base, runtime, lan, "new", "Neu", False)
        machines.append(newcomer)
        newcomer.start()
        check(wait_for(lambda: newcomer.state().get("device", {}).get("id"), 30), "the new device's agent runs")
        newcomer.id = newcomer.state().get("device", {}).get("id")
        took = timed(lambda: pc.found(newcomer.id) is not None, 20)
        check(took is not None, f"during the flood the new device is listed on the PC within 20 s ({took} s)")
        listed = pc.state().get("discovered", [])
        forged_listed = sum(1 for d in listed if d.get("name", "").startswith("Flood "))
        print(f"the PC lists {len(listed)} devices, {forged_listed} of them made up", flush=True)
        check(pc.found(laptop.id) is not None, "the paired laptop stays listed on the PC during the flood")
        check(any(p.get("id") == laptop.id and p.get("online") for p in pc.state().get("peers", [])),
              "and shows online")
        time.sleep(max(0.0, 10 - (time.monotonic() - t0)))
        cpu1, rss1 = pc.usage()
        share = (cpu1 - cpu0) / (time.monotonic() - t0)
        print(f"PC agent under the flood: {share * 100:.0f} % of one core, memory {rss0} -> {rss1} KiB", flush=True)
        check(share < 0.6, f"the PC agent's processor use stays moderate under the flood ({share * 100:.0f} % of a core)")
        check(rss1 - rss0 < 32 * 1024, f"the PC agent's memory stays flat under the flood ({rss0} -> {rss1} KiB)")
        check(pc.proc.poll() is None and laptop.proc.poll() is None, "both agents still run")
        three.stop()

        # ---- 4. nothing forged persisted ----
        for m in (pc, laptop):
            m.stop()
        for m in (pc, laptop):
            text = m.peers_toml()
            check(fake_addr not in text and "Flood" not in text and str(fake_port) not in text
                  and str(fake_port - 1) not in text,
                  f"nothing of a forged announcement is in {m.name}'s peers.toml")
            check(text.count("[[peer]]") == 1, f"{m.name} keeps its one partner")
        cv.report_crashes(base)
    except RuntimeError as e:
        check(False, f"set-up: {e}")
    finally:
        for s in senders:
            s.stop()
        cv.end_agents(machines, base)
        lan.close()
    return cv.summary()


if __name__ == "__main__":
    sys.exit(main())
