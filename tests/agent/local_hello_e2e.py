#!/usr/bin/env python3
"""What a device offers follows its facilities while it runs: the laptop agent starts without
the virtual audio cable, so neither machine offers the microphone route ("Virtueller
Mikrofon-Treiber nicht verfügbar"). The cable's driver is installed mid-session (the simulated
sound system's script: "cable install", whose endpoints appear with the device notifications a
real installation gives). The laptop shows the route available at once, and the PC, which learns
the laptop's capabilities at the next handshake, offers the route once it has connected again,
without the laptop agent being restarted."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, free_udp_port  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])
DRIVER_MISSING = "Virtueller Mikrofon-Treiber nicht verfügbar"


class Machine(cv.Agent):
    def __init__(self, base, name, pc, port, runtime):
        self.name = name
        root = os.path.join(base, name)
        self.script = os.path.join(base, name + ".audio")
        open(self.script, "w").close()
        cv.write_role_config(root, name, pc, port)
        super().__init__(AGENT, root, runtime, f"hello-{name}-{os.getpid()}", port, CORVANE_SIM_AUDIO=self.script)

    def play(self, text):
        with open(self.script, "a") as f:
            f.write(text)

    def mic(self):
        return self.state().get("features", {}).get("mic", {})


def main():
    base, runtime = cv.run_folder("cv-local-hello-e2e-")
    pc = Machine(base, "pc", True, free_udp_port(), runtime)
    laptop = Machine(base, "laptop", False, free_udp_port(), runtime)
    try:
        if not cv.pair_roots(PAIR, pc, laptop):
            return 1
        pc.start()
        laptop.start()
        if not check(cv.wait_for(pc.connected, 90) and cv.wait_for(laptop.connected, 30), "session up"):
            return 1
        check(cv.wait_for(lambda: pc.mic().get("detail") == DRIVER_MISSING, 20),
              f"without the cable the PC offers no microphone route ({pc.mic()})")
        check(laptop.mic().get("detail") == DRIVER_MISSING, f"nor does the laptop ({laptop.mic()})")

        laptop.play("cable install\n")
        check(cv.wait_for(lambda: laptop.mic().get("state") not in (None, "unavailable"), 20),
              f"once the cable is installed the laptop shows the route available ({laptop.mic()})")
        check("facilities changed" in laptop.log(), "the laptop logs that its facilities changed")
        check(pc.mic().get("detail") == DRIVER_MISSING,
              "the running session keeps the capabilities of its handshake on the PC")

        # The PC's agent starts again; the laptop agent runs on.
        cv.end_process(pc.proc, grace=30)
        pc.start()
        check(cv.wait_for(pc.connected, 90), "the PC connects again")
        check(cv.wait_for(lambda: pc.mic().get("state") not in (None, "unavailable"), 20),
              f"now the PC offers the microphone route to the laptop ({pc.mic()})")
        check(laptop.proc.poll() is None, "the laptop agent was not restarted")
        cv.report_crashes(base)
    finally:
        cv.end_agents((pc, laptop), base)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.isolate_network(AGENT, PAIR)
    sys.exit(main())
