#!/usr/bin/env python3
"""The release check of a running agent against a local HTTPS server that stands for the update
host, trusted through a test CA made by certtool: a newer release is announced to the UI once,
a repeated check of the same release announces nothing, and an answer that hides text behind a
NUL byte is refused as unreadable."""
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import check, wait_for  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
UPDATE_HOST = sys.argv[2]


def make_certificates(folder):
    """A test CA and a server certificate for the update host, signed by it."""
    def certtool(*args):
        subprocess.run(["certtool", *args], check=True, capture_output=True)

    def template(name, text):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    ca_key, ca_cert = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, cert = os.path.join(folder, "server.key"), os.path.join(folder, "server.pem")
    certtool("--generate-privkey", "--outfile", ca_key)
    certtool("--generate-self-signed", "--load-privkey", ca_key, "--outfile", ca_cert, "--template",
             template("ca.tmpl", 'cn = "Corvane test CA"\nca\ncert_signing_key\nexpiration_days = 2\n'))
    certtool("--generate-privkey", "--outfile", key)
    certtool("--generate-certificate", "--load-privkey", key, "--load-ca-certificate", ca_cert,
             "--load-ca-privkey", ca_key, "--outfile", cert, "--template",
             template("server.tmpl", f'cn = "{UPDATE_HOST}"\ndns_name = "{UPDATE_HOST}"\ntls_www_server\n'
                                     'encryption_key\nsigning_key\nexpiration_days = 2\n'))
    return ca_cert, key, cert


class Releases(http.server.BaseHTTPRequestHandler):
    body = b""
    seen = []  # (path, user agent) of every request

    def do_GET(self):
        Releases.seen.append((self.path, self.headers.get("User-Agent", "")))
        status = 200 if self.path == "/downloads/corvane/latest.json" else 404
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(Releases.body) if status == 200 else 0))
        self.end_headers()
        if status == 200:
            self.wfile.write(Releases.body)

    def log_message(self, *args):
        pass


def main():
    base, runtime = cv.run_folder("cv-check-e2e-")
    server = None
    agent = None
    try:
        ca, key, cert = make_certificates(base)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Releases)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
        server.socket = tls.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        port = server.server_address[1]

        root = os.path.join(base, "agent")
        os.makedirs(os.path.join(root, "config"))
        with open(os.path.join(root, "config", "config.toml"), "w") as f:
            # No check of its own 30 s after the start: each check here is asked for.
            f.write('schema_version = 1\n\n[device]\nname = "pc"\nonboarding_done = true\n\n'
                    '[update]\ncheck_automatically = false\n')
        agent = cv.Agent(AGENT, root, runtime, f"check-{os.getpid()}", CV_SIM_WEB_CA=ca,
                         CV_SIM_WEB_CONNECT_TO=f"{UPDATE_HOST}=127.0.0.1:{port}")
        agent.start(stderr=subprocess.DEVNULL)
        if not check(wait_for(lambda: agent.state().get("update") is not None, 60), "the agent answers on its pipe"):
            return 1

        def update():
            return agent.state().get("update", {})

        def checked(n):
            return wait_for(lambda: len(Releases.seen) >= n and update().get("checking") is False, 30)

        release = {"tag_name": "v99.1.0", "html_url": "https://example.org/r/99.1.0", "body": "Neu: alles"}
        Releases.body = json.dumps(release).encode()
        with cv.UiPipe(agent.sock, timeout=30) as ui:
            ui.request({"type": "get_state"})  # this connection now receives pushes
            reply = ui.request({"type": "check_for_update"})
            check(reply.get("ok") is True, f"check_for_update answers ok ({reply})")
            push = ui.push_where(lambda p: p.get("type") == "event" and p["event"].get("kind") == "update_available")
            got = push["event"] if push else None
            check(got is not None and got.get("version") == "99.1.0" and got.get("notes") == "Neu: alles",
                  f"the UI is told of release 99.1.0 ({got})")
            check(checked(1), "the check has ended")
            u = update()
            check(u.get("available") == "99.1.0" and u.get("url") == release["html_url"] and u.get("error") is None,
                  f"the state shows the release ({u})")
            path, agent_name = Releases.seen[0]
            check(path == "/downloads/corvane/latest.json" and agent_name.startswith("Corvane/"),
                  f"the agent asked the update host for latest.json as Corvane ({Releases.seen[0]})")

            # The same release again: asked for, not announced again.
            ui.request({"type": "check_for_update"})
            check(checked(2), "the second check has ended")
            ui.timeout = 2
            again = ui.push_where(lambda p: p.get("type") == "event" and p["event"].get("kind") == "update_available")
            check(again is None, f"the same release is announced once ({again})")

        # Text hidden behind a NUL byte would otherwise read as the object before it.
        Releases.body = json.dumps({"tag_name": "v99.2.0"}).encode() + b"\0 more"
        agent.request({"type": "check_for_update"})
        check(checked(3), "the third check has ended")
        u = update()
        check((u.get("error") or "").startswith("Antwort unlesbar: a NUL byte at line 1 column")
              and u.get("available") == "99.1.0", f"an answer with a NUL byte is unreadable ({u})")
    finally:
        if agent and agent.proc:
            cv.end_process(agent.proc, 10)
        if server:
            server.shutdown()
        cv.report_crashes(base)
        shutil.rmtree(base, ignore_errors=True)
    return cv.summary()


if __name__ == "__main__":
    sys.exit(main())
