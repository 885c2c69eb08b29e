#!/usr/bin/env python3
"""The shared clipboard between two agents on loopback, each with an in-memory clipboard played
through its script file (CORVANE_SIM_CLIPBOARD) and read back from its record file
(sim-clipboard.log): text pastes at once; HTML, rich text and PNG arrive on paste byte for byte
(b3sum judges); sensitive, switched-off and over-limit content is refused with its text; nothing
comes back as an offer; a file offer waits for the pointer; the session's end clears the delayed
formats."""
import os
import shutil
import subprocess
import sys
import tempfile
import zlib
import struct

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, free_udp_port  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])
REFUSED = "Zwischenablage nicht synchronisiert: "


def wait_for(pred, limit=60.0):
    return cv.wait_for(pred, limit, step=0.02)


def b3sum(path):
    return subprocess.run(["b3sum", "--no-names", path], capture_output=True, text=True, check=True).stdout.strip()


def png(width, height):
    rows = b"".join(b"\0" + bytes((x * 7 + y * 13) % 256 for x in range(width * 4)) for y in range(height))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class Machine(cv.Agent):
    def __init__(self, base, name, pc, port, runtime, clipboard_config=""):
        self.name = name
        root = os.path.join(base, name)
        self.files = os.path.join(base, name + "-files")
        os.makedirs(self.files)
        self.desktop = os.path.join(base, name + ".desktop")
        self.script = os.path.join(base, name + ".clipboard")
        self.record = os.path.join(root, "data", "sim-clipboard.log")
        self.desktop_record = os.path.join(root, "data", "sim-desktop.log")
        open(self.script, "w").close()
        open(self.desktop, "w").close()
        cv.write_role_config(root, name, pc, port, f'\n[clipboard]\n{clipboard_config}')
        super().__init__(AGENT, root, runtime, f"cb-{name}-{os.getpid()}", port, CORVANE_SIM_CLIPBOARD=self.script,
                         CORVANE_SIM_SCRIPT=self.desktop)
        self.marks = 0

    def file(self, name, data):
        path = os.path.join(self.files, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def play(self, text):
        """Runs the lines; True once they all ran."""
        self.marks += 1
        mark = f"step {self.marks}"
        with open(self.script, "a") as f:
            f.write(text + f"\nmark {mark}\n")
        return wait_for(lambda: ("mark " + mark) in self.lines())

    def lines(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def desktop_state(self):
        try:
            with open(self.desktop_record, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return {}
        for line in reversed(lines):
            if line.startswith("state "):
                return dict(kv.split("=", 1) for kv in line[len("state "):].split(" "))
        return {}

    def has(self, prefix):
        return any(l.startswith(prefix) for l in self.lines())

    def count(self, prefix):
        return sum(1 for l in self.lines() if l.startswith(prefix))

    def paste(self, mime, name):
        """Pastes `mime` into a file; the record line of the paste."""
        out = os.path.join(self.files, name)
        before = len(self.lines())
        self.play(f"paste {mime} {out}")
        for l in self.lines()[before:]:
            if l.startswith(("paste " + mime, "error paste " + mime)):
                return l, out
        return "", out


def main():
    base = tempfile.mkdtemp(prefix="cv-clipboard-e2e-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    pc = Machine(base, "pc", True, free_udp_port(), runtime)
    laptop = Machine(base, "laptop", False, free_udp_port(), runtime, "max_size_mb = 1\n")
    try:
        if not cv.pair_roots(PAIR, pc, laptop):
            return 1
        pc.start()
        laptop.start()
        if not check(wait_for(lambda: pc.desktop_state().get("capture") == "1", 90), "session up: the PC captures input"):
            return 1

        # Plain text: written on the laptop at once, pasted there without asking the PC.
        text = pc.file("text.txt", "Grüße vom PC\r\n".encode())
        # The session is up before both clipboard workers are: a copy made before the PC's worker
        # watches its clipboard is not seen, so copy again until one arrives (a busy machine).
        arrived = False
        for _ in range(6):
            pc.play(f"copy text/plain={text}")
            if wait_for(lambda: laptop.has("write text"), 10):
                arrived = True
                break
        check(arrived, "the copied text reached the laptop's clipboard")
        line, out = laptop.paste("text/plain", "text.out")
        check(line == f"paste text/plain size={os.path.getsize(text)} b3={b3sum(text)}", f"the text pastes as copied ({line})")

        # HTML, rich text and a PNG: announced, fetched when pasted, byte for byte.
        html = pc.file("a.html", b"<html><body><p>Gr\xc3\xbc\xc3\x9fe <b>fett</b></p></body></html>")
        rtf = pc.file("a.rtf", b"{\\rtf1\\ansi {\\b fett} normal}")
        image = pc.file("a.png", png(300, 200))
        plain = pc.file("a.txt", b"fett normal")
        pc.play(f"copy text/html={html} text/rtf={rtf} image/png={image} text/plain={plain}")
        check(wait_for(lambda: laptop.has("write offer text/html,text/rtf,image/png,text/plain")),
              f"the laptop announces the PC's formats ({laptop.lines()[-3:]})")
        for mime, src in (("text/html", html), ("text/rtf", rtf), ("image/png", image), ("text/plain", plain)):
            line, out = laptop.paste(mime, os.path.basename(src) + ".out")
            check(line.endswith(f"size={os.path.getsize(src)} b3={b3sum(src)}"), f"{mime} pastes byte for byte ({line})")
            check(os.path.exists(out) and b3sum(out) == b3sum(src), f"b3sum agrees for the pasted {mime}")

        # No echo: the laptop's writes raised no events there, and nothing came back to the PC.
        check(laptop.count("event") == 0, f"the laptop saw no change of its own writes ({laptop.lines()})")
        check(not pc.has("write"), f"nothing came back to the PC as an offer ({pc.lines()})")

        # A copy the laptop's user makes goes to the PC (within the echo time of the last write).
        back = laptop.file("back.txt", b"vom Laptop")
        laptop.play(f"copy text/plain={back}")
        check(wait_for(lambda: pc.has("write text size=10")), "the laptop's own copy reached the PC")

        # A real copy of the same formats right after a partner's offer landed is a change, not
        # an echo: it goes to the PC.
        writes = laptop.count("write offer")
        pc.play(f"copy text/html={html} image/png={image}")
        check(wait_for(lambda: laptop.count("write offer") > writes), "the PC's HTML and image are announced")
        own_html = laptop.file("own.html", b"<p>vom Laptop</p>")
        own_png = laptop.file("own.png", png(3, 2))
        laptop.play(f"copy text/html={own_html} image/png={own_png}")
        check(wait_for(lambda: pc.has("write offer text/html,image/png")),
              "the laptop's own copy of the same formats reached the PC at once")

        # Sensitive content stays home; its text is logged, never its content.
        secret = pc.file("secret.txt", b"hunter2-geheim")
        pc.play(f"copy text/plain={secret} sensitive")
        check(wait_for(lambda: REFUSED + "Sensibler Inhalt (z. B. Passwort-Manager) wird nicht synchronisiert" in pc.log()),
              "the PC refuses the password manager's copy with its text")
        marker = pc.file("marker.txt", b"marker after the secret")
        pc.play(f"copy text/plain={marker}")
        check(wait_for(lambda: laptop.has(f"write text size={os.path.getsize(marker)}")), "the next copy arrives")
        check(laptop.count("write text size=14 ") == 0, "the secret never reached the laptop")

        # Over the laptop's 1 MiB limit: text announced too large is refused; HTML of unknown size
        # is refused when its answer is pasted.
        big_text = pc.file("big.txt", b"x" * (2 * 1024 * 1024))
        pc.play(f"copy text/plain={big_text}")
        check(wait_for(lambda: REFUSED + "Inhalt des Partners zu groß (2.0 MiB > Limit 1.0 MiB)" in laptop.log()),
              "the laptop refuses the large text with both sizes")
        big_html = pc.file("big.html", b"<p>" + b"y" * (2 * 1024 * 1024) + b"</p>")
        writes = laptop.count("write offer")
        pc.play(f"copy text/html={big_html}")
        check(wait_for(lambda: laptop.count("write offer") > writes), "the large HTML is announced (size unknown)")
        line, _ = laptop.paste("text/html", "big.out")
        check(line == "error paste text/html: Antwort überschreitet das Größenlimit", f"its paste is refused ({line})")

        # Settings take effect: receiving switched off on the laptop, then on again.
        with cv.UiPipe(laptop.sock) as p:
            p.exchange({"type": "set_feature", "feature": "clipboard", "enabled": False})
        off = pc.file("off.txt", b"while off")
        pc.play(f"copy text/plain={off}")
        check(wait_for(lambda: REFUSED + "Empfang der Zwischenablage ist deaktiviert" in laptop.log()),
              "with the switch off the laptop refuses with its text")
        with cv.UiPipe(laptop.sock) as p:
            p.exchange({"type": "set_feature", "feature": "clipboard", "enabled": True})
        on = pc.file("on.txt", b"on again!")
        pc.play(f"copy text/plain={on}")
        check(wait_for(lambda: laptop.has("write text size=9 ")), "switched on again, the copy arrives")

        # A file offer waits for the pointer: only after crossing does the laptop put the files
        # on its clipboard (as virtual files of the file transfer).
        folder = os.path.join(pc.files, "folder")
        os.makedirs(os.path.join(folder, "sub"))
        with open(os.path.join(folder, "sub", "f.bin"), "wb") as f:
            f.write(os.urandom(5000))
        pc.play(f"copyfiles {folder}")
        check(wait_for(lambda: "partner file offer held until the pointer arrives" in laptop.log()),
              "the laptop holds the PC's file offer")
        check(not laptop.has("write files"), "nothing happens with the files before the pointer arrives")
        marker2 = pc.file("marker2.txt", b"after the files")
        laptop_writes = laptop.count("write text")
        with open(pc.desktop, "a") as f:
            f.write("cursor 1900 540\nmove 10 0 2\nwait remote\nmove 0 5 1\n")
        check(wait_for(lambda: pc.desktop_state().get("mode") == "1"), "the pointer crossed to the laptop")
        check(wait_for(lambda: laptop.has("write files 3")), "at the pointer's arrival the held file offer is taken up")
        check(REFUSED + "Dateiübertragung ist nicht verfügbar" not in laptop.log(), "the file transfer's sink is in place")
        pc.play(f"copy text/plain={marker2}")
        check(wait_for(lambda: laptop.count("write text") > laptop_writes), "text still flows after the file offer")

        # No clipboard content reaches a log.
        for m in (pc, laptop):
            log = m.log()
            check("hunter2" not in log and "Grüße vom PC" not in log and "fett" not in log,
                  f"the {m.name}'s log holds no clipboard content")

        # The session's end clears the delayed formats on the laptop.
        pc.play(f"copy text/html={html}")
        check(wait_for(lambda: laptop.count("write offer text/html") >= 3), "a last delayed offer on the laptop")
        pc.proc.kill()
        pc.proc.wait(timeout=30)
        check(wait_for(lambda: laptop.has("clear")),
              "the lost session took the delayed formats away")
        line, _ = laptop.paste("text/html", "gone.out")
        check(line.startswith("error paste text/html: nothing to paste"), f"nothing left to paste ({line})")
        check(not any(l.startswith("error unreadable") for l in pc.lines() + laptop.lines()), "scripts ran cleanly")
    finally:
        for m in (pc, laptop):
            if m.proc and m.proc.poll() is None:
                m.proc.kill()
                m.proc.wait()
            if m.proc and m.proc.stderr:
                err = m.proc.stderr.read()
                if err.strip() and FAILURES:
                    print(f"--- {m.name} stderr ---\n{err[-4000:]}", flush=True)
            if FAILURES:
                for line in m.lines()[-40:]:
                    print(f"{m.name}| {line}")
                print(f"--- {m.name} log ---\n{m.log()[-6000:]}")
        shutil.rmtree(base, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.isolate_network(AGENT, PAIR)
    sys.exit(main())
