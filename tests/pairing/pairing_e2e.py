#!/usr/bin/env python3
"""Two agents with empty peer stores on loopback, driven through their UI pipes: one shows a
code (start_pairing), the other enters it (pair_with). Both must push pairing_result ok, store
the other in peers.toml, and a session between them must follow."""
import glob
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

AGENT = os.path.abspath(sys.argv[1])
FAILURES = []
LIMIT = 40.0


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILURES.append(what)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, limit=LIMIT):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


class UiClient:
    """One UI pipe connection: replies by id, event pushes and the newest state, read by a thread."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(LIMIT)
        self.sock.connect(path)
        self.lock = threading.Lock()
        self.replies, self.events, self.state, self.pushes = {}, [], None, 0
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    msg = json.loads(line)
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
        except OSError:
            return

    def request(self, req):
        with self.lock:
            rid = self.next_id
            self.next_id += 1
        self.sock.sendall((json.dumps({"id": rid, "req": req}) + "\n").encode())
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
        self.sock.close()


def log_text(root):
    return "".join(open(f, encoding="utf-8", errors="replace").read()
                   for f in sorted(glob.glob(os.path.join(root, "data", "logs", "agent.log.*"))))


def peers_text(root):
    try:
        return open(os.path.join(root, "config", "peers.toml"), encoding="utf-8").read()
    except OSError:
        return ""


def isolate_network():
    """As root, run in a network namespace of our own with only loopback."""
    if os.environ.get("CV_E2E_NETNS") or os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return
    env = dict(os.environ, CV_E2E_NETNS="1")
    script = f'ip link set lo up && exec "{sys.executable}" "{os.path.abspath(__file__)}" "{AGENT}"'
    r = subprocess.run(["unshare", "--net", "sh", "-c", script], env=env, timeout=300)
    sys.exit(r.returncode)


def main():
    base = tempfile.mkdtemp(prefix="cv-pairing-e2e-")
    agents, clients = [], []
    try:
        runtime = os.path.join(base, "run")
        os.makedirs(runtime, mode=0o700)
        nodes = []
        for name in ("pc", "laptop"):
            root = os.path.join(base, name)
            pipe = f"{name}-{os.getpid()}"
            port = free_udp_port()
            env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
            env.update(CORVANE_DATA_ROOT=root, CORVANE_PIPE=pipe, CORVANE_PORT=str(port),
                       XDG_RUNTIME_DIR=runtime, NO_COLOR="1")
            agent = subprocess.Popen([AGENT], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            agents.append(agent)
            nodes.append(dict(root=root, port=port, sock=os.path.join(runtime, "corvane", pipe + ".sock")))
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
            if a.poll() is None:
                a.terminate()
                try:
                    a.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    a.kill()
                    a.wait()
        for report in glob.glob(os.path.join(base, "*", "data", "logs", "crash-*.txt")):
            print(f"crash report {report}:\n" + open(report, errors="replace").read(), flush=True)
            FAILURES.append("crash report " + report)
        if FAILURES:
            for n in glob.glob(os.path.join(base, "*", "data", "logs", "agent.log.*")):
                print(f"--- {n}\n" + open(n, errors="replace").read()[-4000:], flush=True)
        shutil.rmtree(base, ignore_errors=True)
    print(f"{0 if FAILURES else 1} passed, {1 if FAILURES else 0} failed", flush=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    isolate_network()
    sys.exit(main())
