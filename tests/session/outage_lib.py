"""What the outage tests share: a PC and a laptop in network namespaces of their own on one veth
pair, each agent with every stand-in on (desktop, clipboard, sound with the laptop's virtual
cable, video with the virtual monitor, the webcam and the laptop's virtual camera), the link
taken down and up at one end, and the UI pushes of each agent collected as they come."""
import json
import os
import socket
import subprocess
import threading
import time

import corvane_test as cv
from corvane_test import check

SPEAKERS = "{0.0.0.00000000}.{speakers}"
HEADSET = "{0.0.0.00000000}.{headset}"
MIC = "{0.0.1.00000000}.{headset-mic}"
# A partner unheard for 3 s is dropped on the next tick.
HEARTBEAT = 3.0
# How every event push line of the UI pipe begins (ui/line.cpp).
EVENT_PUSH = b'{"push":{"type":"event"'


def wait_for(pred, limit=60.0):
    return cv.wait_for(pred, limit, step=0.05)


class Pushes:
    """Every push of one agent's UI pipe, stamped with when it came, read on a thread of its own
    from a connection that is opened again when the agent restarts."""

    def __init__(self, sock_path):
        self.path = sock_path
        self.items = []  # (monotonic time, push)
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.path)
            except OSError:
                s.close()
                time.sleep(0.1)
                continue
            rest = b""
            s.settimeout(0.5)
            while not self.stop:
                try:
                    chunk = s.recv(1 << 20)
                except socket.timeout:
                    continue
                except OSError:
                    break
                if not chunk:
                    break
                *lines, rest = (rest + chunk).split(b"\n")
                # Only the events are kept: the state pushes (ten a second while work runs) are
                # passed over unparsed, so that this reader keeps up on a loaded machine and the
                # agent never has to drop this connection's pushes.
                for line in lines:
                    if not line.startswith(EVENT_PUSH):
                        continue
                    try:
                        msg = json.loads(line)
                    except ValueError:
                        continue
                    with self.lock:
                        self.items.append((time.monotonic(), msg["push"]))
            s.close()

    def events(self, kind, since=0.0):
        """The UI events of `kind` pushed since `since` (monotonic), in order."""
        with self.lock:
            return [p["event"] for t, p in self.items
                    if t >= since and p.get("type") == "event" and p.get("event", {}).get("kind") == kind]

    def close(self):
        self.stop = True


class Machine(cv.Agent):
    """An agent set up as the PC or the laptop with every stand-in on; `scripts` names the scripts
    of the user at this machine (a new set after a restart, so that nothing runs twice)."""

    def __init__(self, program, base, runtime, name, pc, lan, side, vcam, tag):
        self.name = name
        self.base = base
        self.pc = pc
        root = os.path.join(base, name)
        self.inbox = os.path.join(base, name + "-inbox")
        os.makedirs(self.inbox)
        self.files = os.path.join(base, name + "-files")
        os.makedirs(self.files)
        port = cv.free_udp_port()
        audio = f'\n[audio.laptop_to_pc]\noutput_device = "{HEADSET}"\n' if pc else ""
        cv.write_role_config(root, name, pc, port,
                             f'\n[files]\ntarget_dir = "{self.inbox}"\n'
                             f'\n[focus]\ncodec = "h264"\nbitrate_auto = false\nbitrate_kbps = 8000\nfps = 15\n{audio}')
        self.section = f"/cv-outage-{name}-{tag}"
        env = dict(CORVANE_SIM_VIDEO="1", CORVANE_CAMERA_SECTION=self.section)
        if not pc:
            env["CORVANE_SIM_CABLE"] = "1"
            os.makedirs(os.path.join(root, "data"), exist_ok=True)
            with open(os.path.join(root, "data", "camera-registration.json"), "w") as f:
                json.dump({"dll": vcam, "enabled": False}, f)
        super().__init__(program, root, runtime, f"out-{name}-{os.getpid()}", port, **env)
        self.wrap = lan.wrap(side)
        self.generation = 0
        self.new_scripts()
        self.pushes = None

    def new_scripts(self):
        self.generation += 1
        g = self.generation
        self.scripts = {kind: os.path.join(self.base, f"{self.name}-{g}.{kind}") for kind in ("desk", "clip", "audio")}
        for path in self.scripts.values():
            open(path, "w").close()
        self.env.update(CORVANE_SIM_SCRIPT=self.scripts["desk"], CORVANE_SIM_CLIPBOARD=self.scripts["clip"],
                        CORVANE_SIM_AUDIO=self.scripts["audio"])

    def start(self, stderr=None):
        super().start(stderr=open(os.devnull, "w") if stderr is None else stderr)
        if self.pushes is None:
            self.pushes = Pushes(self.sock)
        return self.proc

    def play(self, kind, text):
        with open(self.scripts[kind], "a") as f:
            f.write(text)

    def data(self, name):
        return os.path.join(self.root, "data", name)

    def clip_lines(self):
        try:
            with open(self.data("sim-clipboard.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def clip(self, text):
        """Runs the clipboard script lines; True once they all ran."""
        self.marks = getattr(self, "marks", 0) + 1
        mark = f"clip {self.generation}.{self.marks}"
        self.play("clip", text + f"\nmark {mark}\n")
        return wait_for(lambda: ("mark " + mark) in self.clip_lines(), 30)

    def file(self, name, data):
        path = os.path.join(self.files, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def pastes(self, src):
        """A program pastes text here: whether it gets the bytes of file `src`."""
        self.pasted = getattr(self, "pasted", 0) + 1
        out = os.path.join(self.files, f"paste-{self.generation}-{self.pasted}")
        self.clip(f"paste text/plain {out}")
        return os.path.exists(out) and b3sum(out) == b3sum(src)

    def desk_lines(self):
        try:
            with open(self.data("sim-desktop.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def desk(self):
        for line in reversed(self.desk_lines()):
            if line.startswith("state "):
                return dict(kv.split("=", 1) for kv in line[len("state "):].split(" "))
        return {}

    def marked(self, text):
        return ("mark " + text) in self.desk_lines()

    def connection(self):
        return self.state().get("connection", {})

    def focus(self):
        return self.state().get("features", {}).get("focus", {})

    def transfer(self, tid):
        for t in self.state().get("transfers", []):
            if t["id"] == tid:
                return t
        return None

    def device_id(self):
        return self.state().get("device", {}).get("id")

    def count(self, text):
        return self.log().count(text)

    def without_session(self):
        return self.connection().get("state") in ("reconnecting", "connecting", "discovering", "handshaking")


class Pair:
    """The two machines on their LAN, paired, with the link at one end taken down and up."""

    def __init__(self, program, pair_tool, vcam, prefix, laptop_program=None):
        self.base, self.runtime = cv.run_folder(prefix)
        self.lan = cv.VethLan("cvo")
        self.lan.up()
        tag = f"{os.getpid()}-{int(time.time())}"
        self.pc = Machine(program, self.base, self.runtime, "pc", True, self.lan, "a", vcam, tag)
        self.laptop = Machine(laptop_program or program, self.base, self.runtime, "laptop", False, self.lan, "b", vcam, tag)
        self.machines = [self.pc, self.laptop]
        self.ok = cv.pair_roots(pair_tool, self.pc, self.laptop)
        if self.ok:
            cv.store_partner_address(self.pc, self.lan.addr["b"], self.laptop.port)
            cv.store_partner_address(self.laptop, self.lan.addr["a"], self.pc.port)

    def side_of(self, m):
        return "a" if m is self.pc else "b"

    def link(self, m, up):
        side = self.side_of(m)
        self.lan.ip(side, "link", "set", self.lan.dev[side], "up" if up else "down")
        if up:  # the multicast route went with the link
            self.lan.ip(side, "route", "add", "224.0.0.0/4", "dev", self.lan.dev[side], check_rc=False)

    def connected(self):
        return self.pc.connected() and self.laptop.connected()

    def start(self):
        for m in self.machines:
            m.start()
        return check(wait_for(self.connected, 90), "the PC and the laptop are connected")

    def smaller(self):
        """The machine with the smaller device id (its session is the one a race replaces)."""
        a, b = self.pc.device_id(), self.laptop.device_id()
        return self.pc if a and b and a < b else self.laptop

    def drop(self, cut):
        """Takes the link down at `cut`'s end; True once both sides dropped the session."""
        self.link(cut, False)
        return check(wait_for(lambda: self.pc.without_session() and self.laptop.without_session(), 30),
                     "the link is down: both sides drop the session")

    def hold(self, cut, held=3.0):
        """Takes the link down at `cut`'s end until both sides dropped the session, keeps it down
        `held` seconds more and brings it back. The moment the link came back, or None."""
        self.link(cut, False)
        if not check(wait_for(lambda: self.pc.without_session() and self.laptop.without_session(), 30),
                     "the link is down: both sides drop the session"):
            self.link(cut, True)
            return None
        time.sleep(held)
        self.link(cut, True)
        return time.monotonic()

    def close(self):
        for m in self.machines:
            if m.pushes:
                m.pushes.close()
            cv.end_process(m.proc, 10)
        cv.report_crashes(self.base)
        cv.end_agents(self.machines, self.base)
        for m in self.machines:
            try:
                os.unlink("/dev/shm" + m.section)
            except OSError:
                pass
        self.lan.close()


def b3sum(path):
    return subprocess.run(["b3sum", "--no-names", path], capture_output=True, text=True, check=True).stdout.strip()
