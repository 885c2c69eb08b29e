#!/usr/bin/env python3
"""File transfer between two agents on loopback over real QUIC: a tree with empty, block-sized,
block-and-one and large files, an empty folder, non-ASCII and Windows-unsafe names arrives with
equal BLAKE3 sums (b3sum) and the sender's modification times; a second send lands beside the
first; the command line (as the SendTo shortcut runs it) sends through the running agent; a
receiver killed mid-file resumes from its part file after its restart; a link in the
receive folder lets nothing out; an announcement above the frame cap is refused up front."""
import hashlib
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, free_udp_port, wait_for  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])
MTIME_NS = 1_600_000_000_123_000_000  # a whole millisecond, before this run


class Machine(cv.Agent):
    def __init__(self, base, name, runtime):
        self.name = name
        root = os.path.join(base, name)
        self.inbox = os.path.join(base, "inbox-" + name)
        os.makedirs(os.path.join(root, "config"), exist_ok=True)
        port = free_udp_port()
        with open(os.path.join(root, "config", "config.toml"), "w") as f:
            f.write(f'schema_version = 1\n\n[device]\nname = "{name}"\nonboarding_done = true\n\n'
                    f'[network]\nport = {port}\n\n[files]\ntarget_dir = "{self.inbox}"\n')
        super().__init__(AGENT, root, runtime, f"f-{name}-{os.getpid()}", port)

    def transfer(self, tid):
        for t in self.state().get("transfers", []):
            if t["id"] == tid:
                return t
        return None

    def history(self):
        import json
        try:
            return json.load(open(os.path.join(self.root, "data", "transfers.json"), encoding="utf-8"))
        except (OSError, ValueError):
            return []

    def kill(self):
        cv.end_process(self.proc)


def b3(path):
    return subprocess.run(["b3sum", "--no-names", path], capture_output=True, text=True, check=True).stdout.strip()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, ns=(MTIME_NS, MTIME_NS))


def pseudo(n, seed):
    out = bytearray()
    block = hashlib.sha256(seed.encode()).digest() * 2048  # 64 KiB
    while len(out) < n:
        out += block
        block = block[1:] + block[:1]
    return bytes(out[:n])


def send(machine, paths):
    reply = machine.request({"type": "send_files", "paths": paths}, timeout=60) or {}
    return reply


def ended(machine, tid):
    t = machine.transfer(tid)
    return t is not None and t["status"] != "running"


def saved_entry(machine, tid, limit=30):
    """The history file's entry of an ended transfer: the agent writes the file on its blocking
    pool after the state has changed, so it is waited for."""
    found = {}

    def saved():
        e = {h["id"]: h for h in machine.history()}.get(tid)
        if e is not None and e.get("status") != "running":
            found.update(e)
            return True
        return False
    wait_for(saved, limit)
    return found or None


def main():
    base, runtime = cv.run_folder("cv-files-e2e-")
    pc, laptop = Machine(base, "pc", runtime), Machine(base, "laptop", runtime)
    try:
        if not cv.pair_roots(PAIR, pc, laptop):
            return 1
        pc.start(stderr=subprocess.DEVNULL)
        laptop.start(stderr=subprocess.DEVNULL)
        if not check(wait_for(lambda: pc.connected() and laptop.connected(), 90), "session up"):
            return 1

        # The tree: names as the user has them, and what the receiver stores them as.
        src = os.path.join(base, "src", "Baum")
        files = {
            "leer.bin": ("leer.bin", b""),
            "block.bin": ("block.bin", pseudo(262_144, "a")),
            "block1.bin": ("block1.bin", pseudo(262_145, "b")),
            "gross.bin": ("gross.bin", pseudo(50_000_000, "c")),
            "Grüße 日本.txt": ("Grüße 日本.txt", b"hallo"),
            "CON.txt": ("_CON.txt", b"con"),
            "Ordner/a:b": ("Ordner/a_b", b"colon"),
            # As long as a name may be: its part file is cut to fit beside it.
            "L" * 251 + ".bin": ("L" * 251 + ".bin", b"lang"),
        }
        for rel, (_, data) in files.items():
            write(os.path.join(src, rel), data)
        os.makedirs(os.path.join(src, "Ordner", "leer"))
        os.utime(os.path.join(src, "Ordner"), ns=(MTIME_NS, MTIME_NS))

        reply = send(pc, [src])
        tid = (reply.get("data") or {}).get("transfer_id")
        if not check(isinstance(tid, int), f"send_files answers with a transfer id ({reply})"):
            return 1
        check(wait_for(lambda: ended(laptop, tid) and ended(pc, tid), 120), "the transfer ends on both sides")
        check((laptop.transfer(tid) or {}).get("status") == "done", f"received: done ({laptop.transfer(tid)})")
        check((pc.transfer(tid) or {}).get("status") == "done", f"sent: done ({pc.transfer(tid)})")
        check((laptop.transfer(tid) or {}).get("done_bytes") == sum(len(d) for _, d in files.values()),
              "the receiver counted every byte")
        got = os.path.join(laptop.inbox, "Baum")
        for rel, (stored, data) in files.items():
            p = os.path.join(got, stored)
            ok = os.path.isfile(p)
            said, shown = (n if len(n) <= 60 else f"{n[:8]}… ({len(n)} characters)" for n in (rel, stored))
            check(ok, f"{said} arrived as {shown}")
            if ok:
                check(b3(p) == b3(os.path.join(src, rel)), f"{shown}: b3sum equal")
                check(os.stat(p).st_mtime_ns // 1_000_000 == MTIME_NS // 1_000_000, f"{shown}: the sender's mtime")
            check(not os.path.exists(p + ".part"), f"{shown}: no part file left")
        check(os.path.isdir(os.path.join(got, "Ordner", "leer")), "the empty folder arrived")

        # The same tree again: the folders are the same, the files land beside the first ones.
        reply = send(pc, [src])
        tid2 = (reply.get("data") or {}).get("transfer_id")
        check(isinstance(tid2, int) and tid2 != tid, "a second send gets a new id")
        check(wait_for(lambda: ended(laptop, tid2), 120) and laptop.transfer(tid2)["status"] == "done", "second send done")
        for stored in ("block (1).bin", "_CON (1).txt", "Ordner/a_b (1)", "Grüße 日本 (1).txt"):
            check(os.path.isfile(os.path.join(got, stored)), f"second copy stored as {stored}")
        check(b3(os.path.join(got, "gross (1).bin")) == b3(os.path.join(src, "gross.bin")), "second copy equal")

        # The command line, which the Explorer SendTo shortcut also runs: a file given by its
        # relative path reaches the partner through the running agent.
        work = os.path.join(base, "cli")
        write(os.path.join(work, "gesendet.bin"), pseudo(300_000, "d"))
        ids = {t["id"] for t in pc.state().get("transfers", [])}
        sent = subprocess.run([AGENT, "send", "gesendet.bin"], env=pc.env, cwd=work, capture_output=True, text=True,
                              timeout=60)
        check(sent.returncode == 0, f"send from the command line exits 0 ({sent.returncode}, {sent.stderr!r})")

        new = []

        def cli_transfer():
            new[:] = [t["id"] for t in pc.state().get("transfers", []) if t["id"] not in ids]
            return bool(new)
        check(wait_for(cli_transfer, 30) and wait_for(lambda: ended(laptop, new[0]), 60)
              and laptop.transfer(new[0])["status"] == "done", "the command line's transfer is done on the partner")
        p = os.path.join(laptop.inbox, "gesendet.bin")
        check(os.path.isfile(p) and b3(p) == b3(os.path.join(work, "gesendet.bin")), "the command line's file: b3sum equal")

        # A link in the receive folder leads nowhere: nothing is written beyond it.
        outside = os.path.join(base, "outside")
        os.makedirs(outside)
        os.symlink(outside, os.path.join(laptop.inbox, "evil"))
        write(os.path.join(base, "src2", "evil", "x.txt"), b"x")
        tid3 = (send(pc, [os.path.join(base, "src2", "evil")]).get("data") or {}).get("transfer_id")
        check(wait_for(lambda: ended(laptop, tid3) and ended(pc, tid3), 60), "the linked transfer ends")
        t3 = laptop.transfer(tid3) or {}
        check(t3.get("status") == "failed", f"the receiver fails it ({t3})")
        h3 = saved_entry(laptop, tid3)
        check((h3 or {}).get("error") == "Protokollverletzung: Ziel außerhalb des Zielordners",
              f"with the containment text ({h3})")
        check(os.listdir(outside) == [], f"nothing got out ({os.listdir(outside)})")
        check((pc.transfer(tid3) or {}).get("status") == "failed", "the sender hears of the failure")

        # Names that the receiver stores alike write one part file in turn. Each file is larger
        # than a stream's receive window, so streams left waiting for that part file would take
        # the whole connection's window from the one being written.
        same = os.path.join(base, "src6", "gleich")
        for i, name in enumerate(("a:b", "a?b", "a*b")):
            write(os.path.join(same, name), pseudo(48_000_000, f"s{i}"))
        tid6 = (send(pc, [same]).get("data") or {}).get("transfer_id")
        check(wait_for(lambda: ended(laptop, tid6) and ended(pc, tid6), 120), "the transfer of names stored alike ends")
        check((laptop.transfer(tid6) or {}).get("status") == "done", f"and is done ({laptop.transfer(tid6)})")
        got6 = os.path.join(laptop.inbox, "gleich")
        stored6 = sorted(os.listdir(got6)) if os.path.isdir(got6) else []
        check(stored6 == ["a_b", "a_b (1)", "a_b (2)"], f"each under its own name ({stored6})")
        check({b3(os.path.join(got6, n)) for n in stored6} == {b3(os.path.join(same, n)) for n in os.listdir(same)},
              "each equal to one of the sent files")
        shutil.rmtree(os.path.join(base, "src6"))

        # A named pipe among the files is left out with a note rather than read until a writer comes.
        piped = os.path.join(base, "src7", "mitrohr")
        write(os.path.join(piped, "da.txt"), b"da")
        os.mkfifo(os.path.join(piped, "rohr"))
        tid7 = (send(pc, [piped]).get("data") or {}).get("transfer_id")
        check(isinstance(tid7, int), "a folder holding a named pipe is offered")
        check(wait_for(lambda: ended(laptop, tid7), 60) and (laptop.transfer(tid7) or {}).get("status") == "done",
              f"and done ({laptop.transfer(tid7)})")
        check(sorted(os.listdir(os.path.join(laptop.inbox, "mitrohr"))) == ["da.txt"], "without the pipe")
        check(re.search(r"Datei nicht lesbar: [^\n]*rohr", pc.log()) is not None, "the sender names the pipe in a warning")

        # An announcement above the frame cap is refused at once and leaves no entry.
        deep = os.path.join(base, "src3", "t")
        seg = "d" * 200
        path = os.path.join(deep, *([seg] * 10))
        os.makedirs(path)
        for i in range(4500):
            open(os.path.join(path, f"{i:05d}"), "wb").close()
        before = len(pc.state().get("transfers", []))
        reply = send(pc, [deep])
        check(reply.get("error") == "Zu viele Dateien für eine Übertragung", f"too large an announcement is refused ({str(reply)[:200]})")
        check(len(pc.state().get("transfers", [])) == before, "and records nothing")
        shutil.rmtree(os.path.join(base, "src3"))

        # The receiver dies inside a large file; after its restart the resend resumes.
        big = os.path.join(base, "src4", "riesig.bin")
        write(big, pseudo(400_000_000, "d"))
        part = os.path.join(laptop.inbox, "riesig.bin.part")
        tid4 = (send(pc, [big]).get("data") or {}).get("transfer_id")

        def part_size():
            try:
                return os.path.getsize(part)
            except OSError:
                return 0
        check(wait_for(lambda: part_size() >= 4 * 262_144, 60, 0.005), "the part file grows")
        laptop.kill()
        held = part_size()
        check(0 < held < 400_000_000, f"the receiver was killed mid-file ({held} bytes held)")
        check(wait_for(lambda: ended(pc, tid4), 30), "the sender ends the transfer")
        h4 = saved_entry(pc, tid4)
        check((h4 or {}).get("error") == "Verbindung getrennt", f"the sender shows the lost link ({h4})")
        laptop.start(stderr=subprocess.DEVNULL)
        check(wait_for(lambda: pc.connected() and laptop.connected(), 90), "session up again")
        t4 = laptop.transfer(tid4) or {}
        check(t4.get("status") == "failed", f"the interrupted entry is failed after the restart ({t4})")
        tid5 = (send(pc, [big]).get("data") or {}).get("transfer_id")
        check(wait_for(lambda: ended(laptop, tid5), 180), "the resend ends")
        check((laptop.transfer(tid5) or {}).get("status") == "done", f"the resend is done ({laptop.transfer(tid5)})")
        m = re.search(rf"resuming file transfer_id={tid5} index=0 offset=(\d+)", laptop.log())
        check(m is not None and int(m.group(1)) > 0, f"the resend asked for an offset above 0 ({m and m.group(1)})")
        l4 = saved_entry(laptop, tid4)
        check((l4 or {}).get("error") == "Unterbrochen", f"the interrupted entry reads Unterbrochen ({l4})")
        final = os.path.join(laptop.inbox, "riesig.bin")
        check(os.path.isfile(final) and b3(final) == b3(big), "the resumed file is equal")
        for a in (pc, laptop):
            check("crash" not in "".join(os.listdir(os.path.join(a.root, "data", "logs"))), f"{a.name}: no crash report")
    finally:
        for m in (pc, laptop):
            m.kill()
            if FAILURES:
                logs = os.path.join(m.root, "data", "logs")
                for f in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
                    print(f"--- {m.name} {f} ---")
                    print(open(os.path.join(logs, f), errors="replace").read()[-5000:])
        shutil.rmtree(base, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.isolate_network(AGENT, PAIR)
    sys.exit(main())
