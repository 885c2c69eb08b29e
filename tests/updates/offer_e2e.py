#!/usr/bin/env python3
"""An installer handed to the partner between two agents on loopback: an offer without install
reaches the laptop's UI, the laptop accepts, and the file lands in its Updates folder with the
sha256sum of the PC's file and a partner_update_ready event; when the file changes between the
offer and the transfer, the laptop drops it with the corrupt-update notification and both
transfer histories say failed."""
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import check, free_udp_port, wait_for  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])
CORRUPT = "Das empfangene Update ist beschädigt und wurde verworfen."


class Machine(cv.Agent):
    def __init__(self, base, name, runtime):
        self.name = name
        root = os.path.join(base, name)
        os.makedirs(os.path.join(root, "config"), exist_ok=True)
        port = free_udp_port()
        with open(os.path.join(root, "config", "config.toml"), "w") as f:
            f.write(f'schema_version = 1\n\n[device]\nname = "{name}"\nonboarding_done = true\n\n'
                    f'[network]\nport = {port}\n')
        super().__init__(AGENT, root, runtime, f"u-{name}-{os.getpid()}", port)
        self.updates = os.path.join(root, "data", "Updates")

    def history(self):
        try:
            return json.load(open(os.path.join(self.root, "data", "transfers.json"), encoding="utf-8"))
        except (OSError, ValueError):
            return []


def sha256sum(path):
    return subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True).stdout.split()[0]


def event(pipe, kind, pred=lambda e: True):
    push = pipe.push_where(lambda p: p.get("type") == "event" and p["event"].get("kind") == kind and pred(p["event"]))
    return push["event"] if push else None


def offer_and_accept(pc, laptop, installer, version, change_before_accept=None):
    """Offers the file without install, waits for the laptop's UI to see it, optionally changes
    the file, accepts; returns the laptop's UI connection for what follows."""
    ui = cv.UiPipe(laptop.sock, timeout=60)
    ui.request({"type": "get_state"})  # the connection now receives pushes
    reply = pc.request({"type": "offer_partner_update", "path": installer, "version": version, "install": False})
    check(reply and reply.get("ok") is True and reply.get("data", {}).get("offered") is True, f"the PC offers ({reply})")
    offered = event(ui, "partner_update_offered", lambda e: e.get("version") == version)
    check(offered is not None and offered.get("size") == os.path.getsize(installer) and offered.get("from") == "pc",
          f"the laptop's UI sees the offer ({offered})")
    if change_before_accept:
        change_before_accept()
    reply = ui.request({"type": "answer_partner_update", "accept": True})
    check(reply.get("ok") is True, f"the laptop accepts ({reply})")
    return ui


def main():
    base, runtime = cv.run_folder("cv-offer-e2e-")
    pc, laptop = Machine(base, "pc", runtime), Machine(base, "laptop", runtime)
    try:
        if not cv.pair_roots(PAIR, pc, laptop):
            return 1
        pc.start(stderr=subprocess.DEVNULL)
        laptop.start(stderr=subprocess.DEVNULL)
        if not check(wait_for(lambda: pc.connected() and laptop.connected(), 90), "session up"):
            return 1

        # A good installer.
        src = os.path.join(base, "src")
        os.makedirs(src)
        installer = os.path.join(src, "Corvane-Setup-9.8.7.exe")
        with open(installer, "wb") as f:
            f.write(os.urandom(3_000_000))
        with offer_and_accept(pc, laptop, installer, "9.8.7-abcdef0") as ui:
            ready = event(ui, "partner_update_ready")
            landed = os.path.join(laptop.updates, "Corvane-Setup-9.8.7.exe")
            if not check(ready is not None and ready.get("version") == "9.8.7-abcdef0" and ready.get("path") == landed,
                         f"the laptop's UI is told the installer is ready ({ready})"):
                # What the laptop did with the file and its pushes, for the one who reads the failure.
                print("".join(line for line in laptop.log().splitlines(keepends=True)
                              if any(k in line for k in ("files", "updates", "ipc_server"))), flush=True)
            check(os.path.isfile(landed) and sha256sum(landed) == sha256sum(installer),
                  "the file in the laptop's Updates has the PC file's sha256sum")

        # The file changes after its hash went out.
        changed = os.path.join(src, "Corvane-Setup-9.8.8.exe")
        with open(changed, "wb") as f:
            f.write(os.urandom(2_000_000))

        def tamper():
            with open(changed, "r+b") as f:
                f.seek(1000)
                f.write(b"\x00" * 16 if f.read(16) != b"\x00" * 16 else b"\x01" * 16)

        with offer_and_accept(pc, laptop, changed, "9.8.8-abcdef1", tamper) as ui:
            note = event(ui, "notification", lambda e: e.get("text") == CORRUPT)
            check(note is not None and note.get("level") == "error", f"the laptop shows the corrupt update ({note})")
        dropped = os.path.join(laptop.updates, "Corvane-Setup-9.8.8.exe")
        check(wait_for(lambda: not os.path.exists(dropped), 10), "the laptop deleted the file")

        def last_status(m):
            hist = [h for h in m.history() if h.get("name") == "Corvane-Setup-9.8.8.exe"]
            return hist[-1].get("status") if hist else None
        check(wait_for(lambda: last_status(laptop) == "failed", 20), f"the laptop's history says failed ({last_status(laptop)})")
        check(wait_for(lambda: last_status(pc) == "failed", 20), f"the PC's history says failed ({last_status(pc)})")
    finally:
        cv.end_process(pc.proc, 10)
        cv.end_process(laptop.proc, 10)
        cv.report_crashes(base)
        shutil.rmtree(base, ignore_errors=True)
    return cv.summary()


if __name__ == "__main__":
    sys.exit(main())
