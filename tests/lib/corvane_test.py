"""What the cross-process tests that drive corvane-agent share: checks and their tally, free
ports, bounded waits, an agent's environment, start and log, a client of its UI pipe, the
network namespace the tests run in as root, and two namespaces joined by a veth pair (or several
on one bridge) for tests of the LAN between agents.

A test finds this module through the path of its own file:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
"""
import glob
import json
import math
import os
import random
import re
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import wave

FAILURES = []  # what failed in this run, in order


def check(cond, what):
    """Prints one result line; a failed check is kept for the run's exit code."""
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILURES.append(what)
    return cond


def summary():
    """Prints the closing tally and returns the exit code of the run."""
    print(f"{0 if FAILURES else 1} passed, {1 if FAILURES else 0} failed", flush=True)
    return 1 if FAILURES else 0


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 49152  # the range IANA and Windows use


def free_udp_port():
    """A UDP port that no socket holds now, for an agent started next. It is taken below the
    kernel's ephemeral range: a port the kernel handed out for port 0 is soon handed out again,
    to any socket bound meanwhile (the tests running beside open many), and the agent then
    cannot bind it."""
    low = _ephemeral_low()
    start = max(1024, low - 10000)
    for _ in range(200 if start < low else 0):
        port = random.randrange(start, low)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, limit=30.0, step=0.05):
    """Whether `pred` holds within `limit` seconds, asked every `step` seconds and once more at
    the end."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


# A recording the audio stand-ins write, and the level of a test tone in it.
def sim_audio_file(endpoint_id):
    """The name of the file in which the audio stand-in records what plays on `endpoint_id`."""
    return "sim-audio-" + "".join(c if c.isalnum() or c in "-_" else "_" for c in endpoint_id) + ".wav"


def read_wav(path, seconds):
    """The last `seconds` of the left channel, as floats, or None."""
    try:
        with wave.open(path, "rb") as w:
            n = w.getnframes()
            if n < seconds * 48000:
                return None
            w.setpos(n - int(seconds * 48000))
            raw = w.readframes(int(seconds * 48000))
            ch = w.getnchannels()
    except (FileNotFoundError, EOFError, wave.Error):
        return None
    vals = struct.unpack("<%dh" % (len(raw) // 2), raw)
    return [v / 32767.0 for v in vals[::ch]]


def goertzel_dbfs(x, hz, rate=48000):
    """The level of the sine at `hz` in x, as dBFS of its peak."""
    k = 2 * math.cos(2 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for v in x:
        s1, s2 = v + k * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    amp = 2 * math.sqrt(max(power, 0.0)) / len(x)
    return 20 * math.log10(amp) if amp > 0 else -200.0


def isolate_network(*args, timeout=None):
    """As root, runs the test again in a network namespace of its own with only loopback, so the
    agents' LAN announcements and sockets stay on this machine, and exits with that run's code.
    Returns at once where that cannot be done or is done already. `args` are the test's own
    arguments."""
    if os.environ.get("CV_E2E_NETNS") or os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return
    env = dict(os.environ, CV_E2E_NETNS="1")
    command = " ".join(shlex.quote(a) for a in (sys.executable, os.path.abspath(sys.argv[0]), *args))
    r = subprocess.run(["unshare", "--net", "sh", "-c", "ip link set lo up && exec " + command], env=env,
                       timeout=timeout)
    sys.exit(r.returncode)


def run_in_own_network(main, *args):
    """Runs `main` in a network namespace of its own (see isolate_network) and exits with its
    code; a test that needs one exits 77, skipped, where it cannot be had (no root, no unshare)."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("skip: needs root and unshare for a network namespace of its own", flush=True)
        sys.exit(77)
    isolate_network(*args)
    if not os.environ.get("CV_E2E_NETNS"):
        print("skip: no network namespace", flush=True)
        sys.exit(77)
    sys.exit(main())


# --- two machines on one LAN ----------------------------------------------------------------


def _ip(*args, check_rc=True):
    r = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=15)
    if check_rc and r.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)} failed: {r.stderr.strip()}")
    return r


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


SKIP = 77  # the exit code of a test that cannot run here (ctest's SKIP_RETURN_CODE)


def without_netns():
    """True, after saying why, when network namespaces cannot be made here: the test then ends
    with SKIP."""
    why = VethLan.unavailable()
    if why:
        print(f"SKIP: {why}", flush=True)
    return why is not None


class VethLan:
    """Two network namespaces of their own, "a" and "b", joined by a veth pair and nothing else:
    each end has one address of 10.N.0.0/24 and the multicast route, so what the two machines
    say on this LAN (mDNS, QUIC) reaches only each other. Namespaces of an earlier run whose
    process is gone are removed first. Root only: `unavailable()` says why it cannot be used."""

    def __init__(self, prefix="cvl", subnet=None):
        self.prefix = prefix
        tag = f"{prefix}{os.getpid()}"
        self.ns = {"a": tag + "a", "b": tag + "b"}
        self.dev = {"a": tag + "va", "b": tag + "vb"}
        self.net = subnet if subnet is not None else 200 + os.getpid() % 50
        self.addr = {"a": f"10.{self.net}.0.1", "b": f"10.{self.net}.0.2"}
        self.made = []

    @staticmethod
    def unavailable():
        if os.geteuid() != 0:
            return "needs root for network namespaces"
        if not shutil.which("ip"):
            return "the ip tool is not installed (package iproute2)"
        if _ip("netns", "list", check_rc=False).returncode != 0:
            return "`ip netns` is not available here"
        return None

    def remove_stale(self):
        out = _ip("netns", "list", check_rc=False).stdout
        for line in out.splitlines():
            name = line.split()[0] if line.split() else ""
            if not name.startswith(self.prefix) or not name[len(self.prefix):-1].isdigit():
                continue
            if _pid_alive(int(name[len(self.prefix):-1])):
                continue
            for pid in _ip("netns", "pids", name, check_rc=False).stdout.split():
                try:
                    os.kill(int(pid), 9)
                except (ProcessLookupError, ValueError):
                    pass
            _ip("netns", "del", name, check_rc=False)

    def up(self):
        self.remove_stale()
        for side in ("a", "b"):
            _ip("netns", "add", self.ns[side])
            self.made.append(self.ns[side])
        _ip("link", "add", self.dev["a"], "type", "veth", "peer", "name", self.dev["b"])
        for side in ("a", "b"):
            self._attach(side)
        return self

    def _attach(self, side):
        """Moves machine `side`'s end of its veth pair into its namespace, with its address and
        the multicast route."""
        ns, dev = self.ns[side], self.dev[side]
        _ip("link", "set", dev, "netns", ns)
        _ip("-n", ns, "link", "set", "lo", "up")
        _ip("-n", ns, "link", "set", dev, "multicast", "on", "up")
        _ip("-n", ns, "addr", "add", self.addr[side] + "/24", "dev", dev)
        _ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", dev)

    def wrap(self, side):
        """The command prefix that runs a program on that machine."""
        return ["ip", "netns", "exec", self.ns[side]]

    def move(self, side, new_addr):
        """The machine's address changes, as after a new DHCP lease."""
        ns, dev = self.ns[side], self.dev[side]
        _ip("-n", ns, "addr", "del", self.addr[side] + "/24", "dev", dev)
        _ip("-n", ns, "addr", "add", new_addr + "/24", "dev", dev)
        self.addr[side] = new_addr

    def ip(self, side, *args, check_rc=True):
        """An `ip` command on that machine."""
        return _ip("-n", self.ns[side], *args, check_rc=check_rc)

    def close(self):
        for ns in self.made:
            _ip("netns", "del", ns, check_rc=False)  # takes the veth pair with it
        self.made = []


class BridgeLan(VethLan):
    """Several network namespaces of their own, one per name in `sides`, each joined by a veth
    pair to one bridge in a namespace of its own (the LAN's switch) and to nothing else: machine
    i has the address 10.N.0.(i+1)/24 and the multicast route. The same use as VethLan (`wrap`,
    `ip`, `move`, `close`), for tests that need more than two machines on one LAN. Root only."""

    def __init__(self, sides, prefix="cvb", subnet=None):
        super().__init__(prefix, subnet)
        tag = f"{prefix}{os.getpid()}"
        self.sides = list(sides)
        # One letter per machine, never the switch's "s": up to 51 machines.
        letters = "abcdefghijklmnopqrtuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
        self.ns = {side: f"{tag}{letters[i]}" for i, side in enumerate(self.sides)}
        self.dev = {side: f"{tag}v{letters[i]}" for i, side in enumerate(self.sides)}
        self.addr = {side: f"10.{self.net}.0.{i + 1}" for i, side in enumerate(self.sides)}
        self.switch = tag + "s"  # its last letter names no machine, so remove_stale finds it too

    def up(self):
        self.remove_stale()
        _ip("netns", "add", self.switch)
        self.made.append(self.switch)
        _ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
        _ip("-n", self.switch, "link", "set", "br0", "up")
        for i, side in enumerate(self.sides):
            ns, dev = self.ns[side], self.dev[side]
            _ip("netns", "add", ns)
            self.made.append(ns)
            port = f"{self.switch}p{i}"
            _ip("link", "add", dev, "type", "veth", "peer", "name", port)
            _ip("link", "set", port, "netns", self.switch)
            _ip("-n", self.switch, "link", "set", port, "master", "br0", "up")
            self._attach(side)
        return self


# --- one agent -------------------------------------------------------------------------------


def agent_env(root, pipe, port, runtime, **extra):
    """An agent's environment: its own data root, pipe name, port and runtime folder, no CORVANE_
    setting of the caller's, and `extra` on top."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env.update(CORVANE_DATA_ROOT=root, CORVANE_PIPE=pipe, CORVANE_PORT=str(port), XDG_RUNTIME_DIR=runtime,
               NO_COLOR="1")
    env.update(extra)
    return env


def pipe_path(runtime, pipe):
    """Where the agent of that runtime folder and pipe name serves its UI pipe."""
    return os.path.join(runtime, "corvane", pipe + ".sock")


def start_agent(cmd, env, stderr=subprocess.PIPE):
    return subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=stderr, text=True)


def exit_code(proc, timeout=60):
    """The process's exit code, or None when it has not ended within `timeout` seconds."""
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def end_process(proc, grace=None):
    """Ends a child that still runs: asked to terminate when `grace` seconds are given, killed
    when it has not ended by then (or at once)."""
    if proc is None or proc.poll() is not None:
        return
    if grace:
        proc.terminate()
        if exit_code(proc, grace) is not None:
            return
    proc.kill()
    proc.wait()


def log_text(root):
    """Everything the agent of that data root has logged so far."""
    return "".join(open(f, encoding="utf-8", errors="replace").read()
                   for f in sorted(glob.glob(os.path.join(root, "data", "logs", "agent.log.*"))))


def report_crashes(base):
    """Prints the crash reports of every data root below `base`; each one fails the run."""
    for report in glob.glob(os.path.join(base, "*", "data", "logs", "crash-*.txt")):
        print(f"crash report {report}:\n" + open(report, errors="replace").read(), flush=True)
        FAILURES.append("crash report " + report)


class Agent:
    """One agent process with a data root, pipe name, port and runtime folder of its own."""

    def __init__(self, program, root, runtime, pipe, port=None, **env):
        self.program = program
        self.wrap = []  # what the agent is started under, e.g. a network namespace's `ip netns exec`
        self.root = root
        self.runtime = runtime
        self.pipe = pipe
        self.port = free_udp_port() if port is None else port
        self.env = agent_env(root, pipe, self.port, runtime, **env)
        self.sock = pipe_path(runtime, pipe)
        self.proc = None

    def start(self, stderr=subprocess.PIPE):
        self.proc = start_agent(self.wrap + [self.program], self.env, stderr)
        return self.proc

    def log(self):
        return log_text(self.root)

    def request(self, req, timeout=20.0):
        return ui_request(self.sock, req, timeout)

    def state(self):
        """The agent's state over its UI pipe; {} while the pipe is not there or the agent is gone."""
        try:
            r = self.request({"type": "get_state"}, timeout=10)
        except OSError:
            return {}
        return r["data"] if r and r.get("ok") else {}

    def connected(self):
        return self.state().get("connection", {}).get("state") == "connected"


def write_role_config(root, name, pc, port, extra=""):
    """The config.toml of a machine whose onboarding is done, as the PC (it shares its keyboard
    and mouse and plays the laptop's sound) or as the laptop (it sends its screen); `extra` is
    TOML appended after the network section (further sections of the test's own)."""
    os.makedirs(os.path.join(root, "config"), exist_ok=True)
    role = ("input_source = true\nheadset_sink = true\nstream_source = false\n" if pc else
            "input_source = false\nheadset_sink = false\nstream_source = true\n")
    with open(os.path.join(root, "config", "config.toml"), "w") as f:
        f.write(f'schema_version = 1\n\n[device]\nname = "{name}"\n{role}onboarding_done = true\n\n'
                f'[network]\nport = {port}\n{extra}')


class DesktopMachine(Agent):
    """An agent set up as the PC or the laptop, with the simulated desktop's script (what its
    user does) and record (what happened on it) in the run's folder."""

    def __init__(self, program, base, name, pc, port, runtime, pipe_prefix, **env):
        self.name = name
        root = os.path.join(base, name)
        self.script = os.path.join(base, name + ".script")
        self.record = os.path.join(root, "data", "sim-desktop.log")
        open(self.script, "w").close()
        write_role_config(root, name, pc, port)
        super().__init__(program, root, runtime, f"{pipe_prefix}-{name}-{os.getpid()}", port,
                         CORVANE_SIM_SCRIPT=self.script, **env)

    def play(self, text):
        with open(self.script, "a") as f:
            f.write(text)

    def lines(self):
        try:
            with open(self.record, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def desk(self):
        """The simulated desktop's last recorded state as a dict."""
        for line in reversed(self.lines()):
            if line.startswith("state "):
                return dict(kv.split("=", 1) for kv in line[len("state "):].split(" "))
        return {}

    def injected(self):
        return [l[len("inject "):] for l in self.lines() if l.startswith("inject ")]

    def marked(self, text):
        return ("mark " + text) in self.lines()

    def errors(self):
        return [l for l in self.lines() if l.startswith("error ")]


def run_folder(prefix):
    """A fresh folder for one run (in memory where /dev/shm is writable) and its private runtime
    folder for the agents' pipes: (base, runtime)."""
    shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    base = tempfile.mkdtemp(prefix=prefix, dir=shm)
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    return base, runtime


def pair_roots(pair, a, b):
    """Pairs the data roots of agents `a` and `b` (not running) with the `pair` program; checked."""
    r = subprocess.run([pair, a.root, str(a.port), a.name, b.root, str(b.port), b.name],
                       capture_output=True, text=True, timeout=60)
    return check(r.returncode == 0, f"the two data roots are paired ({r.stderr.strip()})")


def store_partner_address(m, addr, port):
    """Agent `m`'s peers.toml names the partner at `addr`:`port`, as an earlier session left it
    (the pairing tool writes a loopback address)."""
    path = os.path.join(m.root, "config", "peers.toml")
    text = open(path).read()
    text = re.sub(r'^last_ip = "[^"]*"', f'last_ip = "{addr}"', text, flags=re.M)
    text = re.sub(r"^last_port = \d+", f"last_port = {port}", text, flags=re.M)
    open(path, "w").write(text)


def shut_down(agent, who):
    """Asks `agent` to stop over its UI pipe; checked: the request is answered and it ends with 0."""
    reply = agent.request({"type": "shutdown_agent"})
    check((reply or {}).get("ok") is True, f"{who} is asked to stop ({reply})")
    code = exit_code(agent.proc)
    check(code == 0, f"{who} ends with 0 ({code})")


def end_agents(machines, base):
    """Ends a run's agents: kills those still running, shows each one's stderr and log tail when
    a check failed, and removes the run's folder `base` unless CV_KEEP is set."""
    for m in machines:
        if m.proc and m.proc.poll() is None:
            m.proc.kill()
            m.proc.wait()
        if FAILURES:
            if m.proc and m.proc.stderr:
                err = m.proc.stderr.read()
                if err.strip():
                    print(f"--- {m.name} stderr ---\n{err[-4000:]}", flush=True)
            print(f"--- {m.name} log ---\n{m.log()[-8000:]}")
    remove_run_folder(base)


def remove_run_folder(base):
    """Removes a run's folder, unless CV_KEEP is set: then it says where it is kept."""
    if os.environ.get("CV_KEEP"):
        print("kept", base)
    else:
        shutil.rmtree(base, ignore_errors=True)


# --- the UI pipe -----------------------------------------------------------------------------


class UiPipe:
    """One connection to an agent's UI pipe: request lines out, reply and push lines in. It reads
    only when asked, so a test can also leave a connection unread. Pushes read while a reply is
    awaited are kept in `pushes`, in order."""

    def __init__(self, path, timeout=20.0):
        self.timeout = timeout  # for any one answer
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        try:
            self.sock.connect(path)
        except OSError:
            self.sock.close()
            raise
        self.buf = b""
        self.next_id = 1
        self.pushes = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def line(self):
        """The next line as text; EOFError when the agent closes the connection first."""
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the agent closed the connection")
            self.buf += chunk
        one, self.buf = self.buf.split(b"\n", 1)
        return one.decode()

    def send(self, req):
        """Writes one request line and returns its id."""
        rid = self.next_id
        self.next_id += 1
        self.sock.sendall((json.dumps({"id": rid, "req": req}) + "\n").encode())
        return rid

    def reply_text(self, rid):
        """The reply line to request `rid` as text; lines of other ids are passed over."""
        end = time.monotonic() + self.timeout
        while time.monotonic() < end:
            text = self.line()
            msg = json.loads(text)
            if "push" in msg:
                self.pushes.append(msg["push"])
            elif msg.get("id") == rid:
                return text
        raise TimeoutError(f"no reply to request {rid}")

    def exchange(self, req):
        """Sends one request; returns its id and its reply line as text."""
        rid = self.send(req)
        return rid, self.reply_text(rid)

    def request(self, req):
        """Sends one request; returns its reply."""
        return json.loads(self.exchange(req)[1])

    def push_where(self, pred):
        """The first push (kept or new) that `pred` accepts; None once the time for an answer has
        passed without one."""
        end = time.monotonic() + self.timeout
        while True:
            while self.pushes:
                p = self.pushes.pop(0)
                if pred(p):
                    return p
            if time.monotonic() > end:
                return None
            msg = json.loads(self.line())
            if "push" in msg:
                self.pushes.append(msg["push"])


def ui_request(path, req, timeout=20.0):
    """One request on a connection of its own: the reply, or None when the agent closes the
    connection before it."""
    with UiPipe(path, timeout) as c:
        try:
            return c.request(req)
        except EOFError:
            return None
