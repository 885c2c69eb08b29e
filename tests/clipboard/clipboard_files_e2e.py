#!/usr/bin/env python3
"""A copied folder pastes on the partner as virtual files: two agents on loopback, each with an
in-memory clipboard played through its script file (CORVANE_SIM_CLIPBOARD). The PC copies a
nested folder (an empty file, an empty folder, a file of one block and one byte, non-ASCII and
Windows-unsafe names) and a second file; the laptop puts them on its clipboard as virtual files
and pastes them into a folder as Explorer would, each file fetched from the PC only while it is
read; b3sum judges every file, and the laptop's history entry ends "done". A paste that is
still reading when the PC goes away fails with its error text, and its history entry reads
"failed". An agent asked to end while a paste is still reading ends in order."""
import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, free_udp_port  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])
BLOCK = 262_144


def wait_for(pred, limit=60.0):
    return cv.wait_for(pred, limit, step=0.05)


def b3sum(path):
    return subprocess.run(["b3sum", "--no-names", path], capture_output=True, text=True, check=True).stdout.strip()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class Machine(cv.Agent):
    def __init__(self, base, name, pc, runtime):
        self.name = name
        root = os.path.join(base, name)
        self.files = os.path.join(base, name + "-files")
        os.makedirs(self.files)
        self.script = os.path.join(base, name + ".clipboard")
        self.record = os.path.join(root, "data", "sim-clipboard.log")
        open(self.script, "w").close()
        port = free_udp_port()
        # Partner files go on the clipboard as soon as they are offered, without waiting for the
        # pointer (that case is the clipboard test's).
        cv.write_role_config(root, name, pc, port, "\n[clipboard]\nfiles_on_arrival = false\n")
        super().__init__(AGENT, root, runtime, f"cf-{name}-{os.getpid()}", port, CORVANE_SIM_CLIPBOARD=self.script)
        self.marks = 0

    def play(self, text, limit=60.0):
        """Runs the lines; True once they all ran."""
        self.marks += 1
        mark = f"step {self.marks}"
        with open(self.script, "a") as f:
            f.write(text + f"\nmark {mark}\n")
        return wait_for(lambda: ("mark " + mark) in self.lines(), limit)

    def lines(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def has(self, line):
        return line in self.lines()

    def transfers(self):
        return self.state().get("transfers", [])

    def history(self):
        try:
            with open(os.path.join(self.root, "data", "transfers.json"), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return []


def field(entry, name, index):
    """A history entry's field, whether the file keeps entries as objects or as arrays."""
    if isinstance(entry, dict):
        return entry.get(name)
    return entry[index] if len(entry) > index else None


def main():
    base, runtime = cv.run_folder("cv-clipfiles-e2e-")
    pc = Machine(base, "pc", True, runtime)
    laptop = Machine(base, "laptop", False, runtime)
    try:
        if not cv.pair_roots(PAIR, pc, laptop):
            return 1
        pc.start()
        laptop.start()
        if not check(wait_for(lambda: pc.connected() and laptop.connected(), 90), "the session is up"):
            return 1

        # The tree the PC's user copies, and where each file must land on the laptop (names that
        # Windows refuses are made safe by the sender). The driver's lines split at spaces, so
        # only names below the copied paths have them.
        top = os.path.join(pc.files, "Ordner-Ä")
        tree = {
            "leer.txt": b"",
            "a:b.txt": b"ein Doppelpunkt im Namen",
            os.path.join("sub", "groß.bin"): os.urandom(BLOCK + 1),
            os.path.join("sub", "tief", "日本語.txt"): "こんにちは".encode(),
        }
        for rel, data in tree.items():
            write(os.path.join(top, rel), data)
        os.makedirs(os.path.join(top, "leerer Ordner"))
        second = os.path.join(pc.files, "zweite-Datei.txt")
        write(second, os.urandom(1000))
        expected = {os.path.join("Ordner-Ä", rel.replace(":", "_")): os.path.join(top, rel) for rel in tree}
        expected["zweite-Datei.txt"] = second
        entries = 1 + len(tree) + 3 + 1  # the folder, its files, sub, sub/tief, the empty folder, the second file

        # The session is up before both clipboard workers are: copy again until an offer lands.
        offered = False
        for _ in range(6):
            pc.play(f"copyfiles {top} {second}")
            if wait_for(lambda: laptop.has(f"write files {entries}"), 10):
                offered = True
                break
        check(offered, f"the laptop offers the PC's {entries} entries as virtual files ({laptop.lines()[-3:]})")
        check(not any(t["direction"] == "receive" for t in laptop.transfers()),
              "nothing is fetched or recorded before the paste")

        dest = os.path.join(laptop.files, "Einfügen")
        check(laptop.play(f"pastefiles {dest}"), "the paste ran")
        check(laptop.has(f"pastefiles {entries}"), f"the paste wrote every entry ({laptop.lines()[-3:]})")
        for rel, src in expected.items():
            out = os.path.join(dest, rel)
            check(os.path.isfile(out) and b3sum(out) == b3sum(src), f"b3sum agrees for {rel}")
        check(os.path.isdir(os.path.join(dest, "Ordner-Ä", "leerer Ordner")), "the empty folder is there")
        empty = os.path.join(dest, "Ordner-Ä", "leer.txt")
        check(os.path.isfile(empty) and os.path.getsize(empty) == 0, "the empty file is empty")

        def pasted():
            return [t for t in laptop.transfers() if t["direction"] == "receive"]
        check(wait_for(lambda: [t["status"] for t in pasted()] == ["done"]),
              f"the laptop's history entry of the paste is done ({pasted()})")
        if pasted():
            t = pasted()[0]
            check(t["name"] == "Ordner-Ä und 1 weitere" and t["files"] == 5 and t.get("path") is None,
                  f"it names the selection, counts the files and has no folder ({t})")
        check(not pc.transfers(), f"the PC records nothing for the files it served ({pc.transfers()})")

        # A paste still reading when the PC goes away: it fails with its error text, and its
        # history entry reads failed. Larger than the stream's receive window, read slowly, so
        # the PC cannot have sent it all before it goes.
        big_dir = os.path.join(pc.files, "groß")
        write(os.path.join(big_dir, "film.bin"), os.urandom(1 << 20) * 48)
        pc.play(f"copyfiles {big_dir}")
        check(wait_for(lambda: laptop.has("write files 2")), "the large file is offered")
        with open(laptop.script, "a") as f:
            f.write(f"pastefiles {os.path.join(laptop.files, 'abgebrochen')} pace=20\n")

        def reading():
            return [t for t in pasted() if t["name"] == "groß" and t["status"] == "running" and t["done_bytes"] > 0]
        check(wait_for(reading), f"the large file is being read ({pasted()})")
        pc.proc.kill()
        pc.proc.wait(timeout=30)
        check(wait_for(lambda: any(l.startswith("error pastefiles: ") for l in laptop.lines()), 90),
              f"the paste fails ({laptop.lines()[-3:]})")
        error = next((l for l in laptop.lines() if l.startswith("error pastefiles: ")), "")
        check(len(error) > len("error pastefiles: "), f"with its error text ({error})")
        check(wait_for(lambda: [t["status"] for t in pasted() if t["name"] == "groß"] == ["failed"]),
              f"the history entry reads failed ({pasted()})")
        stored = [e for e in laptop.history() if field(e, "name", 2) == "groß"]
        check(len(stored) == 1 and field(stored[0], "status", 6) == "failed" and field(stored[0], "error", 10),
              f"transfers.json keeps it failed with its reason ({stored})")
        check(not any(l.startswith("error unreadable") for l in pc.lines() + laptop.lines()), "scripts ran cleanly")
        log = laptop.log()
        check("こんにちは" not in log and "ein Doppelpunkt" not in log, "no file content reaches the log")

        # The laptop's user quits while a paste still reads from the PC: the reading thread is
        # told the agent has gone, and the agent ends in order.
        pc.start()
        if check(wait_for(lambda: pc.connected() and laptop.connected(), 90), "the session is up again"):
            offered = False
            for _ in range(6):
                before = laptop.lines().count("write files 2")
                pc.play(f"copyfiles {big_dir}")
                if wait_for(lambda: laptop.lines().count("write files 2") > before, 10):
                    offered = True
                    break
            check(offered, "the large file is offered again")
            with open(laptop.script, "a") as f:
                f.write(f"pastefiles {os.path.join(laptop.files, 'beim-Beenden')} pace=20\n")
            check(wait_for(lambda: len([t for t in pasted() if t["name"] == "groß" and t["status"] == "running"
                                        and t["done_bytes"] > 0]) == 1),
                  f"the large file is being read again ({pasted()})")
            laptop.proc.send_signal(signal.SIGINT)
            check(cv.exit_code(laptop.proc, 60) == 0, f"the laptop agent ends in order ({laptop.proc.poll()})")
            cv.report_crashes(base)
    finally:
        if FAILURES:
            for m in (pc, laptop):
                for line in m.lines()[-30:]:
                    print(f"{m.name}| {line}")
        cv.end_agents([pc, laptop], base)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.isolate_network(AGENT, PAIR)
    sys.exit(main())
