#!/usr/bin/env python3
"""A local HTTPS server for the HTTPS client's tests.

usage: https_server.py <folder>
Makes a test CA and a server certificate for "updates.test" with certtool in <folder>, serves
on 127.0.0.1 (a free port) and writes the port to <folder>/port once it listens. It ends by
itself after 120 s.
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading

folder = sys.argv[1]


def run(*args):
    subprocess.run(["certtool", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def path(name):
    return os.path.join(folder, name)


with open(path("ca.tmpl"), "w") as f:
    f.write("cn = Corvane Test CA\nca\ncert_signing_key\nexpiration_days = 2\n")
with open(path("server.tmpl"), "w") as f:
    f.write("cn = updates.test\ndns_name = updates.test\ndns_name = other.test\ntls_www_server\nencryption_key\nsigning_key\nexpiration_days = 2\n")
run("--generate-privkey", "--key-type=ecdsa", "--outfile", path("ca.key"))
run("--generate-self-signed", "--load-privkey", path("ca.key"), "--template", path("ca.tmpl"), "--outfile", path("ca.pem"))
run("--generate-privkey", "--key-type=ecdsa", "--outfile", path("server.key"))
run("--generate-certificate", "--load-privkey", path("server.key"), "--load-ca-certificate", path("ca.pem"),
    "--load-ca-privkey", path("ca.key"), "--template", path("server.tmpl"), "--outfile", path("server.pem"))

LIMIT = 4194304


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        p = self.path
        if p == "/":
            self.send(200, b"root")
        elif p == "/headers":
            self.send(200, json.dumps({"accept": self.headers.get_all("Accept"),
                                       "user_agent": self.headers.get("User-Agent"),
                                       "host": self.headers.get("Host")}).encode())
        elif p == "/empty":
            self.send(200)
        elif p == "/exact":
            self.send(200, b"a" * LIMIT)
        elif p == "/over":
            self.send(200, b"a" * (LIMIT + 1))
        elif p == "/over-chunked":
            # No length announced: the cap must hold while reading.
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"b" * 65536
            for _ in range(LIMIT // 65536 + 1):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")
        elif p.startswith("/status/"):
            code = int(p[len("/status/"):])
            self.send(code, b"status body")
        elif p == "/to-https":
            self.send(302, headers=[("Location", "https://other.test/headers")])
        elif p == "/to-http":
            self.send(302, headers=[("Location", "http://other.test/headers")])
        elif p == "/loop":
            self.send(302, headers=[("Location", "/loop")])
        else:
            self.send(404, b"missing")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(path("server.pem"), path("server.key"))
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(path("port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.replace(path("port.tmp"), path("port"))
threading.Timer(120, server.shutdown).start()
server.serve_forever()
