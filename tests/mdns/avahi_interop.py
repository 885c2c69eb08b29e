#!/usr/bin/env python3
"""Interop of our mDNS discovery with avahi, across a veth pair between two network namespaces.

Namespace A runs a private dbus-daemon and avahi-daemon (restricted to its veth end); namespace B
runs mdns_probe (our discovery API). Checked both ways:
  - our announcement as avahi-browse resolves it: instance and host name, address, port and the
    exact TXT keys, also after re-registrations that change the TXT properties and the name, and
    its withdrawal when the probe stops;
  - services that avahi-publish announces as our browser reports them: every field, the defaults
    for missing or malformed properties, no event for its own id or for an announcement without
    an id, and a Lost event when a service is withdrawn.

All traffic stays on the veth pair inside the two namespaces this test creates. Needs root,
`ip netns`, dbus-daemon, avahi-daemon and avahi-utils; otherwise it skips (exit 77), or fails
when CV_MDNS_REQUIRE=1.

usage: avahi_interop.py PATH/TO/mdns_probe
"""
import ctypes
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

SKIP = 77
PREFIX = "cvmd"
ADDR_A = "169.254.211.1"
ADDR_B = "169.254.211.2"
OWN_ID = "0A1B2C3D-4E5F-4a6b-8c7d-9E0F1A2B3C4D"  # passed mixed-case; announced lower-case
OWN_ID_LOWER = OWN_ID.lower()
PEER_ID = "7f6e5d4c-3b2a-4190-8877-665544332211"
CAPS_ID = "ABCDEF01-2345-4678-9ABC-DEF012345678"  # announced under the key "ID"
STEP_LIMIT = 10.0  # seconds any one expectation may wait

failures = []


def log(msg):
    print(msg, flush=True)


def skip(msg):
    log(f"SKIP: {msg}")
    sys.exit(1 if os.environ.get("CV_MDNS_REQUIRE") == "1" else SKIP)


def check(cond, what):
    if cond:
        log(f"ok: {what}")
    else:
        log(f"FAIL: {what}")
        failures.append(what)
    return cond


_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # PR_SET_PDEATHSIG: a child outlives no test, even one killed by a CTest time-out.
    _libc.prctl(1, signal.SIGKILL, 0, 0, 0)


def run(args, check_rc=True, timeout=15, env=None):
    p = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env)
    if check_rc and p.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({p.returncode}): {p.stderr.strip()}")
    return p


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


class Lines:
    """A child process whose output is read line by line on a thread of its own."""

    def __init__(self, args, env=None, stdin=False, merge_stderr=True):
        self.proc = subprocess.Popen(
            args, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if merge_stderr else subprocess.DEVNULL, text=True, env=env,
            preexec_fn=_die_with_parent, bufsize=1)
        self.q = queue.Queue()
        self.seen = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            self.q.put(line.rstrip("\n"))
        self.q.put(None)

    def expect(self, pred, limit=STEP_LIMIT):
        """The first new line that `pred` accepts, or None at the limit or at end of output."""
        end = time.monotonic() + limit
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.q.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                self.q.put(None)
                return None
            self.seen.append(line)
            if pred(line):
                return line

    def send(self, text):
        try:
            self.proc.stdin.write(text + "\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            log(f"  (cannot send {text!r}: the process has ended)")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)


def unescape_bytes(text):
    """avahi's escaping in parsable output: \\ddd is a byte in decimal, \\x is x."""
    out = bytearray()
    i = 0
    raw = text.encode("utf-8", "surrogateescape")
    while i < len(raw):
        c = raw[i]
        if c == 0x5C and i + 4 <= len(raw) and raw[i + 1:i + 4].isdigit():
            out.append(int(raw[i + 1:i + 4]))
            i += 4
        elif c == 0x5C and i + 1 < len(raw):
            out.append(raw[i + 1])
            i += 2
        else:
            out.append(c)
            i += 1
    return bytes(out)


def parse_txt(field):
    """The quoted strings of a TXT field as a dict of key to value (bytes decoded as UTF-8)."""
    props = {}
    for m in re.finditer(r'"((?:[^"\\]|\\.)*)"', field):
        entry = unescape_bytes(m.group(1)).decode("utf-8", "replace")
        key, _, value = entry.partition("=")
        if key in props:
            props.setdefault("__duplicates__", []).append(key)
        props[key] = value
    return props


def parse_browse(out):
    """Resolved entries of `avahi-browse -rpt` output: a list of dicts."""
    entries = []
    for line in out.splitlines():
        if not line.startswith("="):
            continue
        f = line.split(";", 9)
        if len(f) < 10:
            continue
        entries.append({
            "iface": f[1], "proto": f[2], "name": unescape_bytes(f[3]).decode("utf-8", "replace"),
            "type": f[4], "domain": f[5], "host": f[6], "address": f[7], "port": f[8], "txt": parse_txt(f[9]),
        })
    return entries


def decode_found(line):
    """A probe "found ..." line as a dict with its escaped values decoded."""
    fields = dict(part.split("=", 1) for part in line.split(" ")[1:])
    for k in ("name", "ver"):
        fields[k] = urllib.parse.unquote_to_bytes(fields[k]).decode("utf-8", "replace")
    vpn = fields["vpn"]
    fields["vpn"] = None if vpn == "-" else urllib.parse.unquote_to_bytes(vpn[1:]).decode("utf-8", "replace")
    fields["addrs"] = [] if fields["addrs"] == "-" else fields["addrs"].split(",")
    return fields


class Rig:
    def __init__(self, probe):
        self.probe_path = probe
        tag = f"{PREFIX}-{os.getpid()}"
        self.ns_a, self.ns_b = f"{tag}-a", f"{tag}-b"
        self.veth_a, self.veth_b = f"{PREFIX}{os.getpid()}a", f"{PREFIX}{os.getpid()}b"
        self.dir = tempfile.mkdtemp(prefix="cv-mdns-")
        self.bus = os.path.join(self.dir, "bus")
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={self.bus}")
        self.children = []
        self.namespaces = []

    # -- set-up --
    def remove_stale(self):
        """Namespaces of earlier runs of this test whose runner is gone (a killed run)."""
        out = run(["ip", "netns", "list"], check_rc=False).stdout
        for line in out.splitlines():
            m = re.match(rf"({PREFIX}-(\d+)-[ab])\b", line)
            if not m or pid_alive(int(m.group(2))):
                continue
            pids = run(["ip", "netns", "pids", m.group(1)], check_rc=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            run(["ip", "netns", "del", m.group(1)], check_rc=False)

    def network(self):
        for ns in (self.ns_a, self.ns_b):
            p = run(["ip", "netns", "add", ns], check_rc=False)
            if p.returncode != 0:
                skip(f"`ip netns add` is not available here: {p.stderr.strip()}")
            self.namespaces.append(ns)
        run(["ip", "link", "add", self.veth_a, "type", "veth", "peer", "name", self.veth_b])
        for ns, veth, addr in ((self.ns_a, self.veth_a, ADDR_A), (self.ns_b, self.veth_b, ADDR_B)):
            run(["ip", "link", "set", veth, "netns", ns])
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
            run(["ip", "-n", ns, "link", "set", veth, "multicast", "on", "up"])
            run(["ip", "-n", ns, "addr", "add", f"{addr}/30", "dev", veth])
            run(["ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", veth])

    def in_a(self, *args):
        return ["ip", "netns", "exec", self.ns_a, *args]

    def in_b(self, *args):
        return ["ip", "netns", "exec", self.ns_b, *args]

    def link_local_v6_of_a(self):
        out = run(["ip", "-n", self.ns_a, "-6", "-o", "addr", "show", "dev", self.veth_a, "scope", "link"],
                  check_rc=False).stdout
        m = re.search(r"inet6 ([0-9a-f:]+)/", out)
        return m.group(1) if m else None

    def spawn(self, args, **kw):
        child = Lines(args, env=self.env, **kw)
        self.children.append(child)
        return child

    def daemons(self):
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w") as f:
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={self.bus}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
""")
        self.dbus = self.spawn(self.in_a("dbus-daemon", f"--config-file={conf}", "--nofork", "--nopidfile"))
        end = time.monotonic() + 10
        while not os.path.exists(self.bus):
            if time.monotonic() > end or self.dbus.proc.poll() is not None:
                raise RuntimeError("the private dbus-daemon did not start: " + " | ".join(self.dbus.seen))
            time.sleep(0.05)

        aconf = os.path.join(self.dir, "avahi-daemon.conf")
        with open(aconf, "w") as f:
            f.write(f"""[server]
host-name=cv-mdns-peer-a
use-ipv4=yes
use-ipv6=no
allow-interfaces={self.veth_a}
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
""")
        # A mount namespace of its own: avahi's pid file and socket under a private /run, and
        # no static service files of this machine.
        script = ("mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && "
                  "{ [ ! -d /etc/avahi/services ] || mount -t tmpfs tmpfs /etc/avahi/services; } && "
                  f"exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f {aconf}")
        self.avahi = self.spawn(self.in_a("unshare", "--mount", "sh", "-c", script))
        if not self.avahi.expect(lambda l: "Server startup complete" in l):
            raise RuntimeError("avahi-daemon did not start: " + " | ".join(self.avahi.seen))

    # -- avahi-side helpers --
    def browse(self):
        p = run(self.in_a("avahi-browse", "-rpt", "_corvane._udp"), check_rc=False, timeout=15, env=self.env)
        return parse_browse(p.stdout)

    def wait_browse(self, pred, what):
        """Browse until `pred(entries)` holds (bounded); the last entries either way."""
        end = time.monotonic() + STEP_LIMIT
        entries = []
        while time.monotonic() < end:
            entries = self.browse()
            if pred(entries):
                return True, entries
            time.sleep(0.3)
        log(f"  {what}: last avahi-browse entries: {entries}")
        return False, entries

    def publish(self, name, port, *txt):
        child = self.spawn(self.in_a("avahi-publish", "-s", name, "_corvane._udp", str(port), *txt))
        if not child.expect(lambda l: l.startswith("Established")):
            raise RuntimeError(f"avahi-publish {name} failed: " + " | ".join(child.seen))
        return child

    # -- clean-up on every exit path --
    def close(self):
        for child in reversed(self.children):
            try:
                child.stop()
            except Exception:
                pass
        for ns in self.namespaces:
            run(["ip", "netns", "del", ns], check_rc=False)  # takes the veth pair with it
        shutil.rmtree(self.dir, ignore_errors=True)


def our_entries(entries, instance):
    return [e for e in entries if e["name"] == instance and e["proto"] == "IPv4"]


def announcement_is(entries, instance, host, port, txt, address=ADDR_B):
    mine = our_entries(entries, instance)
    return (len(mine) == 1 and mine[0]["host"] == host and mine[0]["address"] == address
            and mine[0]["port"] == str(port) and mine[0]["txt"] == txt)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    probe_path = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        skip("needs root (network namespaces, a private dbus-daemon and avahi-daemon)")
    for tool in ("ip", "unshare", "mount", "dbus-daemon", "avahi-daemon", "avahi-browse", "avahi-publish"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed (packages: iproute2 util-linux mount dbus avahi-daemon avahi-utils)")
    if run(["ip", "netns", "list"], check_rc=False).returncode != 0:
        skip("`ip netns` is not available")

    rig = Rig(probe_path)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda s, f: sys.exit(128 + s))
    try:
        rig.remove_stale()
        rig.network()
        rig.daemons()

        # ---- our announcement, as avahi sees it ----
        name = "Büro PC (2)"
        # The label keeps one "-" for each character that is no ASCII letter or digit, so ")" and the
        # separator give two.
        instance = "B-ro-PC--2--" + OWN_ID_LOWER[:8]
        probe = rig.spawn(rig.in_b(probe_path, "--id", OWN_ID, "--name", name, "--ver", "0.2.1-interop",
                                   "--port", "47821", "--seconds", "80"), stdin=True)
        check(probe.expect(lambda l: l == "ready") is not None, "the probe starts in namespace B")
        check(f"registered {instance}._corvane._udp.local." in probe.seen, "registered under the label-and-id instance name")
        base_txt = {"id": OWN_ID_LOWER, "name": name, "ver": "0.2.1-interop", "proto": "65536"}
        ok, entries = rig.wait_browse(
            lambda es: announcement_is(es, instance, instance + ".local", 47821, base_txt), "first announcement")
        check(ok, "avahi-browse resolves our instance: host, address, port and exactly id/name/ver/proto")

        # The same names with new properties after re-registration.
        vpn_name = "é" * 5 + "v" * 65  # 70 characters, 75 bytes
        probe.send("public on")
        probe.send("vpn " + vpn_name)
        full_txt = dict(base_txt, net="public", route="vpn", vpn=vpn_name[:60])
        ok, entries = rig.wait_browse(
            lambda es: announcement_is(es, instance, instance + ".local", 47821, full_txt), "public and vpn")
        check(ok, "after re-registration avahi sees all seven keys, the VPN name cut to 60 characters")
        probe.send("public off")
        probe.send("novpn")
        ok, entries = rig.wait_browse(
            lambda es: announcement_is(es, instance, instance + ".local", 47821, base_txt), "back to four keys")
        check(ok, "clearing public and vpn leaves exactly the four keys again")

        # A new device name: the old instance is withdrawn, the new one announced.
        new_instance = "Laptop-2-" + OWN_ID_LOWER[:8]
        probe.send("name Laptop 2")
        renamed_txt = dict(base_txt, name="Laptop 2")
        ok, entries = rig.wait_browse(
            lambda es: announcement_is(es, new_instance, new_instance + ".local", 47821, renamed_txt)
            and not our_entries(es, instance), "rename")
        check(ok, "a rename withdraws the old instance and announces the new one")

        # Explicit advertised addresses instead of the automatic ones (only announced, never
        # contacted: avahi-browse reads the record).
        probe.send("addr 169.254.99.7, not-an-address")
        ok, entries = rig.wait_browse(
            lambda es: announcement_is(es, new_instance, new_instance + ".local", 47821, renamed_txt,
                                       address="169.254.99.7"), "advertised")
        check(ok, "an advertised address list (with a text that is no address) is announced as given")

        # ---- avahi's announcements, as our browser sees them ----
        # First the ones that must produce nothing: its own id, and no id at all.
        own = rig.publish("Own Echo", 47822, f"id={OWN_ID_LOWER}", "name=echo")
        noid = rig.publish("No Id", 47823, "name=anonymous", "ver=1")
        bad = rig.publish("Bad Id", 47824, "id=not-a-uuid", "name=bad")
        peer = rig.publish("Avahi Peer", 47820, f"id={PEER_ID}", "name=Avahi Peer ü", "ver=9.9.9-avahi",
                           "proto=65536", "net=public", "route=vpn", "vpn=CorpVPN")
        found = probe.expect(lambda l: l.startswith(f"found id={PEER_ID}"))
        if check(found is not None, "our browser reports the service avahi-publish announces"):
            f = decode_found(found)
            check(f["name"] == "Avahi Peer ü", f"its name property arrives unchanged ({f['name']!r})")
            check(f["ver"] == "9.9.9-avahi" and f["proto"] == "65536", "version and protocol")
            check(f["port"] == "47820", "port from the SRV record")
            check(f["public"] == "1" and f["vpn"] == "CorpVPN", "net=public and route=vpn with its VPN name")
            check(ADDR_A in f["addrs"], f"the address of avahi's host is among the addresses ({f['addrs']})")
            # avahi also answers with its IPv6 link-local address (as AAAA over IPv4): kept too.
            v6 = rig.link_local_v6_of_a()
            if v6:
                check(v6 in f["addrs"], f"its IPv6 address {v6} is not filtered out")

        caps = rig.publish("Caps Peer", 47825, f"ID={CAPS_ID}", "proto=+65536x", "net=Public", "route=vpn")
        found = probe.expect(lambda l: l.startswith(f"found id={CAPS_ID.lower()}"))
        if check(found is not None, "an id under the key ID in upper-case digits is accepted"):
            f = decode_found(found)
            check(f["name"] == "?" and f["ver"] == "" and f["proto"] == "0",
                  f"missing name and version and a malformed protocol give the defaults ({f})")
            check(f["public"] == "0" and f["vpn"] == "", "net=Public is not public; route=vpn alone gives an empty VPN name")

        # Withdrawals: the id-less one first (nothing), then the peer (Lost).
        noid.stop()
        bad.stop()
        peer.stop()
        lost = probe.expect(lambda l: l.startswith("lost "))
        check(lost == f"lost id={PEER_ID}", f"withdrawing the peer gives Lost with its id ({lost})")
        stray = [l for l in probe.seen if l.startswith(("found", "lost"))
                 and PEER_ID not in l and CAPS_ID.lower() not in l]
        check(not stray, f"no event for its own id, a missing id or a malformed id ({stray})")
        own.stop()
        caps.stop()

        # ---- stop: the goodbye records reach avahi ----
        probe.send("quit")
        check(probe.expect(lambda l: l == "stopped") is not None, "the probe stops on request")
        try:
            rc = probe.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            rc = None
        check(rc == 0, f"the probe exits cleanly (exit code {rc})")
        ok, entries = rig.wait_browse(lambda es: not our_entries(es, new_instance), "after stop")
        check(ok, "after stop avahi no longer lists our instance")
        errors = [l for l in probe.seen if l.startswith("error")]
        check(not errors, f"the probe reported no error ({errors})")
    except RuntimeError as e:
        check(False, f"set-up: {e}")
    finally:
        rig.close()

    passed = "passed" if not failures else "FAILED"
    log(f"mdns interop: {passed} ({len(failures)} failures)")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
