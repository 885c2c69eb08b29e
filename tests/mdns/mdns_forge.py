#!/usr/bin/env python3
"""A forging host for the mDNS tests: raw mDNS responses for `_corvane._udp` services, as any
host on a LAN can send them, and a sender that repeats them from inside a network namespace.

As a module: `announcement(...)` and `goodbye(...)` build responses; `Sender` runs this file
under a namespace's `ip netns exec` and repeats a set of responses until it is stopped.

As a program:  mdns_forge.py FILE INTERVAL ADDRESS
sends every response of FILE (one hex line each) to the mDNS group from the interface of
ADDRESS, again every INTERVAL seconds (once when INTERVAL is 0), until it is ended.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

SERVICE = "_corvane._udp.local"


def dns_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def _rr(name, rtype, flush, ttl, data):
    klass = 0x8001 if flush else 1
    return dns_name(name) + struct.pack(">HHIH", rtype, klass, ttl, len(data)) + data


def _message(records):
    return struct.pack(">HHHHHH", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)


def announcement(instance, host, port, txt, addr, ttl=120):
    """One response announcing the service `instance` (PTR, SRV, TXT and A records of `ttl`
    seconds) on `host` at `addr`, with the TXT strings `txt`."""
    full = f"{instance}.{SERVICE}"
    txt_data = b"".join(bytes([len(e.encode())]) + e.encode() for e in txt)
    return _message([_rr(SERVICE, 12, False, ttl, dns_name(full)),
                     _rr(full, 33, True, ttl, struct.pack(">HHH", 0, 0, port) + dns_name(host)),
                     _rr(full, 16, True, ttl, txt_data),
                     _rr(host, 1, True, ttl, socket.inet_aton(addr))])


def device(instance, device_id, name, port, addr, ttl=120, host=None):
    """An announcement of a Corvane device with that id and name, on the host `host` (by default
    one named after the instance)."""
    return announcement(instance, host or instance + ".local", port,
                        [f"id={device_id}", f"name={name}", "ver=0.0.0-forged", "proto=65536"], addr, ttl)


def goodbye(instance, host=None, addr=None):
    """The goodbye of the service `instance` (its records with a life of 0), as its responder
    sends it when the service ends; with `host` and `addr`, of its address record too."""
    full = f"{instance}.{SERVICE}"
    records = [_rr(SERVICE, 12, False, 0, dns_name(full)),
               _rr(full, 33, True, 0, struct.pack(">HHH", 0, 0, 9) + dns_name(host or instance + ".local")),
               _rr(full, 16, True, 0, b"\0")]
    if host and addr:
        records.append(_rr(host, 1, True, 0, socket.inet_aton(addr)))
    return _message(records)


def instance_of(name, device_id):
    """The instance name an agent announces: its name's label and the id's first 8 digits."""
    label = "".join(c if c.isascii() and c.isalnum() else "-" for c in name) or "corvane"
    return f"{label}-{device_id.replace('-', '')[:8].lower()}"


class Sender:
    """Repeats `packets` every `interval` seconds from the machine `wrap` runs on (its address
    `addr`), in a process of its own, until `stop`."""

    def __init__(self, wrap, addr, packets, interval):
        fd, self.file = tempfile.mkstemp(prefix="cv-forge-", suffix=".hex")
        with os.fdopen(fd, "w") as f:
            f.write("\n".join(p.hex() for p in packets) + "\n")
        self.proc = subprocess.Popen(wrap + [sys.executable, os.path.abspath(__file__), self.file, str(interval), addr],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        try:
            os.unlink(self.file)
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        packets = [bytes.fromhex(line.strip()) for line in f if line.strip()]
    interval = float(argv[2])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(argv[3]))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((argv[3], 5353))  # from the mDNS port, as a responder answers
    while True:
        for p in packets:
            try:
                s.sendto(p, ("224.0.0.251", 5353))
            except OSError:
                time.sleep(0.01)  # a full send queue under a flood: a moment, then on
        if interval <= 0:
            return 0
        time.sleep(interval)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
