#!/usr/bin/env python3
"""The demo's discovery step: a PC agent and a laptop agent of their own, each in a private
network namespace, joined by a veth pair and nothing else, find each other over mDNS as the
pairing dialog lists them. Needs root (network namespaces); otherwise the step is skipped with
the reason.

    from demo_discovery import discovery_step
    print(discovery_step(agent_program))   # the line to print; raises DiscoveryFailed

Run directly: scripts/demo_discovery.py BUILD_DIR (or the path of corvane-agent).
"""
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # leaves no __pycache__ in the source tree
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "lib"))
import corvane_test as cv  # noqa: E402


class DiscoveryFailed(Exception):
    pass


def _found(agent, other_id):
    return next((d for d in agent.state().get("discovered", []) if d.get("id") == other_id), None)


def discovery_step(agent_program, limit=10.0):
    """Starts two agents on a private two-machine LAN, waits until each lists the other among
    its found devices, ends them and returns the line to print. Raises DiscoveryFailed with the
    reason when that does not come true within `limit` seconds."""
    why = cv.VethLan.unavailable()
    if why:
        return f"Discovery: skipped ({why})"
    base, runtime = cv.run_folder("cv-demo-discovery-")
    lan = cv.VethLan("cvdd")
    agents = []
    try:
        try:
            lan.up()
        except RuntimeError as e:
            return f"Discovery: skipped (no private network namespace pair here: {e})"
        for side, name in (("a", "PC"), ("b", "Laptop")):
            a = cv.Agent(agent_program, os.path.join(base, side), runtime, f"demo-disc-{side}-{os.getpid()}",
                         COMPUTERNAME=name, HOSTNAME=name)
            a.name, a.side = name, side
            a.wrap = lan.wrap(side)
            agents.append(a)
        start = time.monotonic()
        for a in agents:
            a.start(stderr=subprocess.DEVNULL)
        for a in agents:
            if not cv.wait_for(lambda: a.state().get("device", {}).get("id"), limit, 0.05):
                raise DiscoveryFailed(f"the {a.name} agent did not answer on its UI pipe")
            a.id = a.state()["device"]["id"]
        pc, laptop = agents
        end = start + limit
        seen = {}
        while time.monotonic() < end and len(seen) < 2:
            for a, other in ((pc, laptop), (laptop, pc)):
                if a.side not in seen and _found(a, other.id):
                    seen[a.side] = (_found(a, other.id), time.monotonic() - start)
            time.sleep(0.05)
        for a, other in ((pc, laptop), (laptop, pc)):
            if a.side not in seen:
                raise DiscoveryFailed(f"the {a.name} did not find the {other.name} on the LAN within {limit:.0f} s")
            entry = seen[a.side][0]
            want = f"{lan.addr[other.side]}:{other.port}"
            if entry.get("name") != other.name or entry.get("address") != want:
                raise DiscoveryFailed(f"the {a.name} lists the {other.name} as {entry.get('name')!r} at "
                                      f"{entry.get('address')!r}, not {other.name!r} at {want}")
        took = max(t for _, t in seen.values())
        return (f"Discovery: on a private LAN the PC lists \"{laptop.name}\" at {lan.addr['b']}:{laptop.port} and "
                f"the laptop lists \"{pc.name}\" at {lan.addr['a']}:{pc.port}, {took:.1f} s after start")
    finally:
        for a in agents:
            cv.end_process(a.proc, grace=10)
        lan.close()
        shutil.rmtree(base, ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    program = os.path.abspath(sys.argv[1])
    if os.path.isdir(program):
        program = os.path.join(program, "agent", "corvane-agent")
    try:
        print(discovery_step(program), flush=True)
    except DiscoveryFailed as e:
        print(f"Discovery: FAILED: {e}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
