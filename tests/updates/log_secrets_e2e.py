#!/usr/bin/env python3
"""Logs leave the machine (the diagnostics bundle, the partner's log fetch), so nothing secret
may be in them. Two agents with empty peer stores pair through their UI pipes with a code, then
the PC's user types on the laptop, copies a text to the shared clipboard and sends a file. Every
file of both agents' log folders is then searched for what the run used: the pairing code, the
stored identity and secret-store files (raw, hex and base64), the clipboard text, the file's
content and the typed letters."""
import base64
import glob
import os
import re
import secrets
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, free_udp_port  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
# The typed letters as keyboard usages (q x z j v k w), in one run the log could show.
TYPED = "qxzjvkw"
USAGES = [0x14, 0x1B, 0x1D, 0x0D, 0x19, 0x0E, 0x1A]


def wait_for(pred, limit=60.0):
    return cv.wait_for(pred, limit, step=0.05)


class Machine(cv.Agent):
    def __init__(self, base, name, pc, runtime):
        self.name = name
        root = os.path.join(base, name)
        self.inbox = os.path.join(base, "inbox-" + name)
        self.files = os.path.join(base, name + "-files")
        self.desktop = os.path.join(base, name + ".desktop")
        self.clipboard = os.path.join(base, name + ".clipboard")
        os.makedirs(self.files)
        os.makedirs(os.path.join(root, "config"), exist_ok=True)
        open(self.desktop, "w").close()
        open(self.clipboard, "w").close()
        port = free_udp_port()
        role = ("input_source = true\nheadset_sink = true\nstream_source = false\n" if pc else
                "input_source = false\nheadset_sink = false\nstream_source = true\n")
        with open(os.path.join(root, "config", "config.toml"), "w") as f:
            f.write(f'schema_version = 1\n\n[device]\nname = "{name}"\n{role}onboarding_done = true\n\n'
                    f'[network]\nport = {port}\n\n[files]\ntarget_dir = "{self.inbox}"\n')
        super().__init__(AGENT, root, runtime, f"ls-{name}-{os.getpid()}", port, CORVANE_SIM_SCRIPT=self.desktop,
                         CORVANE_SIM_CLIPBOARD=self.clipboard)

    def record(self, name):
        try:
            return open(os.path.join(self.root, "data", name), encoding="utf-8", errors="replace").read()
        except FileNotFoundError:
            return ""

    def play_desktop(self, text):
        with open(self.desktop, "a") as f:
            f.write(text)

    def play_clipboard(self, text):
        with open(self.clipboard, "a") as f:
            f.write(text + "\n")

    def transfer(self, tid):
        for t in self.state().get("transfers", []):
            if t["id"] == tid:
                return t
        return None


def forms(data):
    """A secret's byte forms as a log line could hold them."""
    out = [data.hex(), data.hex().upper(), base64.b64encode(data).decode(), base64.urlsafe_b64encode(data).decode().rstrip("=")]
    return [f for f in out if len(f) >= 16]


def stored_secrets(root):
    """The identity and secret-store files of a data root, each with its forms (and those of every
    32-byte stretch, in case a key inside is logged by itself)."""
    found = {}
    for path in glob.glob(os.path.join(root, "**", "*"), recursive=True):
        name = os.path.basename(path)
        if os.path.isfile(path) and ("identity" in name or "secret" in name or name.endswith(".key")):
            data = open(path, "rb").read()
            pieces = forms(data) + [f for i in range(0, max(0, len(data) - 31), 16) for f in forms(data[i:i + 32])]
            found[os.path.relpath(path, root)] = pieces
    return found


def log_files(root):
    return [p for p in glob.glob(os.path.join(root, "data", "logs", "**", "*"), recursive=True) if os.path.isfile(p)]


def exercise(pc, laptop):
    """Pairs the two, types, copies and sends; what was used, or None when the run broke off."""
    check(wait_for(lambda: os.path.exists(pc.sock) and os.path.exists(laptop.sock)), "both pipes open")
    shown = pc.request({"type": "start_pairing"}, timeout=40) or {}
    code = (shown.get("data") or {}).get("code")
    if not check(isinstance(code, str) and len(code) >= 6, f"the PC shows a code ({shown})"):
        return None
    started = laptop.request({"type": "pair_with", "device_id": None, "address": f"127.0.0.1:{pc.port}",
                              "code": code}, timeout=40) or {}
    check(started.get("data") == {"started": True}, f"pair_with starts ({started})")
    if not check(wait_for(lambda: pc.connected() and laptop.connected(), 90), "paired, and a session follows"):
        return None

    # Typing on the laptop: over the shared edge, then the letters.
    keys = "".join(f"key {u} down\nkey {u} up\n" for u in USAGES)
    pc.play_desktop("cursor 1900 540\nmove 10 0 2\nwait remote\n" + keys + "mark typed\n")
    check(wait_for(lambda: f"inject key {USAGES[-1]} up" in laptop.record("sim-desktop.log")),
          "the letters were typed on the laptop")

    # The clipboard: a copy on the PC is written on the laptop (the copy is repeated until the
    # clipboard workers watch, as a busy machine starts them late).
    clip_text = "Kontonummer-" + secrets.token_hex(12)
    clip = os.path.join(pc.files, "clip.txt")
    with open(clip, "w") as f:
        f.write(clip_text)
    arrived = False
    for _ in range(6):
        pc.play_clipboard(f"copy text/plain={clip}")
        if wait_for(lambda: "write text" in laptop.record("sim-clipboard.log"), 10):
            arrived = True
            break
    check(arrived, "the copied text reached the laptop")

    # A file.
    content = "Vertraulicher Inhalt " + secrets.token_hex(16) + "\n"
    sent = os.path.join(pc.files, "brief.txt")
    with open(sent, "w") as f:
        f.write(content)
    reply = pc.request({"type": "send_files", "paths": [sent]}, timeout=60) or {}
    tid = (reply.get("data") or {}).get("transfer_id")
    done = isinstance(tid, int) and wait_for(lambda: (laptop.transfer(tid) or {}).get("status") == "done", 60)
    check(done, f"the file arrived ({reply})")
    if done:
        with open(os.path.join(laptop.inbox, "brief.txt")) as f:
            check(f.read() == content, "as sent")
    return code, clip_text, content


def scan(machines, code, clip_text, content):
    wanted = {"the pairing code": [re.compile(r"(?<!\d)" + re.escape(code) + r"(?!\d)")],
              "the clipboard text": [re.compile(re.escape(clip_text))],
              "the file's content": [re.compile(re.escape(content.strip()))],
              "the typed letters": [re.compile(TYPED, re.I),
                                    re.compile(r"(?<!\d)" + r"\D{1,3}".join(str(u) for u in USAGES) + r"(?!\d)"),
                                    re.compile(r"0x0?14\D{1,6}0x0?1[bB]\D{1,6}0x0?1[dD]")]}
    for m in machines:
        stored = stored_secrets(m.root)
        check(any("identity" in k for k in stored), f"{m.name}: its identity file is found to look for ({list(stored)})")
        for rel, pieces in stored.items():
            wanted[f"{m.name}'s {rel}"] = [re.compile(re.escape(p)) for p in pieces]
    for m in machines:
        files = log_files(m.root)
        check(any(os.path.basename(f).startswith("agent.log") for f in files), f"{m.name} wrote a log")
        text = "".join(open(f, encoding="utf-8", errors="replace").read() for f in files)
        raw = b"".join(open(f, "rb").read() for f in files)
        check("pair" in text and "session" in text, f"{m.name}: the log tells of the pairing and the session")
        for what, patterns in wanted.items():
            hits = [p.pattern[:40] for p in patterns if p.search(text)]
            check(not hits, f"{m.name}'s log holds no trace of {what} ({hits[:3]})")
        for rel in stored_secrets(m.root):
            with open(os.path.join(m.root, rel), "rb") as f:
                data = f.read()
            check(len(data) < 16 or data not in raw, f"{m.name}'s log holds no raw bytes of {rel}")


def main():
    base, runtime = cv.run_folder("cv-log-secrets-e2e-")
    pc, laptop = Machine(base, "pc", True, runtime), Machine(base, "laptop", False, runtime)
    try:
        pc.start()
        laptop.start()
        used = exercise(pc, laptop)
        for m in (pc, laptop):
            cv.end_process(m.proc, 30)
        if used:
            scan((pc, laptop), *used)
    finally:
        cv.report_crashes(base)
        cv.end_agents([pc, laptop], base)
    return cv.summary()


if __name__ == "__main__":
    cv.isolate_network(AGENT, timeout=300)
    sys.exit(main())
