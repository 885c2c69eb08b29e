#!/usr/bin/env python3
"""What a UI client sends the PC's agent is bounded and answered, with two paired agents holding
a session: every request line gets a reply or a close (a lone surrogate, nesting past the limit,
a number out of range, a line over 16 MiB), and one with its id twice is dropped with the
connection kept; set_layout with 100,000 placements,
rename_peer with a 1 MB name or a control character, pair_with with 20,000 addresses,
add_manual_host with 1,000 hosts, and send_files, export_diagnostics and offer_partner_update with
a NUL or ESC in a path are refused with the house's
texts and leave config.toml and peers.toml as they were; and a partner the user renamed keeps
that name across the next session, while one never renamed takes the name its Hello gives.
Runs in a network namespace of its own as root; skips otherwise. Every wait is bounded."""
import json
import os
import shutil
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "lib"))
sys.path.insert(0, HERE)
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, wait_for  # noqa: E402
from hostile_e2e import Agent, identity_of, write_peer  # noqa: E402

MIB = 1024 * 1024
# A client that gets neither a reply nor a close within this waits for ever in practice.
ANSWER_BOUND_S = 5.0


def answer_or_close(agent, line, rid):
    """Sends one raw line on a fresh connection; 'reply' (with the reply), 'closed' or 'nothing'
    within the bound."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(ANSWER_BOUND_S)
    s.connect(agent.sock)
    buf = b""
    try:
        while b"\n" not in buf:  # the first state push
            buf += s.recv(65536)
        buf = buf.split(b"\n", 1)[1]
        try:
            s.sendall(line)
        except OSError:
            pass  # the agent may close before it has read the whole line
        end = time.monotonic() + ANSWER_BOUND_S
        while time.monotonic() < end:
            while b"\n" in buf:
                one, buf = buf.split(b"\n", 1)
                msg = json.loads(one)
                if msg.get("id") == rid:
                    return "reply", msg
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except OSError:
                return "closed", None
            if not chunk:
                return "closed", None
            buf += chunk
        return "nothing", None
    finally:
        s.close()


def case_lines(pc):
    deep = b'{"id":3,"req":{"type":"ping","x":' + b"[" * 200 + b"]" * 200 + b"}}\n"
    cases = [
        # (what, line, id, reply expected: the reader's error with the id)
        ("a lone surrogate", b'{"id":1,"req":{"type":"rename_peer","device_id":"x","name":"\\ud800"}}\n', 1, True),
        ("a number out of range", b'{"id":2,"req":{"type":"ping","x":1e999}}\n', 2, True),
        ("nesting past the limit", deep, 3, True),
        ("a number out of range before the id", b'{"req":{"type":"ping","x":1e999},"id":5}\n', 5, False),
        ("a line over 16 MiB", b'{"id":6,"req":{"type":"ping"},"pad":"' + b"x" * (16 * MIB + 64) + b'"}\n', 6, False),
    ]
    outcomes = {}
    for what, line, rid, replied in cases:
        t0 = time.monotonic()
        got, msg = answer_or_close(pc, line, rid)
        took = time.monotonic() - t0
        outcomes[what] = f"{got} in {took:.1f} s"
        if replied:
            check(got == "reply" and msg.get("ok") is False and msg.get("error"),
                  f"{what}: answered with the reader's error ({got}, {msg})")
        else:
            check(got in ("reply", "closed"), f"{what}: answered or closed, not left waiting ({got})")
    # An id given twice names no one request: the line is dropped like any other that is no
    # envelope, and the connection goes on.
    t0 = time.monotonic()
    got, msg = answer_or_close(pc, b'{"id":4,"id":4,"req":{"type":"ping"}}\n{"id":40,"req":{"type":"ping"}}\n', 40)
    outcomes["a repeated id"] = f"dropped, the next line: {got} in {time.monotonic() - t0:.1f} s"
    check(got == "reply" and msg.get("ok") is True, f"a repeated id: dropped, the next request answered ({got}, {msg})")
    print(f"figure: request lines the reader refuses: {outcomes}", flush=True)
    reply = pc.request({"type": "ping"})
    check(reply and reply.get("ok"), "the next client is served")


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def case_bounds(pc, laptop_id):
    config = os.path.join(pc.root, "config", "config.toml")
    peers = os.path.join(pc.root, "config", "peers.toml")
    before_config, before_peers = file_size(config), open(peers, encoding="utf-8").read()
    own = pc.state()["device"]["id"]
    placements = [{"device_id": own, "screen_id": i, "x": i, "y": 0} for i in range(100000)]
    t0 = time.monotonic()
    reply = pc.request({"type": "set_layout", "placements": placements}, timeout=60)
    took = time.monotonic() - t0
    check(reply and reply.get("ok") is False and reply.get("error", "").startswith("Die Anordnung hat mehr als"),
          f"set_layout with 100,000 placements is refused ({str(reply)[:200]})")
    dup = [{"device_id": own, "screen_id": 0, "x": 0, "y": 0}] * 2
    reply = pc.request({"type": "set_layout", "placements": dup})
    check(reply and reply.get("error") == "Die Anordnung nennt einen Bildschirm zweimal", f"a screen placed twice ({reply})")
    screens = [s for s in pc.state()["screens"]["screens"] if s["device_id"] == own]
    fits = [{"device_id": own, "screen_id": s["id"], "x": 0, "y": 0} for s in screens]
    fits += [{"device_id": laptop_id, "screen_id": i, "x": 2000, "y": 0} for i in range(16)]
    reply = pc.request({"type": "set_layout", "placements": fits})
    check(reply and reply.get("ok"), f"a layout of every own screen and 16 others is stored ({reply})")

    reply = pc.request({"type": "rename_peer", "device_id": laptop_id, "name": "n" * MIB}, timeout=60)
    check(reply and reply.get("error") == "Der Name darf höchstens 54 Zeichen lang sein",
          f"rename_peer with a 1 MB name is refused ({str(reply)[:200]})")
    reply = pc.request({"type": "rename_peer", "device_id": laptop_id, "name": "ä" * 55})
    check(reply and reply.get("ok") is False, f"55 characters are one too many ({reply})")
    for name in ("Lap\u0000top", "Lap\ntop", "Lap\u009btop"):
        reply = pc.request({"type": "rename_peer", "device_id": laptop_id, "name": name})
        check(reply and reply.get("error") == "Der Name enthält ein Steuerzeichen",
              f"rename_peer with a control character is refused ({name!r}: {reply})")
    # A person types one address; a list of 20,000 is refused at once, naming the field.
    many = ",".join(f"10.{i // 65536}.{i // 256 % 256}.{i % 256}" for i in range(20000))
    t0 = time.monotonic()
    reply = pc.request({"type": "pair_with", "device_id": None, "address": many, "code": "123456"}, timeout=60)
    check(reply and reply.get("error") == "Das Feld „address“ nennt mehr als 16 Adressen" and
          time.monotonic() - t0 < 5, f"pair_with with 20,000 addresses is refused ({str(reply)[:200]})")
    check(pc.connection().get("state") == "connected", "and the session runs on")

    refused = None
    with cv.UiPipe(pc.sock, 60) as c:
        c.line()
        for i in range(1000):
            r = c.request({"type": "add_manual_host", "host": f"10.9.{i // 250}.{i % 250 + 1}"})
            if not r.get("ok"):
                refused = (i, r.get("error"))
                break
        long_host = c.request({"type": "add_manual_host", "host": "h" * 300})
    check(refused == (16, "Höchstens 16 Adressen können eingetragen werden"),
          f"add_manual_host stops at 16 hosts ({refused})")
    check(long_host.get("error") == "Die Adresse ist zu lang", f"a 300-byte host is refused ({long_host})")
    hosts = pc.request({"type": "get_config"})["data"]["network"]["manual_hosts"]
    check(len(hosts) == 16, f"16 hosts are kept ({len(hosts)})")
    after_config = file_size(config)
    print(f"figure: set_layout of 100,000 answered in {took:.1f} s; config.toml {before_config} -> {after_config} bytes",
          flush=True)
    check(after_config < 64 * 1024, f"config.toml stays small ({after_config} bytes)")
    check(open(peers, encoding="utf-8").read() == before_peers, "peers.toml is unchanged by the refused rename")


def case_paths(pc, base):
    """Paths and names with a control character, on every UI request that takes one: refused
    naming the field, nothing sent and nothing written. On Linux and Windows alike a NUL would cut
    the path short, so a bundle would land in the folder before it and a file would be offered."""
    src = os.path.join(base, "to-send")
    os.makedirs(src)
    good = os.path.join(src, "notiz.txt")
    with open(good, "w", encoding="utf-8") as f:
        f.write("hallo\n")
    target = os.path.join(base, "bundle-target")
    os.makedirs(target)
    rows = []
    for ch in ("\u0000", "\u001b"):
        rows += [
            ({"type": "send_files", "paths": [good, good + ch + "x"]},
             "Ein Pfad im Feld „paths“ enthält ein Steuerzeichen"),
            ({"type": "send_files", "paths": [src + ch]}, "Ein Pfad im Feld „paths“ enthält ein Steuerzeichen"),
            ({"type": "export_diagnostics", "target": target + ch + "/sub"},
             "Der Pfad im Feld „target“ enthält ein Steuerzeichen"),
            ({"type": "export_diagnostics", "target": os.path.join(target, ch)},
             "Der Pfad im Feld „target“ enthält ein Steuerzeichen"),
            ({"type": "offer_partner_update", "path": good + ch + "x", "version": "99.0.0", "install": False},
             "Der Pfad im Feld „path“ enthält ein Steuerzeichen"),
            ({"type": "offer_partner_update", "path": good, "version": "99.0.0" + ch, "install": False},
             "Die Version im Feld „version“ enthält ein Steuerzeichen"),
        ]
    for req, want in rows:
        reply = pc.request(req, timeout=30)
        check(reply and reply.get("error") == want, f"{req['type']} {json.dumps(req, ensure_ascii=True)}: refused ({reply})")
    time.sleep(1)
    check(pc.state().get("transfers") == [], f"nothing was sent ({pc.state().get('transfers')})")
    check(os.listdir(target) == [], f"no bundle was written ({os.listdir(target)})")
    # The same requests without the control character are carried out: the refusals above held.
    reply = pc.request({"type": "export_diagnostics", "target": target}, timeout=60)
    check(reply and reply.get("ok"), f"a bundle to a sound target is written ({reply})")
    check(len(os.listdir(target)) == 1, f"into that folder ({os.listdir(target)})")
    reply = pc.request({"type": "send_files", "paths": [good]}, timeout=30)
    check(reply and reply.get("ok"), f"a sound path is sent ({reply})")
    check(wait_for(lambda: [t["status"] for t in pc.state().get("transfers") or []] == ["done"], 20),
          f"and arrives as one transfer ({pc.state().get('transfers')})")


def peer_name(agent, pid):
    for p in agent.state().get("peers") or []:
        if p["id"] == pid:
            return p["name"]
    return None


def case_rename(pc, laptop, ids):
    """The PC's user renames the laptop; the laptop's record of the PC was never renamed."""
    lid, pid = ids[laptop]["id"], ids[pc]["id"]
    reply = pc.request({"type": "rename_peer", "device_id": lid, "name": "Schreibtisch-Laptop"})
    check(reply and reply.get("ok"), f"rename_peer answers ok ({reply})")
    # The next session: the laptop starts again and both Hellos go out anew.
    laptop.stop()
    check(wait_for(lambda: pc.connection().get("state") not in ("connected", "degraded"), 30), "the session ends")
    laptop.start()
    check(wait_for(lambda: pc.connection().get("state") == "connected" and laptop.connection().get("state") == "connected",
                   40), "a new session comes up")
    time.sleep(1)
    name = peer_name(pc, lid)
    stored = open(os.path.join(pc.root, "config", "peers.toml"), encoding="utf-8").read()
    check(name == "Schreibtisch-Laptop", f"the renamed partner keeps the user's name in the state ({name})")
    check('name = "Schreibtisch-Laptop"' in stored, f"and in peers.toml ({stored})")
    check(wait_for(lambda: peer_name(laptop, pid) == "PC", 10),
          f"a partner never renamed takes its Hello name ({peer_name(laptop, pid)})")


def main():
    base = tempfile.mkdtemp(prefix="cv-ui-input-e2e-")
    pc, laptop = Agent(base, "pc", "PC"), Agent(base, "laptop", "Laptop")
    try:
        ids = {}
        for a in (pc, laptop):
            ids[a] = identity_of(a)
            if not check(ids[a] is not None, f"{a.name}: identity read from the first start"):
                return 1
        write_peer(pc, laptop, ids[laptop]["id"], ids[laptop]["fp"])
        # An old name for the PC: its Hello gives the one it has now.
        old = Agent.__new__(Agent)
        old.name, old.port = "Alter Name", pc.port
        write_peer(laptop, old, ids[pc]["id"], ids[pc]["fp"])
        pc.start()
        laptop.start()
        if not check(wait_for(lambda: pc.connection().get("state") == "connected" and
                              laptop.connection().get("state") == "connected", 40), "both agents reach connected"):
            return 1
        for name, case in (("request lines", lambda: case_lines(pc)),
                           ("bounded requests", lambda: case_bounds(pc, ids[laptop]["id"])),
                           ("paths with control characters", lambda: case_paths(pc, base)),
                           ("a renamed partner", lambda: case_rename(pc, laptop, ids))):
            t0 = time.monotonic()
            print(f"--- {name}", flush=True)
            case()
            print(f"    {name} took {time.monotonic() - t0:.1f} s", flush=True)
            if not pc.alive():
                break
        check(pc.alive() and laptop.alive(), "both agents still run")
        cv.report_crashes(base)
        check(pc.stop() == 0, "the PC's stop succeeds")
        check(laptop.stop() == 0, "the laptop's stop succeeds")
    finally:
        pc.kill()
        laptop.kill()
        shutil.rmtree(base, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.run_in_own_network(main, sys.argv[1], sys.argv[2])
