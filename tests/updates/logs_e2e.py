#!/usr/bin/env python3
"""Partner logs and the diagnostics bundle between two agents on loopback: the PC fetches the
laptop's logs and stores the very tails that are computed here from the laptop's files (the
newest first, 768 KiB at most, cut at a line start, invalid UTF-8 replaced, links and other
names left out); the UI reads one of them back; the PC's bundle passes unzip -t, and zipinfo
shows stored entries of 1980-01-01 in the expected order and no identity.bin."""
import os
import re
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, free_udp_port, wait_for  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])
MAX_FILE = 786_432


class Machine(cv.Agent):
    def __init__(self, base, name, runtime):
        self.name = name
        root = os.path.join(base, name)
        os.makedirs(os.path.join(root, "config"), exist_ok=True)
        os.makedirs(os.path.join(root, "data", "logs"), exist_ok=True)
        port = free_udp_port()
        with open(os.path.join(root, "config", "config.toml"), "w") as f:
            f.write(f'schema_version = 1\n\n[device]\nname = "{name}"\nonboarding_done = true\n\n'
                    f'[network]\nport = {port}\n')
        super().__init__(AGENT, root, runtime, f"l-{name}-{os.getpid()}", port)
        self.logs = os.path.join(root, "data", "logs")


def numbered(size):
    out = bytearray()
    i = 0
    while len(out) < size:
        out += f"Zeile {i} mit etwas Text\n".encode()
        i += 1
    return bytes(out[:size])


def tail(data):
    """What the partner sends of a file: its last 768 KiB, from the first whole line on when the
    cut falls inside the file, as text with U+FFFD for bad bytes."""
    cut = len(data) > MAX_FILE
    text = data[-MAX_FILE:].decode("utf-8", errors="replace") if cut else data.decode("utf-8", errors="replace")
    if cut and "\n" in text:
        text = text[text.index("\n") + 1:]
    return text, cut


def events_of(pipe, kind):
    push = pipe.push_where(lambda p: p.get("type") == "event" and p["event"].get("kind") == kind)
    return push["event"] if push else None


def check_logs(pc, laptop, base):
    now = time.time()
    files = {
        "big.log": (numbered(1_000_000), now + 3000),
        "whole.log": (numbered(MAX_FILE), now + 2000),
        "bad.log": (b"ok \xff\xfe ende\n", now + 1000),
        "x.LOG": (b"upper case\n", now + 4000),
        "notes-1.txt": (b"no log name\n", now + 4000),
    }
    for name, (data, mtime) in files.items():
        path = os.path.join(laptop.logs, name)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (mtime, mtime))
    secret = os.path.join(base, "secret.txt")
    with open(secret, "w") as f:
        f.write("geheim\n")
    os.symlink(secret, os.path.join(laptop.logs, "link.log"))
    os.utime(os.path.join(laptop.logs, "link.log"), (now + 5000, now + 5000), follow_symlinks=False)

    with cv.UiPipe(pc.sock, timeout=40) as c:
        reply = c.request({"type": "get_peer_log", "name": "big.log"})
        check(reply.get("ok") is False and reply.get("error") == "Noch keine Logs abgerufen",
              f"nothing to read before a fetch ({reply})")
        reply = c.request({"type": "fetch_peer_logs"})
        check(reply.get("ok") is True and reply.get("data") == {"started": True}, f"the fetch starts ({reply})")
        ev = events_of(c, "peer_logs")
        if not check(ev is not None and ev.get("error") is None and ev.get("folder"), f"the logs arrive ({ev})"):
            return
        names = [f["name"] for f in ev["files"]]
        check(names[:4] == ["system-info.txt", "big.log", "whole.log", "bad.log"],
              f"system-info.txt first, then the newest logs ({names})")
        check(all(n.startswith("agent.log.") for n in names[4:]) and len(names) >= 5,
              f"then the laptop's own running log; no link, no x.LOG, no .txt ({names})")
        check(ev["peer"] == "laptop", f"the peer is named ({ev['peer']})")
        folder = ev["folder"]
        check(os.path.dirname(folder) == os.path.join(pc.root, "data", "peer-logs")
              and re.fullmatch(r"laptop-\d+", os.path.basename(folder)) is not None, f"saved under peer-logs ({folder})")
        rows = {f["name"]: f for f in ev["files"]}
        for name in ("big.log", "whole.log", "bad.log"):
            want, cut = tail(files[name][0])
            saved = open(os.path.join(folder, name), "rb").read().decode("utf-8")
            check(saved == want, f"{name}: the saved tail is the one computed here ({len(saved)} vs {len(want)})")
            check(rows[name]["truncated"] is cut and rows[name]["size"] == len(files[name][0]),
                  f"{name}: size and truncation ({rows[name]})")
        # The running log grows meanwhile: what was sent is a run of its lines (the newest bytes
        # of the size it was listed with, from a line start when it grew in between). Its last
        # line may have been read half-written (a cut character then reads as U+FFFD), so whole
        # lines count.
        live = names[4]
        sent = open(os.path.join(folder, live), "rb").read()
        whole_lines = sent[:sent.rfind(b"\n") + 1]
        now_bytes = open(os.path.join(laptop.logs, live), "rb").read()
        at = now_bytes.find(whole_lines)
        check(len(whole_lines) > 0 and at >= 0 and (at == 0 or now_bytes[at - 1:at] == b"\n"),
              f"{live}: lines of the running log as it was then")
        check(not rows[live]["truncated"] and len(whole_lines) <= rows[live]["size"], f"{live}: read whole as listed ({rows[live]})")
        info = open(os.path.join(folder, "system-info.txt"), encoding="utf-8").read()
        check(info.startswith("Corvane ") and "\nos: " in info and "\npeer: " in info and "device: laptop (" in info,
              f"the laptop's system information ({info[:200]!r})")
        check("geheim" not in "".join(open(os.path.join(folder, n), encoding="utf-8", errors="replace").read()
                                      for n in os.listdir(folder) if os.path.isfile(os.path.join(folder, n))),
              "the linked file stayed on the laptop")

        reply = c.request({"type": "get_peer_log", "name": "bad.log"})
        check(reply.get("ok") is True and reply.get("data") == {"name": "bad.log", "content": "ok \ufffd\ufffd ende\n",
                                                                "truncated": False, "size": len(files["bad.log"][0])},
              f"the UI reads a file back ({reply})")
        reply = c.request({"type": "get_peer_log", "name": "BAD.log"})
        check(reply.get("error") == "Log \u201eBAD.log\u201c nicht gefunden", f"names are exact ({reply})")
    check(wait_for(lambda: "partner logs received" in pc.log(), 10), "the PC logs the receipt")
    check(wait_for(lambda: "partner requested our logs" in laptop.log(), 10), "the laptop logs the request")


def check_bundle(pc, base):
    target = os.path.join(base, "support")
    with cv.UiPipe(pc.sock, timeout=40) as c:
        reply = c.request({"type": "export_diagnostics", "target": target})
        path = (reply.get("data") or {}).get("path")
        if not check(reply.get("ok") is True and path and os.path.dirname(path) == target,
                     f"the bundle is written into the folder ({reply})"):
            return
        ev = events_of(c, "diagnostics_exported")
        check(ev is not None and ev.get("path") == path, f"the UI is told the path ({ev})")
    check(re.fullmatch(r"corvane-diagnostics-\d+\.zip", os.path.basename(path)) is not None, f"its name ({path})")
    t = subprocess.run(["unzip", "-t", path], capture_output=True, text=True)
    check(t.returncode == 0 and "No errors detected" in t.stdout, f"unzip -t passes ({t.stdout[-300:]})")
    z = subprocess.run(["zipinfo", "-s", "-T", path], capture_output=True, text=True)
    entries = []
    for line in z.stdout.splitlines():
        # permissions, version, system, size, type, method, date.time, name
        parts = line.split(None, 7)
        if len(parts) == 8 and parts[5].isalpha() and len(parts[5]) == 4:
            entries.append(parts)
    names = [e[7] for e in entries]
    check(all(e[5] == "stor" for e in entries), f"every entry stored ({z.stdout})")
    check(all(e[6] == "19800101.000000" for e in entries), f"every entry dated 1980-01-01 00:00 ({z.stdout})")
    check(names[:3] == ["system-info.txt", "config.toml", "peers.toml"], f"the fixed entries first ({names})")
    check(len(names) > 3 and all(n.startswith("logs/") for n in names[3:]), f"then the logs ({names})")
    check(not any("identity" in n for n in names), f"no identity.bin ({names})")
    with zipfile.ZipFile(path) as zf:
        info = zf.read("system-info.txt").decode()
        check(info.startswith("Corvane ") and "\npeer: " in info and "\nrtt_us: " in info,
              f"the text with the session ({info[:300]!r})")
        check(zf.read("config.toml") == open(os.path.join(pc.root, "config", "config.toml"), "rb").read(),
              "config.toml as on disk")


def main():
    base, runtime = cv.run_folder("cv-logs-e2e-")
    pc, laptop = Machine(base, "pc", runtime), Machine(base, "laptop", runtime)
    try:
        if not cv.pair_roots(PAIR, pc, laptop):
            return 1
        pc.start(stderr=subprocess.DEVNULL)
        laptop.start(stderr=subprocess.DEVNULL)
        if not check(wait_for(lambda: pc.connected() and laptop.connected(), 90), "session up"):
            return 1
        check_logs(pc, laptop, base)
        check_bundle(pc, base)
    finally:
        cv.end_process(pc.proc, 10)
        cv.end_process(laptop.proc, 10)
        cv.report_crashes(base)
        cv.end_agents([pc, laptop], base)
    return cv.summary()


if __name__ == "__main__":
    sys.exit(main())
