#!/usr/bin/env python3
"""Input sharing between two agents on loopback, each on a simulated desktop: the PC's user
pushes the mouse across the shared edge and types on the laptop, pushes it back, and crosses
again before the laptop agent is killed. The simulated desktops are played through their
script files and read back from their record files (CORVANE_SIM_SCRIPT, sim-desktop.log)."""
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, free_udp_port  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])


# A partner unheard for 3 s is dropped on the next 250 ms tick; the PC then takes its input back.
# The margin covers the wake-ups between the kill and the PC's record on a loaded 2-core machine.
HEARTBEAT_LIMIT = 3.0
RETURN_LIMIT = HEARTBEAT_LIMIT + 0.25 + 1.75


def wait_for(pred, limit=60.0):
    return cv.wait_for(pred, limit, step=0.02)


class Machine(cv.DesktopMachine):
    def __init__(self, base, name, pc, port, runtime):
        super().__init__(AGENT, base, name, pc, port, runtime, "in")

    def state(self):
        """The desktop's last recorded state as a dict."""
        return self.desk()


def nothing_held(state):
    return state.get("keys") == "" and state.get("buttons") == "" and state.get("pressed") == ""


def main():
    base = tempfile.mkdtemp(prefix="cv-input-e2e-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    pc = Machine(base, "pc", True, free_udp_port(), runtime)
    laptop = Machine(base, "laptop", False, free_udp_port(), runtime)
    try:
        if not cv.pair_roots(PAIR, pc, laptop):
            return 1
        pc.start()
        laptop.start()

        # The session is up once the PC captures its keyboard and mouse.
        if not check(wait_for(lambda: pc.state().get("capture") == "1", 90), "session up: the PC captures input"):
            return 1

        # Across the right edge of the PC's monitor into the laptop's left edge, then typing.
        pc.play("cursor 1900 540\nmove 10 0 2\nwait remote\nkey 4 down\nkey 4 up\nmark crossed\n")
        check(wait_for(lambda: pc.marked("crossed")), "the PC's pointer crossed the shared edge")
        check(wait_for(lambda: "key 4 up" in laptop.injected()), "the key reached the laptop")
        inj = laptop.injected()
        check("move_absolute 2 540" in inj, f"the laptop's pointer was placed at the entry point ({inj[:6]})")
        check(inj.index("key 4 down") < inj.index("key 4 up") if "key 4 down" in inj else False,
              "key down then up injected on the laptop")
        # The motion that reached the edge stays on the PC: the laptop's cursor rests at the entry point.
        check(wait_for(lambda: laptop.state().get("cursor") == "2,540"),
              f"the laptop's cursor is at the entry point ({laptop.state()})")
        check(not any(l.startswith("move_relative") for l in laptop.injected()),
              f"no relative motion was injected on the laptop before the typing ({laptop.injected()})")
        check(pc.state().get("mode") == "1", "the PC's capture has given input away")

        # Back across the laptop's left edge: the PC takes over again at its own right edge.
        pc.play("move -20 0 1\nwait local\nkey 5 down\nkey 5 up\nmark back\n")
        check(wait_for(lambda: pc.marked("back")), "control came back to the PC")
        check(wait_for(lambda: pc.state().get("cursor") == "1917,540"), f"the PC's cursor entered at its edge ({pc.state()})")
        check("key 5 down" not in laptop.injected(), "a key typed at the PC after the return stays on the PC")
        check(wait_for(lambda: nothing_held(laptop.state())), f"nothing held on the laptop ({laptop.state()})")
        check(nothing_held(pc.state()), f"nothing held on the PC ({pc.state()})")

        # Across again with Shift held, then the laptop agent dies.
        pc.play("move 10 0 2\nwait remote\nkey 225 down\nmark crossed again\n")
        check(wait_for(lambda: pc.marked("crossed again")), "the pointer crossed again")
        check(wait_for(lambda: "key 225 down" in laptop.injected()), "Shift is held on the laptop")
        killed = time.monotonic()
        laptop.proc.kill()
        laptop.proc.wait(timeout=30)
        back = wait_for(lambda: pc.state().get("mode") == "0" and pc.state().get("capture") == "0", 60)
        took = time.monotonic() - killed
        check(back, f"input returned to the PC after the laptop died ({pc.state()})")
        check(took <= RETURN_LIMIT, f"input was back at the PC {took:.2f} s after the laptop died, within "
              f"{RETURN_LIMIT:.1f} s (the heartbeat's {HEARTBEAT_LIMIT:.0f} s, one tick, and a margin)")
        pc.play("key 225 up\nkey 6 down\nkey 6 up\nmark after\n")
        check(wait_for(lambda: pc.marked("after")), "the PC's keyboard works locally")
        check(nothing_held(pc.state()), f"nothing held on the PC ({pc.state()})")
        check(not pc.errors() and not laptop.errors(), f"scripts ran cleanly ({pc.errors() + laptop.errors()})")

        pc.proc.send_signal(signal.SIGINT)
        check(pc.proc.wait(timeout=60) == 0, "the PC agent ends in order")
    finally:
        for m in (pc, laptop):
            if m.proc and m.proc.poll() is None:
                m.proc.kill()
                m.proc.wait()
            if m.proc and m.proc.stderr:
                err = m.proc.stderr.read()
                if err.strip() and FAILURES:
                    print(f"--- {m.name} stderr ---\n{err}", flush=True)
            if FAILURES:
                for line in m.lines()[-40:]:
                    print(f"{m.name}| {line}")
                logs = os.path.join(m.root, "data", "logs")
                for f in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
                    print(f"--- {m.name} {f} ---")
                    print(open(os.path.join(logs, f), errors="replace").read()[-6000:])
        shutil.rmtree(base, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.isolate_network(AGENT, PAIR)
    sys.exit(main())
