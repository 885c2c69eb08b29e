#!/usr/bin/env python3
"""A full layout gives up the placements of a device no longer paired first.

A PC's 64 placements: first the one the user gave the paired laptop's external monitor, now
unplugged (at -2560, -300), then 62 of a device paired long ago, then the PC's own screen. The
laptop connects with a screen that has no placement yet: one of the old device's placements makes
room for it, and the unplugged monitor keeps the user's place, in config.toml and across a
restart of the PC."""
import os
import sys
import tomllib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import check  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])
GONE = "0190a6e2-7b3c-7def-8123-00000000dead"
UNPLUGGED = 9  # the laptop's external monitor: no screen of the stand-in has this id


def row(device, screen, x, y):
    return f'\n[[layout.placement]]\ndevice_id = "{device}"\nscreen_id = {screen}\nx = {x}\ny = {y}\n'


def placements(pc):
    with open(os.path.join(pc.root, "config", "config.toml"), "rb") as f:
        return tomllib.load(f)["layout"]["placement"]


def main():
    base, runtime = cv.run_folder("cv-layout-room-e2e-")
    pc = cv.Agent(AGENT, os.path.join(base, "pc"), runtime, f"lr-pc-{os.getpid()}")
    laptop = cv.Agent(AGENT, os.path.join(base, "laptop"), runtime, f"lr-lt-{os.getpid()}")
    pc.name, laptop.name = "PC", "Laptop"
    try:
        cv.write_role_config(pc.root, pc.name, True, pc.port)
        cv.write_role_config(laptop.root, laptop.name, False, laptop.port)
        if not cv.pair_roots(PAIR, pc, laptop):
            return cv.summary()
        # The ids the pairing gave them, from their first start.
        pc.start()
        laptop.start()
        if not check(cv.wait_for(pc.connected, 90) and cv.wait_for(laptop.connected, 30), "the PC and laptop connect"):
            return cv.summary()
        laptop_id, own_id = laptop.state()["device"]["id"], pc.state()["device"]["id"]
        own_screen = next(s for s in pc.state()["screens"]["screens"] if s["device_id"] == own_id)["id"]
        for node in (laptop, pc):
            cv.shut_down(node, node.name)

        rows = (row(laptop_id, UNPLUGGED, -2560, -300) + "".join(row(GONE, i, i * 10, 0) for i in range(62)) +
                row(own_id, own_screen, 0, 0))
        cv.write_role_config(pc.root, pc.name, True, pc.port, extra=rows)
        pc.start()
        laptop.start()
        if not check(cv.wait_for(pc.connected, 90) and cv.wait_for(laptop.connected, 30), "they connect again"):
            return cv.summary()

        def placed():
            rows = pc.request({"type": "get_config"})["data"]["layout"]["placement"]
            present = [r for r in rows if r["device_id"] == laptop_id and r["screen_id"] != UNPLUGGED]
            return rows if present else None

        now = cv.wait_for(placed, 20) and placed()
        check(bool(now), "the laptop's screen is placed")
        if now:
            kept = [r for r in now if r["device_id"] == laptop_id and r["screen_id"] == UNPLUGGED]
            check(kept == [{"device_id": laptop_id, "screen_id": UNPLUGGED, "x": -2560, "y": -300}],
                  f"the unplugged monitor of the paired laptop keeps the user's place ({kept})")
            gone = [r for r in now if r["device_id"] == GONE]
            check(len(now) == 64 and len(gone) == 61 and gone[0]["screen_id"] == 1,
                  f"the oldest placement of the device no longer paired made room ({len(now)} kept, {len(gone)} of it)")
        for node in (laptop, pc):
            cv.shut_down(node, node.name)
        saved = placements(pc)
        check(any(r["device_id"] == laptop_id and r["screen_id"] == UNPLUGGED and (r["x"], r["y"]) == (-2560, -300)
                  for r in saved), "config.toml keeps it")
        pc.start()
        if check(cv.wait_for(lambda: pc.proc.poll() is None and pc.state(), 30), "the PC starts again"):
            rows = pc.request({"type": "get_config"})["data"]["layout"]["placement"]
            check(any(r["device_id"] == laptop_id and r["screen_id"] == UNPLUGGED and r["x"] == -2560 for r in rows),
                  "and after the restart the place is still the user's")
            cv.shut_down(pc, pc.name)
    finally:
        cv.end_agents([pc, laptop], base)
    return cv.summary()


if __name__ == "__main__":
    cv.isolate_network(*sys.argv[1:])
    sys.exit(main())
