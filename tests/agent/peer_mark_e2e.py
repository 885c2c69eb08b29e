#!/usr/bin/env python3
"""A renamed mark of another type in peers.toml loses no pairing.

A PC and a laptop agent on loopback pair through their UI pipes and connect; the laptop's user
renames the PC, so the laptop's peers.toml marks it `renamed = true`. The laptop is stopped, the
mark is made `renamed = "yes"` (a hand edit, another version), and the laptop is started again:
it keeps the file where it was, lists its partner, reconnects, and logs a warning naming the
peer. Counted as never renamed, the partner's own name follows it again."""
import glob
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import check  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
LIMIT = 60.0


def peers_path(node):
    return os.path.join(node.root, "config", "peers.toml")


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def peers(node):
    return node.state().get("peers") or []


def main():
    base, runtime = cv.run_folder("cv-peer-mark-e2e-")
    pc = cv.Agent(AGENT, os.path.join(base, "pc"), runtime, f"mark-pc-{os.getpid()}")
    laptop = cv.Agent(AGENT, os.path.join(base, "laptop"), runtime, f"mark-lt-{os.getpid()}")
    pc.name, laptop.name = "Schreibtisch-PC", "Laptop"
    try:
        cv.write_role_config(pc.root, pc.name, True, pc.port)
        cv.write_role_config(laptop.root, laptop.name, False, laptop.port)
        for node in (pc, laptop):
            node.start()
            check(cv.wait_for(lambda: os.path.exists(node.sock), limit=LIMIT), f"{node.name} starts")
        pc_id = pc.state()["device"]["id"]

        shown = pc.request({"type": "start_pairing"})
        check(shown and shown.get("ok") is True, f"the PC shows a code ({shown})")
        started = laptop.request({"type": "pair_with", "device_id": None, "address": f"127.0.0.1:{pc.port}",
                                  "code": shown["data"]["code"]})
        check(started and started.get("ok") is True, f"the laptop enters it ({started})")
        for node in (pc, laptop):
            check(cv.wait_for(node.connected, limit=LIMIT), f"{node.name} reaches a session after pairing")

        renamed = laptop.request({"type": "rename_peer", "device_id": pc_id, "name": "Mein Rechner"})
        check(renamed and renamed.get("ok") is True, f"the laptop's user renames the PC ({renamed})")
        check(cv.wait_for(lambda: "renamed = true" in read(peers_path(laptop)), limit=LIMIT),
              "the laptop's peers.toml marks the PC as renamed")

        cv.shut_down(laptop, "the laptop")
        text = read(peers_path(laptop))
        with open(peers_path(laptop), "w", encoding="utf-8") as f:
            f.write(text.replace("renamed = true", 'renamed = "yes"'))
        check('renamed = "yes"' in read(peers_path(laptop)), "the mark is now a string")

        laptop.start()
        check(cv.wait_for(lambda: os.path.exists(laptop.sock), limit=LIMIT), "the laptop starts again")
        listed = cv.wait_for(lambda: [p.get("id") for p in peers(laptop)] == [pc_id], limit=LIMIT)
        check(listed, f"it lists its partner ({peers(laptop)})")
        check(cv.wait_for(laptop.connected, limit=LIMIT) and cv.wait_for(pc.connected, limit=LIMIT),
              "and the two reconnect")
        aside = [p for p in glob.glob(peers_path(laptop) + "*") if p != peers_path(laptop)]
        check(not aside, f"peers.toml was not moved aside ({aside})")
        check(cv.wait_for(lambda: [p.get("name") for p in peers(laptop)] == [pc.name], limit=LIMIT),
              f"not renamed, the partner's own name is shown again ({peers(laptop)})")
        check(cv.wait_for(lambda: "renamed" not in read(peers_path(laptop)), limit=LIMIT),
              "the next save writes no mark")
        log = laptop.log()
        check("renamed mark is not true or false" in log and pc_id in log.split("renamed mark is not true or false")[1][:200],
              "the laptop logs a warning naming the peer")
        for node in (pc, laptop):
            cv.shut_down(node, node.name)
    except Exception as ex:  # a broken step fails the run with its reason
        check(False, f"unexpected: {ex!r}")
    finally:
        cv.report_crashes(base)
        cv.end_agents([pc, laptop], base)
    return cv.summary()


if __name__ == "__main__":
    cv.isolate_network(AGENT)
    sys.exit(main())
