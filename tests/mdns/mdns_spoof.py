#!/usr/bin/env python3
"""A forging host that sends mDNS responses from addresses it does not own, as a raw socket can:
each source address announces `_corvane._udp` services of the given device ids, again every
0.1 to 0.5 s (a random pause each time), until it is ended.

As a module: `Spoofer(wrap, sources, ids, places, shape)` runs this file under a namespace's
`ip netns exec`; `stop()` ends it.

As a program:
  mdns_spoof.py CONFIG
    CONFIG is a JSON file: {"sources": [addresses], "ids": [[device id, name], ...],
    "places": [addresses], "port": port or null (a random port each time), "shape": "fresh"
    (every announcement names a new place drawn from "places", with a new port when "port" is
    null) or "own" (each source names its own address, as a device does), "interval": [0.1, 0.5]}.
"""
import json
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mdns_forge as forge  # noqa: E402


def response(source_index, ids, place, port):
    """One response announcing every id at `place`:`port`, under names of this source's own."""
    records = []
    for n, (device_id, name) in enumerate(ids):
        instance = f"S{source_index}-{n}"
        full, host = f"{instance}.{forge.SERVICE}", f"s{source_index}-{n}.local"
        txt = [f"id={device_id}", f"name={name}", "ver=0.0.0-forged", "proto=65536"]
        txt_data = b"".join(bytes([len(e.encode())]) + e.encode() for e in txt)
        records += [forge._rr(forge.SERVICE, 12, False, 120, forge.dns_name(full)),
                    forge._rr(full, 33, True, 120, struct.pack(">HHH", 0, 0, port) + forge.dns_name(host)),
                    forge._rr(full, 16, True, 120, txt_data),
                    forge._rr(host, 1, True, 120, socket.inet_aton(place))]
    return forge._message(records)


def ip_udp(source, payload):
    """An IPv4 datagram from `source`:5353 to the mDNS group, with the hop limit a responder uses."""
    udp = struct.pack(">HHHH", 5353, 5353, 8 + len(payload), 0) + payload  # no UDP checksum (allowed on IPv4)
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 255, 17, 0,
                         socket.inet_aton(source), socket.inet_aton("224.0.0.251"))
    return header + udp  # the kernel fills in the id and the header checksum


def run(config):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    sources, ids, places = config["sources"], config["ids"], config["places"]
    lo, hi = config.get("interval", [0.1, 0.5])
    due = [time.monotonic() + random.uniform(0, hi) for _ in sources]
    rng = random.Random(os.getpid())
    while True:
        now = time.monotonic()
        for k, source in enumerate(sources):
            if now < due[k]:
                continue
            due[k] = now + rng.uniform(lo, hi)
            if config["shape"] == "own":
                place, port = source, config.get("port") or 47999
            else:
                place, port = rng.choice(places), config.get("port") or rng.randrange(20000, 60000)
            try:
                s.sendto(ip_udp(source, response(k, ids, place, port)), ("224.0.0.251", 0))
            except OSError:
                time.sleep(0.01)  # a full send queue: a moment, then on
        time.sleep(max(0.0, min(due) - time.monotonic()))


class Spoofer:
    def __init__(self, wrap, sources, ids, places, shape="fresh", port=None, interval=(0.1, 0.5)):
        fd, self.file = tempfile.mkstemp(prefix="cv-spoof-", suffix=".json")
        with os.fdopen(fd, "w") as f:
            json.dump({"sources": sources, "ids": ids, "places": places, "shape": shape, "port": port,
                       "interval": list(interval)}, f)
        self.proc = subprocess.Popen(wrap + [sys.executable, os.path.abspath(__file__), self.file],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        try:
            os.unlink(self.file)
        except OSError:
            pass

    def running(self):
        return self.proc.poll() is None


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        run(json.load(f))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
