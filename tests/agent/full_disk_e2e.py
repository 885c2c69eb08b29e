#!/usr/bin/env python3
"""A full or read-only disk loses no pairing: in mount and network namespaces of the test's own.

1. A PC whose peers.toml lists 20 peers, one of them twice, starts on a full tmpfs, and again:
   each time it runs with the first 16, warns that the cut list could not be saved, and the file
   is as it was (no temporary file, no copy aside). Space freed, the next start writes the cut
   list back and keeps the original aside whole; the start after that reads the 16 without a
   word. The same on a read-only bind mount of the config folder, with a config.toml whose
   device name is over its bound.
2. A PC that shows the code cannot store its new partner (its config folder read-only, then its
   disk full): both sides report the pairing failed, the laptop saying that the other device
   could not store it; the PC keeps its old partner, also after a restart, and the laptop stores
   nothing. Once the folder can be written, the same two pair."""
import glob
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import tomllib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import check  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
LIMIT = 30.0
FP = "ab" * 32
OLD = "0190a6e2-7b3c-7def-8123-0000000000aa"


def in_own_namespaces():
    """As root, runs the test again in a mount and a network namespace of its own (only
    loopback), so that its mounts and the agents' sockets stay its own; ends with that run's code."""
    if os.environ.get("CV_E2E_MOUNTNS"):
        return
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("mount"):
        print("skip: needs root, unshare and mount for namespaces of its own", flush=True)
        sys.exit(cv.SKIP)
    command = " ".join(shlex.quote(a) for a in (sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]))
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--net", "sh", "-c",
                        "ip link set lo up && exec " + command], env=dict(os.environ, CV_E2E_MOUNTNS="1"))
    sys.exit(r.returncode)


def run(*args):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {r.stderr.strip()}")


def small_disk(path, size="8m"):
    os.makedirs(path, exist_ok=True)
    run("mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path)


def fill(folder):
    """Fills the file system of `folder` to the last block; the filler's path."""
    filler = os.path.join(folder, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        for size in (1 << 20, 4096, 1):
            try:
                while True:
                    os.write(fd, b"x" * size)
            except OSError:
                pass
    finally:
        os.close(fd)
    return filler


def read_only(folder):
    run("mount", "--bind", folder, folder)
    run("mount", "-o", "remount,bind,ro", folder)


def read(path):
    """The file's bytes; None when it is not there."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def peer(n, name):
    return f'[[peer]]\nid = "0190a6e2-7b3c-7def-8123-{n:012x}"\nname = "{name}"\nfingerprint = "{FP}"\n\n'


def warning(state, code):
    return next((w["message"] for w in state.get("warnings", []) if w.get("code") == code), None)


def start(node, what):
    node.start(stderr=subprocess.DEVNULL)
    ok = cv.wait_for(lambda: node.proc.poll() is None and node.state(), LIMIT)
    check(ok, f"{what}: the agent starts and answers")
    return node.state() if ok else {}


def stop(node, what):
    reply = node.request({"type": "shutdown_agent"})
    check((reply or {}).get("ok") is True, f"{what}: the agent is asked to stop")
    check(cv.exit_code(node.proc, LIMIT) == 0, f"{what}: the agent ends with 0")
    cv.end_process(node.proc)


def config_files(node):
    return sorted(os.listdir(os.path.join(node.root, "config")))


def first_start(node):
    """A start on an ordinary disk, so that the agent's own files (identity, logs) exist."""
    start(node, "first start")
    stop(node, "first start")


def case_full_or_read_only(base, runtime, how):
    root = os.path.join(base, how)
    if how == "full":
        small_disk(root)
    node = cv.Agent(AGENT, root, runtime, f"disk-{how}-{os.getpid()}")
    cv.write_role_config(root, "PC", True, node.port)
    first_start(node)
    config = os.path.join(root, "config")
    peers_path = os.path.join(config, "peers.toml")
    peers = "".join(peer(i, f"p{i}") for i in range(20)) + peer(3, "twice")
    with open(peers_path, "w") as f:
        f.write(peers)
    cfg_path = os.path.join(config, "config.toml")
    cfg = read(cfg_path).replace(b'name = "PC"', b'name = "' + b"n" * 300 + b'"')
    with open(cfg_path, "wb") as f:
        f.write(cfg)
    before = config_files(node)
    filler = fill(root) if how == "full" else None
    if how == "read-only":
        read_only(config)
    for n in (1, 2):
        what = f"{how} disk, start {n}"
        state = start(node, what)
        names = [p["name"] for p in state.get("peers", [])]
        check(len(names) == 16 and names[:3] == ["p0", "p1", "p2"], f"{what}: the first 16 peers are in use ({names[:3]}…, {len(names)})")
        partly = warning(state, "peers_partly") or ""
        check("16 Partner übernommen" in partly and "4 Partner über der Höchstzahl" in partly and
              "1 weiterer Eintrag" in partly and "nicht gespeichert werden" in partly and
              "beim nächsten Start erneut gelesen" in partly, f"{what}: the warning says what was done and not saved ({partly})")
        cut = warning(state, "config_partly") or ""
        check("device.name" in cut and "nicht gespeichert werden" in cut, f"{what}: so does the settings' one ({cut})")
        stop(node, what)
        check(read(peers_path) == peers.encode(), f"{what}: peers.toml is as it was")
        check(read(cfg_path) == cfg, f"{what}: config.toml is as it was")
        check(config_files(node) == before, f"{what}: no temporary file and no copy aside ({config_files(node)})")
    if filler:
        os.remove(filler)
    else:
        run("umount", config)
    what = f"{how} disk, space again"
    state = start(node, what)
    check(len(state.get("peers", [])) == 16, f"{what}: the 16 peers are in use")
    partly = warning(state, "peers_partly") or ""
    check("peers.toml.damaged aufbewahrt" in partly, f"{what}: the warning names the kept original ({partly})")
    check(read(os.path.join(config, "peers.toml.damaged")) == peers.encode(), f"{what}: the original is kept whole")
    kept_cfg = glob.glob(os.path.join(config, "config.toml.bad-*"))
    check(len(kept_cfg) == 1 and read(kept_cfg[0]) == cfg, f"{what}: so is the settings' original ({kept_cfg})")
    stop(node, what)
    what = f"{how} disk, the next start"
    state = start(node, what)
    names = [p["name"] for p in state.get("peers", [])]
    check(len(names) == 16 and warning(state, "peers_partly") is None and warning(state, "config_partly") is None,
          f"{what}: the written-back files read without a word ({len(names)}, {state.get('warnings')})")
    stop(node, what)
    if how == "full":
        run("umount", root)


def result_event(p):
    return p.get("type") == "event" and p["event"].get("kind") == "pairing_result"


def pair(pc, laptop):
    """The PC shows a code and the laptop enters it: both pairing_result events."""
    with cv.UiPipe(pc.sock, LIMIT) as pc_ui, cv.UiPipe(laptop.sock, LIMIT) as laptop_ui:
        shown = pc_ui.request({"type": "start_pairing"})
        if not check(bool(shown and shown.get("ok")), f"start_pairing answers ({shown})"):
            return {}, {}
        started = laptop_ui.request({"type": "pair_with", "device_id": None, "address": f"127.0.0.1:{pc.port}",
                                     "code": shown["data"]["code"]})
        check(bool(started and started.get("ok")), f"pair_with starts ({started})")
        on_laptop = laptop_ui.push_where(result_event)
        on_pc = pc_ui.push_where(result_event)
        return (on_pc or {}).get("event", {}), (on_laptop or {}).get("event", {})


def case_pairing(base, runtime, how):
    root = os.path.join(base, f"pc-{how}")
    if how == "full":
        small_disk(root)
    pc = cv.Agent(AGENT, root, runtime, f"pair-pc-{how}-{os.getpid()}", COMPUTERNAME="Buero-PC")
    laptop = cv.Agent(AGENT, os.path.join(base, f"laptop-{how}"), runtime, f"pair-lt-{how}-{os.getpid()}",
                      COMPUTERNAME="Laptop")
    cv.write_role_config(pc.root, "Buero-PC", True, pc.port)
    cv.write_role_config(laptop.root, "Laptop", False, laptop.port)
    first_start(pc)
    config = os.path.join(pc.root, "config")
    with open(os.path.join(config, "peers.toml"), "w") as f:
        f.write(f'[[peer]]\nid = "{OLD}"\nname = "Alter Laptop"\nfingerprint = "{FP}"\n')
    filler = None
    try:
        start(laptop, f"{how}: the laptop")
        start(pc, f"{how}: the PC")
        if how == "full":
            filler = fill(pc.root)
        else:
            read_only(config)
        what = f"the PC's folder {how}"
        on_pc, on_laptop = pair(pc, laptop)
        check(on_laptop.get("ok") is False and "konnte die Kopplung nicht speichern" in on_laptop.get("message", ""),
              f"{what}: the laptop is told the pairing failed because the PC could not store it ({on_laptop})")
        check(on_pc.get("ok") is False and "nicht gespeichert" in on_pc.get("message", "") and
              "bisherige Partner bleibt gekoppelt" in on_pc.get("message", ""),
              f"{what}: the PC reports it failed and keeps its old partner ({on_pc})")
        pc_state, laptop_state = pc.state(), laptop.state()
        check([p["id"] for p in pc_state.get("peers", [])] == [OLD], f"{what}: the PC lists its old partner")
        check(warning(pc_state, "peers_save") is not None, f"{what}: and warns why ({pc_state.get('warnings')})")
        check(laptop_state.get("peers") == [], f"{what}: the laptop stores nothing ({laptop_state.get('peers')})")
        stop(pc, f"{what}: the PC")
        state = start(pc, f"{what}: the PC after a restart")
        check([p["id"] for p in state.get("peers", [])] == [OLD], f"{what}: after a restart the PC lists its old partner")
        if filler:
            os.remove(filler)
            filler = None
        else:
            run("umount", config)
        on_pc, on_laptop = pair(pc, laptop)
        check(on_pc.get("ok") is True and on_laptop.get("ok") is True and on_laptop.get("message") == "Gekoppelt",
              f"{what}: once it can write, the two pair ({on_pc}, {on_laptop})")
        check(cv.wait_for(lambda: laptop.connected() and pc.connected(), LIMIT), f"{what}: and connect")
        stop(pc, f"{what}: the PC")
        stop(laptop, f"{what}: the laptop")
    finally:
        for n in (pc, laptop):
            cv.end_process(n.proc)
        if how == "full":
            run("umount", pc.root)


def main():
    in_own_namespaces()
    base = tempfile.mkdtemp(prefix="cv-full-disk-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    try:
        case_full_or_read_only(base, runtime, "full")
        case_full_or_read_only(base, runtime, "read-only")
        case_pairing(base, runtime, "read-only")
        case_pairing(base, runtime, "full")
    finally:
        cv.remove_run_folder(base)
    return cv.summary()


if __name__ == "__main__":
    sys.exit(main())
