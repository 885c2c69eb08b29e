#!/usr/bin/env python3
"""Files dropped on corvane-app's Linux main window are sent to the partner: two paired agents,
the app on the PC's, a drag from a drag source of our own (cv-drag-source) onto the main window
with the files page open, in a virtual X server with a session bus:
xvfb-run -a dbus-run-session -- gtk_drop_e2e.py APP AGENT PAIR DRAG_SOURCE

The drag is an ordinary one between two X clients, driven by the X test extension (xdotool);
a screenshot shows the drop zone's hover look while the files are held over the window."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_test_lib  # noqa: E402,F401  (puts tests/lib on the path)
import corvane_test as cv  # noqa: E402
from gtk_e2e import colour_set, geometry, paint_root, visible  # noqa: E402

LIMIT = 60.0


class Machine(cv.Agent):
    def __init__(self, program, base, name, pc, runtime):
        self.name = name
        root = os.path.join(base, name)
        self.inbox = os.path.join(base, "inbox-" + name)
        os.makedirs(os.path.join(root, "config"), exist_ok=True)
        port = cv.free_udp_port()
        role = ("input_source = true\nheadset_sink = true\nstream_source = false\n" if pc else
                "input_source = false\nheadset_sink = false\nstream_source = true\n")
        with open(os.path.join(root, "config", "config.toml"), "w") as f:
            f.write(f'schema_version = 1\n\n[device]\nname = "{name}"\n{role}onboarding_done = true\n\n'
                    f'[network]\nport = {port}\n\n[files]\ntarget_dir = "{self.inbox}"\n')
        super().__init__(program, root, runtime, f"drop-{name}-{os.getpid()}", port,
                         XDG_DATA_HOME=os.path.join(base, "share-" + name))


def xdo(*args):
    subprocess.run(["xdotool", *[str(a) for a in args]], check=False)


def shot(base, name):
    path = os.path.join(base, name)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-i", os.environ.get("DISPLAY", ":99"),
                    "-frames:v", "1", path], check=False)
    return path


def drag(src, dst, steps=12):
    """Presses on src, moves to dst in steps and holds there; the caller releases."""
    xdo("mousemove", *src)
    time.sleep(0.2)
    xdo("mousedown", 1)
    for i in range(1, steps + 1):
        xdo("mousemove", src[0] + (dst[0] - src[0]) * i // steps, src[1] + (dst[1] - src[1]) * i // steps)
        time.sleep(0.05)
    # A few small moves over the target, as a hand makes: each is a motion event of the drag.
    for d in (3, -3, 2):
        xdo("mousemove", dst[0] + d, dst[1])
        time.sleep(0.1)


def main(app, agent_program, pair, drag_source):
    base = tempfile.mkdtemp(prefix="cv-app-drop-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    pc = Machine(agent_program, base, "PC", True, runtime)
    laptop = Machine(agent_program, base, "Laptop", False, runtime)
    procs = []
    try:
        desktop = paint_root()  # noqa: F841  (held open for the whole run)
        if not cv.pair_roots(pair, pc, laptop):
            return
        pc.start()
        laptop.start()
        if not cv.check(cv.wait_for(pc.connected, LIMIT), "the two agents connect"):
            return
        files = []
        for name, data in (("Bericht.txt", b"Quartalsbericht\n"), ("Grüße.bin", bytes(range(256)) * 40)):
            path = os.path.join(base, "out", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            files.append((path, data))

        app_proc = subprocess.Popen([app], env=dict(pc.env, LANG="en_US.UTF-8"), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True)
        procs.append(app_proc)
        if not cv.check(cv.wait_for(lambda: visible("Corvane"), LIMIT), "main maps"):
            return
        wid = visible("Corvane")[0]
        x, y, w, h = geometry(wid)
        # The files page: the fourth entry of the navigation (title bar 40 px, the column's 12 px
        # padding, entries 40 px high and 2 px apart). Give the page time to draw first.
        time.sleep(1.5)
        xdo("mousemove", x + 100, y + 40 + 12 + 3 * 42 + 20)
        xdo("click", 1)
        time.sleep(1.0)

        source = subprocess.Popen([drag_source, "20", "20", *[p for p, _ in files]], stdout=subprocess.PIPE, text=True)
        procs.append(source)
        cv.check(source.stdout.readline().strip() == "shown", "the drag source is shown")
        time.sleep(0.3)
        target = (x + w // 2 + 100, y + h // 2)
        before = shot(base, "before.png")
        drag((80, 80), target)
        # Held over the window: the page shows the drop zone's hover look, so the window differs
        # from how it looked before the drag came (the pointer itself is not in the screenshot).
        time.sleep(0.5)
        held = shot(base, "held.png")
        # Left of the pointer and of the drag's icon beside it: the content column's left part,
        # where the drop zone spans too.
        box = (x + 232, y + 40, target[0] - 80 - (x + 232), h - 40)
        # The hover look is the accent colour on the drop zone's border, which nothing else in
        # the content column draws.
        accent = lambda png: {c for c in colour_set(png, box) if abs(c[0] - 0xf1) + abs(c[1] - 0x85) + abs(c[2] - 0x57) < 24}
        cv.check(not accent(before) and accent(held), "the drop zone shows the hover look while files are held over it")
        sent_before = len(pc.state().get("transfers", []))
        xdo("mouseup", 1)
        cv.check(cv.wait_for(lambda: len(pc.state().get("transfers", [])) > sent_before, LIMIT),
                 "the drop makes the PC's agent send")
        transfers = pc.state().get("transfers", [])
        cv.check(any(t.get("direction") == "send" and t.get("files") == 2 for t in transfers),
                 f"one transfer of the two dropped files: {transfers}")
        for path, data in files:
            got = os.path.join(laptop.inbox, os.path.basename(path))

            def arrived(got=got, data=data):
                try:
                    with open(got, "rb") as f:
                        return f.read() == data
                except OSError:
                    return False
            cv.check(cv.wait_for(arrived, LIMIT), f"{os.path.basename(path)} arrives on the laptop as it was")
    finally:
        for p in procs:
            cv.end_process(p, 5)
        cv.end_agents([pc, laptop], base)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main(*sys.argv[1:5])
    sys.exit(cv.summary())
