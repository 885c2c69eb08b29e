#!/usr/bin/env python3
"""A forging host for the mDNS tests: raw mDNS responses for `_corvane._udp` services, as any
host on a LAN can send them, and a sender that repeats them from inside a network namespace.

As a module: `announcement(...)` and `goodbye(...)` build responses; `Sender` runs this file
under a namespace's `ip netns exec` and repeats a set of responses until it is stopped, from one
address or from many that the forging host owns, on a timer or as the answer to every query;
`RotatingFlood` sends services whose device ids change with every datagram, as fast as it can.

As a program:
  mdns_forge.py FILE INTERVAL ADDRESS [answer]
    sends every response of FILE to the mDNS group, again every INTERVAL seconds (once when
    INTERVAL is 0), until it is ended. A line of FILE is a response in hex, sent from ADDRESS, or
    an address, a blank and a response, sent from that address (one the host owns). With
    `answer`, the responses also go out at once whenever a query is heard.
  mdns_forge.py --rotate COUNT ADDRESS
    sends, from ADDRESS and as fast as it can, responses announcing COUNT services whose
    device ids are new in every datagram.
"""
import os
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time
import uuid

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


def device(instance, device_id, name, port, addr, ttl=120, host=None, ver="0.0.0-forged", proto=65536):
    """An announcement of a Corvane device with that id and name, on the host `host` (by default
    one named after the instance)."""
    return announcement(instance, host or instance + ".local", port,
                        [f"id={device_id}", f"name={name}", f"ver={ver}", f"proto={proto}"], addr, ttl)


def services(entries, ttl=120):
    """One response announcing several services: `entries` of (instance, device id, name, port,
    address)."""
    records = []
    for instance, device_id, name, port, addr in entries:
        full, host = f"{instance}.{SERVICE}", instance + ".local"
        txt = [f"id={device_id}", f"name={name}", "ver=0.0.0-forged", "proto=65536"]
        txt_data = b"".join(bytes([len(e.encode())]) + e.encode() for e in txt)
        records += [_rr(SERVICE, 12, False, ttl, dns_name(full)),
                    _rr(full, 33, True, ttl, struct.pack(">HHH", 0, 0, port) + dns_name(host)),
                    _rr(full, 16, True, ttl, txt_data),
                    _rr(host, 1, True, ttl, socket.inet_aton(addr))]
    return _message(records)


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
    `addr`), in a process of its own, until `stop`. A packet may be a pair of a source address
    (one the machine owns) and the response; with `answer` every query heard is answered at once
    with all of them."""

    def __init__(self, wrap, addr, packets, interval, answer=False):
        fd, self.file = tempfile.mkstemp(prefix="cv-forge-", suffix=".hex")
        with os.fdopen(fd, "w") as f:
            f.write("\n".join(f"{p[0]} {p[1].hex()}" if isinstance(p, tuple) else p.hex() for p in packets) + "\n")
        self.proc = subprocess.Popen(wrap + [sys.executable, os.path.abspath(__file__), self.file, str(interval), addr]
                                     + (["answer"] if answer else []),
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


class RotatingFlood(Sender):
    """Sends, as fast as it can, responses of `count` services whose ids change every datagram."""

    def __init__(self, wrap, addr, count):
        self.file = None
        self.proc = subprocess.Popen(wrap + [sys.executable, os.path.abspath(__file__), "--rotate", str(count), addr],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def _socket(addr, port=5353):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(addr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))  # from the mDNS port, as a responder answers
    return s


def _send(s, p):
    try:
        s.sendto(p, ("224.0.0.251", 5353))
    except OSError:
        time.sleep(0.01)  # a full send queue under a flood: a moment, then on


def rotate(count, addr):
    s = _socket(addr)
    while True:
        _send(s, services([(f"Rot-{i}", str(uuid.uuid4()), f"Rot {i}", 47999, addr) for i in range(count)]))


def main(argv):
    if len(argv) == 4 and argv[1] == "--rotate":
        rotate(int(argv[2]), argv[3])
        return 0
    if len(argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    packets = []
    with open(argv[1]) as f:
        for line in f:
            parts = line.split()
            if parts:
                packets.append((parts[0], bytes.fromhex(parts[1])) if len(parts) == 2 else (argv[3], bytes.fromhex(parts[0])))
    interval = float(argv[2])
    socks = {a: _socket(a) for a in dict.fromkeys(a for a, _ in packets)}
    listener = None
    if len(argv) == 5 and argv[4] == "answer":
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("224.0.0.251", 5353))
        listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                            socket.inet_aton("224.0.0.251") + socket.inet_aton(argv[3]))
    due = time.monotonic()
    while True:
        if time.monotonic() >= due:
            for a, p in packets:
                _send(socks[a], p)
            if interval <= 0 and listener is None:
                return 0
            due = time.monotonic() + (interval if interval > 0 else 3600)
        if listener is None:
            time.sleep(max(0.0, due - time.monotonic()))
            continue
        ready, _, _ = select.select([listener], [], [], max(0.0, due - time.monotonic()))
        if ready:
            data, _ = listener.recvfrom(9000)
            if len(data) >= 4 and not (data[2] & 0x80):  # a query: answered before anyone else
                for a, p in packets:
                    _send(socks[a], p)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
