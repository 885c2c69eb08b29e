#!/usr/bin/env python3
"""A laptop agent that crashed while its sound went to the PC left its speakers silenced and the
record of their levels (speaker-mute.json). Started again while another program holds its UDP
port, the agent cannot run, but it still gives the speakers their level back and removes the
record before it ends: the repair comes before the port. The simulated sound system keeps the
endpoints' levels in sim-audio-levels.txt, as a real machine keeps them over a crash."""
import json
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
SPEAKERS = "{0.0.0.00000000}.{speakers}"
HEADSET = "{0.0.0.00000000}.{headset}"


def levels(path):
    out = {}
    try:
        for line in open(path):
            i, v, m = line.rstrip("\n").split("\t")
            out[i] = (float(v), m == "1")
    except FileNotFoundError:
        pass
    return out


def main():
    base, runtime = cv.run_folder("cv-start-repair-e2e-")
    root = os.path.join(base, "laptop")
    data = os.path.join(root, "data")
    os.makedirs(os.path.join(root, "config"))
    os.makedirs(data)
    # The port is taken for the whole run, on every address the agent could bind.
    blocker = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    blocker.bind(("::", 0))
    port = blocker.getsockname()[1]
    with open(os.path.join(root, "config", "config.toml"), "w") as f:
        f.write('schema_version = 1\n\n[device]\nname = "laptop"\ninput_source = false\nheadset_sink = false\n'
                f'stream_source = true\nonboarding_done = true\n\n[network]\nport = {port}\n')
    # What the crash left: the speakers at 0 and muted, the headset untouched, and the record.
    with open(os.path.join(data, "sim-audio-levels.txt"), "w") as f:
        f.write(f"{SPEAKERS}\t0\t1\n{HEADSET}\t0.4\t0\n")
    record = os.path.join(data, "speaker-mute.json")
    with open(record, "w") as f:
        json.dump({"devices": [{"id": SPEAKERS, "prev": False, "volume": 0.8}]}, f)
    agent = cv.Agent(AGENT, root, runtime, f"repair-{os.getpid()}", port)
    try:
        proc = agent.start()
        code = cv.exit_code(proc, 60)
        err = proc.stderr.read() if proc.stderr else ""
        check(code not in (None, 0), f"the agent cannot start on the taken port (exit {code}, {err.strip()[:200]})")
        check("engine failed to start" in err, "and says that its engine failed to start")
        lv = levels(os.path.join(data, "sim-audio-levels.txt"))
        check(lv.get(SPEAKERS) == (0.8, False), f"the speakers have their level back and are not muted ({lv})")
        check(lv.get(HEADSET) == (0.4, False), f"the headset is as it was ({lv})")
        check(not os.path.exists(record), "the speaker record is removed")
        cv.report_crashes(base)
    finally:
        blocker.close()
        agent.name = "laptop"
        cv.end_agents([agent], base)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.isolate_network(AGENT)
    sys.exit(main())
