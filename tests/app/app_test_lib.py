"""What the desktop app's cross-process tests share: a small WebSocket client (RFC 6455, text
frames, client masking), the bridge's HTTP calls, and starting corvane-app beside agents."""
import base64
import json
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402


class WsClosed(Exception):
    pass


class WebSocket:
    """One page's socket to the bridge."""

    def __init__(self, port, path, headers, timeout=20.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Upgrade: websocket", "Connection: Upgrade",
                 f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
        lines += [f"{k}: {v}" for k, v in headers.items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                break
            head += chunk
        self.status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
        self.buf = b""
        self.messages = []

    def send_text(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
                                 if n < 65536 else bytes([0x80 | 127]) + struct.pack(">Q", n))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def send(self, obj):
        self.send_text(json.dumps(obj))

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise WsClosed("connection ended")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        """The next message as JSON; WsClosed on a close frame or the end."""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(n)
            op = b0 & 0x0F
            if op == 8:
                raise WsClosed(payload[2:].decode(errors="replace"))
            if op == 1:
                return json.loads(payload)

    def wait_for(self, pred, limit=20.0):
        """The first message (kept or new) that `pred` accepts, or None."""
        for m in self.messages:
            if pred(m):
                self.messages.remove(m)
                return m
        end = time.monotonic() + limit
        self.sock.settimeout(limit)
        while time.monotonic() < end:
            try:
                m = self.recv()
            except (socket.timeout, WsClosed):
                return None
            if pred(m):
                return m
            self.messages.append(m)
        return None

    def call(self, cid, cmd, args=None, limit=20.0):
        self.send({"t": "call", "id": cid, "cmd": cmd, "args": args or {}})
        return self.wait_for(lambda m: m.get("t") == "reply" and m.get("id") == cid, limit)

    def event(self, name, pred=lambda p: True, limit=20.0):
        m = self.wait_for(lambda m: m.get("t") == "event" and m.get("name") == name and pred(m.get("payload")), limit)
        return None if m is None else m["payload"]

    def closed(self, limit=10.0):
        """Whether the bridge ends this socket within `limit` seconds."""
        self.sock.settimeout(limit)
        try:
            while True:
                self.recv()
        except WsClosed:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def http(port, path, token=None, method="GET", body=None, headers=None, timeout=20.0):
    """(status, headers dict, body bytes) of one request."""
    h = {"Host": f"127.0.0.1:{port}", "Connection": "close"}
    if token:
        h["X-Corvane-Token"] = token
    h.update(headers or {})
    data = b"" if body is None else json.dumps(body).encode()
    if body is not None:
        h["Content-Type"] = "application/json"
    h["Content-Length"] = str(len(data))
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall((f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in h.items()) + "\r\n").encode()
                  + data)
        raw = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            raw += chunk
    head, _, rest = raw.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    status = int(lines[0].split(" ")[1]) if lines and lines[0].startswith("HTTP/") else 0
    hdrs = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    return status, hdrs, rest


class Bridge:
    """corvane-app --bridge with the environment of an agent (its pipe, data root, runtime folder)."""

    def __init__(self, program, env, args=()):
        self.env = dict(env)
        self.proc = subprocess.Popen([program, "--bridge", "127.0.0.1:0", "--headless", *args], env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.strip().rsplit(":", 1)[1].rstrip("/")) if line.startswith("bridge listening") else None
        self.token_file = os.path.join(self.env["XDG_RUNTIME_DIR"], "corvane", "app-bridge.token")
        self.token = open(self.token_file).read().strip() if self.port else None
        self.origin = f"http://127.0.0.1:{self.port}"

    def page(self, label, token=True, origin=None):
        headers = {"Origin": origin or self.origin}
        if token:
            headers["Cookie"] = "cv_bridge=" + self.token
        return WebSocket(self.port, f"/__corvane/ws?label={label}", headers)

    def state(self):
        status, _, body = http(self.port, "/__test/state", self.token)
        return json.loads(body) if status == 200 else None

    def post(self, path, body):
        return http(self.port, path, self.token, "POST", body)[0]

    def stop(self):
        cv.end_process(self.proc, 5)
