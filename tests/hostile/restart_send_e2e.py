#!/usr/bin/env python3
"""Large selections to send, through two paired agents holding a session: 2,000 and 20,000
selected files of one name are numbered in a time that grows with their count, not with its
square; a 200,000-path send_files leaves no log line of megabytes and no pool of idle threads;
a pipe, a socket and a device file are answered with the note that says why; and restart_agent
while a large selection is still being collected leaves exactly one agent, with its UI pipe
and the session, within seconds. Runs in a network namespace of its own as root; skips
otherwise. Every wait is bounded."""
import glob
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "lib"))
sys.path.insert(0, HERE)
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, wait_for  # noqa: E402
from hostile_e2e import AGENT, Agent, identity_of, write_peer  # noqa: E402

# The restart must be over (one agent, its pipe, the session) within this; the fault left none
# for minutes.
RESTART_BOUND_S = 30


def same_named(base, count):
    """`count` files, each called same.txt, in folders of their own."""
    paths = []
    for i in range(count):
        d = os.path.join(base, f"d{i}")
        os.makedirs(d, exist_ok=True)
        p = os.path.join(d, "same.txt")
        with open(p, "w") as f:
            f.write("x")
        paths.append(p)
    return paths


def timed_send(agent, paths, timeout):
    t0 = time.monotonic()
    try:
        reply = agent.request({"type": "send_files", "paths": paths}, timeout=timeout)
    except (OSError, TimeoutError) as e:
        reply = {"timeout": str(e)}
    return reply, time.monotonic() - t0


def threads_of(agent):
    return len(os.listdir(f"/proc/{agent.proc.pid}/task"))


def agents_on(root):
    """Pids of the agent processes that serve the data root `root`."""
    found = []
    for env in glob.glob("/proc/[0-9]*/environ"):
        pid = int(env.split("/")[2])
        try:
            if os.path.realpath(f"/proc/{pid}/exe") != os.path.realpath(AGENT):
                continue
            if f"CORVANE_DATA_ROOT={root}".encode() in open(env, "rb").read().split(b"\0"):
                found.append(pid)
        except OSError:
            continue
    return found


def case_numbering(pc, src):
    figures = {}
    for count, limit in ((2000, 60), (20000, 60)):
        paths = same_named(os.path.join(src, f"n{count}"), count)
        reply, took = timed_send(pc, paths, limit)
        figures[count] = took
        check(reply and reply.get("ok"), f"{count} files of one name are offered ({str(reply)[:160]})")
    print(f"figure: send_files of same-named files answered in {figures[2000]:.2f} s (2,000) and "
          f"{figures[20000]:.2f} s (20,000)", flush=True)
    # Linear with room for a loaded machine; the square would be a hundredfold.
    check(figures[20000] < 30 * max(figures[2000], 0.2), f"20,000 take about ten times 2,000 ({figures})")


def case_special_files(pc, src):
    fifo = os.path.join(src, "pipe")
    os.mkfifo(fifo)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(os.path.join(src, "sock"))
    try:
        for what, path in (("a named pipe", fifo), ("a socket", os.path.join(src, "sock")), ("a device", "/dev/null")):
            reply = pc.request({"type": "send_files", "paths": [path]})
            error = (reply or {}).get("error", "")
            check(reply and reply.get("ok") is False and error.startswith("Datei nicht lesbar: ") and path in error,
                  f"{what} is answered with its note ({reply})")
    finally:
        sock.close()


def case_big_request(pc, src):
    one = same_named(os.path.join(src, "big"), 1)[0]
    threads_before = threads_of(pc)
    log_before = len(pc.log())
    reply, took = timed_send(pc, [one] * 200000, 120)
    # Offered, or refused as more than one transfer carries: either way answered.
    check(reply and "id" in reply, f"200,000 paths of one file are answered ({str(reply)[:160]}, {took:.1f} s)")
    time.sleep(1.5)  # past the trim after the large line
    threads_after = threads_of(pc)
    longest = max((len(line) for line in pc.log()[log_before:].splitlines()), default=0)
    print(f"figure: a 200,000-path send_files: longest new log line {longest} bytes, agent threads "
          f"{threads_before} -> {threads_after}", flush=True)
    check(longest < 16 * 1024, f"no log line of megabytes ({longest} bytes)")
    check(threads_after <= threads_before + 4, f"no pool of idle threads is left ({threads_before} -> {threads_after})")


def case_restart(pc, laptop, src):
    one = same_named(os.path.join(src, "restart"), 1)[0]
    # Collecting this selection keeps a pool thread busy for a long while (a minute and more
    # before numbering was linear); the restart comes while it runs.
    many = [one] * 200000
    with cv.UiPipe(pc.sock, 60) as c:
        c.line()
        c.send({"type": "send_files", "paths": many})
        time.sleep(0.5)
        rid, reply = c.exchange({"type": "restart_agent"})
    old = pc.proc.pid
    t0 = time.monotonic()

    def one_agent_serving():
        pids = agents_on(pc.root)
        if len(pids) != 1 or pids[0] == old:
            return False
        try:
            st = cv.ui_request(pc.sock, {"type": "get_state"}, timeout=3)
        except (OSError, TimeoutError, ValueError):
            return False
        return bool(st and st.get("ok") and st["data"]["connection"]["state"] == "connected")
    ok = wait_for(one_agent_serving, RESTART_BOUND_S, 0.25)
    took = time.monotonic() - t0
    pids = agents_on(pc.root)
    print(f"figure: restart during a large send: {len(pids)} agent(s) after {took:.1f} s, "
          f"session {'up' if ok else 'not up'}", flush=True)
    check(ok, f"one agent with its UI pipe and the session within {RESTART_BOUND_S} s ({pids}, old {old})")
    check(cv.exit_code(pc.proc, 10) is not None, "the old instance has ended")
    return pids


def main():
    base = tempfile.mkdtemp(prefix="cv-restart-send-", dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    src = os.path.join(base, "src")
    os.makedirs(src)
    pc, laptop = Agent(base, "pc", "PC"), Agent(base, "laptop", "Laptop")
    successor = []
    try:
        ids = {}
        for a in (pc, laptop):
            ids[a] = identity_of(a)
            if not check(ids[a] is not None, f"{a.name}: identity read from the first start"):
                return 1
        write_peer(pc, laptop, ids[laptop]["id"], ids[laptop]["fp"])
        write_peer(laptop, pc, ids[pc]["id"], ids[pc]["fp"])
        pc.start()
        laptop.start()
        if not check(wait_for(lambda: pc.connection().get("state") == "connected" and
                              laptop.connection().get("state") == "connected", 40), "both agents reach connected"):
            return 1
        for name, case in (("numbering", lambda: case_numbering(pc, src)),
                           ("special files", lambda: case_special_files(pc, src)),
                           ("a big request", lambda: case_big_request(pc, src)),
                           ("restart", lambda: successor.extend(case_restart(pc, laptop, src)))):
            t0 = time.monotonic()
            print(f"--- {name}", flush=True)
            case()
            print(f"    {name} took {time.monotonic() - t0:.1f} s", flush=True)
            if not pc.alive():
                break
        cv.report_crashes(base)
    finally:
        for pid in successor + agents_on(pc.root) + agents_on(laptop.root):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        pc.kill()
        laptop.kill()
        shutil.rmtree(base, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.run_in_own_network(main, sys.argv[1], sys.argv[2])
