#!/usr/bin/env python3
"""Two agents with empty peer stores on loopback, driven through their UI pipes: one shows a
code (start_pairing), the other enters it (pair_with). Both must push pairing_result ok, store
the other in peers.toml, and a session between them must follow."""
import glob
import json
import os
import re
import shutil
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, log_text  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
LIMIT = 40.0


def wait_for(pred, limit=LIMIT):
    return cv.wait_for(pred, limit)


class UiClient:
    """One UI pipe connection: replies by id, event pushes and the newest state, read by a thread."""

    def __init__(self, path):
        self.pipe = cv.UiPipe(path, LIMIT)
        self.lock = threading.Lock()
        self.replies, self.events, self.state, self.pushes = {}, [], None, 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while True:
                msg = json.loads(self.pipe.line())
                with self.lock:
                    if "push" in msg:
                        self.pushes += 1
                        push = msg["push"]
                        if push.get("type") == "state":
                            self.state = push["state"]
                        elif push.get("type") == "event":
                            self.events.append(push["event"])
                    elif "id" in msg:
                        self.replies[msg["id"]] = msg
        except (OSError, EOFError):
            return

    def request(self, req):
        rid = self.pipe.send(req)
        wait_for(lambda: rid in self.replies)
        with self.lock:
            return self.replies.get(rid)

    def pairing_results(self):
        with self.lock:
            return [e for e in self.events if e.get("kind") == "pairing_result"]

    def connection_state(self):
        reply = self.request({"type": "get_state"})
        return ((reply or {}).get("data") or {}).get("connection", {}).get("state")

    def forwards_pushes(self):
        """Whether pushes after the first state reach this connection (each request publishes one)."""
        self.request({"type": "ping"})
        return wait_for(lambda: self.pushes > 1, 5.0)

    def close(self):
        self.pipe.close()


def peers_text(root):
    try:
        return open(os.path.join(root, "config", "peers.toml"), encoding="utf-8").read()
    except OSError:
        return ""


def main():
    base = tempfile.mkdtemp(prefix="cv-pairing-e2e-")
    agents, clients = [], []
    try:
        runtime = os.path.join(base, "run")
        os.makedirs(runtime, mode=0o700)
        nodes = []
        for name in ("pc", "laptop"):
            agent = cv.Agent(AGENT, os.path.join(base, name), runtime, f"{name}-{os.getpid()}")
            agents.append(agent.start())
            nodes.append(dict(root=agent.root, port=agent.port, sock=agent.sock))
        for n in nodes:
            check(wait_for(lambda: os.path.exists(n["sock"])), f"agent {n['root']} opens its pipe")
            n["ui"] = UiClient(n["sock"])
            clients.append(n["ui"])
            st = n["ui"].request({"type": "get_state"})
            n["id"] = st["data"]["device"]["id"]
            n["name"] = st["data"]["device"]["name"]
        pc, laptop = nodes
        for n in nodes:
            check(n["ui"].forwards_pushes(), f"{n['root']}: state pushes follow requests")
        check(peers_text(pc["root"]) == "" and peers_text(laptop["root"]) == "", "both peer stores start empty")

        shown = pc["ui"].request({"type": "start_pairing"})
        check(shown and shown.get("ok") is True, f"start_pairing answers ({shown})")
        code = shown["data"]["code"]
        started = laptop["ui"].request({"type": "pair_with", "device_id": None,
                                        "address": f"127.0.0.1:{pc['port']}", "code": code})
        check(started and started.get("data") == {"started": True}, f"pair_with starts ({started})")

        for n, other in ((pc, laptop), (laptop, pc)):
            check(wait_for(lambda: n["ui"].pairing_results()), f"{n['root']} pushes pairing_result")
            results = n["ui"].pairing_results()
            check(len(results) == 1 and results[0] == {"kind": "pairing_result", "ok": True,
                                                      "message": "Gekoppelt", "peer_name": other["name"]},
                  f"{n['root']}: pairing_result ok with the partner's name ({results})")
            check(wait_for(lambda: other["id"] in peers_text(n["root"])), f"{n['root']} stores the other in peers.toml")

        for n in nodes if not FAILURES else []:  # a session only follows a pairing
            check(wait_for(lambda: n["ui"].connection_state() == "connected"),
                  f"{n['root']}: a session follows ({n['ui'].connection_state()})")
        for n in nodes:
            # As a number of its own: a timestamp may hold the same digits inside a longer run.
            check(re.search(r"(?<!\d)" + code + r"(?!\d)", log_text(n["root"])) is None,
                  f"{n['root']} never logs the code")
    finally:
        for c in clients:
            c.close()
        for a in agents:
            cv.end_process(a, grace=30)
        cv.report_crashes(base)
        if FAILURES:
            for n in glob.glob(os.path.join(base, "*", "data", "logs", "agent.log.*")):
                print(f"--- {n}\n" + open(n, errors="replace").read()[-4000:], flush=True)
        shutil.rmtree(base, ignore_errors=True)
    return cv.summary()


if __name__ == "__main__":
    cv.isolate_network(AGENT, timeout=300)
    sys.exit(main())
