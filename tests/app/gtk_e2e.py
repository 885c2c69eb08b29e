#!/usr/bin/env python3
"""corvane-app's Linux windows against a real agent, in a virtual X server with a session bus:
xvfb-run -a dbus-run-session -- gtk_e2e.py APP AGENT

Windows are found and closed through X (xdotool, and a WM_DELETE_WINDOW message as a window
manager sends it); a screenshot (ffmpeg's x11grab) shows what the main window draws."""
import ctypes
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_test_lib  # noqa: E402,F401  (puts tests/lib on the path)
import corvane_test as cv  # noqa: E402

LIMIT = 30.0


def visible(title):
    """Ids of the mapped windows with exactly this title."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], capture_output=True, text=True)
    return [w for w in r.stdout.split()]


def geometry(wid):
    r = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True).stdout
    g = dict(line.split("=", 1) for line in r.split() if "=" in line)
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def close_window(wid):
    """What a window manager does on the close button: a WM_DELETE_WINDOW client message."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    d = x.XOpenDisplay(None)

    class Ev(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_char * 96)]
    ev = Ev()
    ev.type = 33  # ClientMessage
    ev.window = int(wid)
    ev.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    ev.format = 32
    ev.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XSendEvent(d, int(wid), 0, 0, ctypes.byref(ev))
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XFlush(d)
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay(d)


def colour_set(png, box):
    """The distinct colours (RGB bytes) the screenshot has inside box (x, y, w, h)."""
    x0, y0, w, h = box
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", png, "-vf", f"crop={w}:{h}:{x0}:{y0}", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True).stdout
    return {raw[i:i + 3] for i in range(0, len(raw) - 2, 3)}


def colours_in(png, box):
    """How many distinct colours the screenshot has inside box (x, y, w, h)."""
    return len(colour_set(png, box))


# The desktop's background while the test runs: not black, so a black box shows against it.
ROOT_RGB = bytes((0x5a, 0x7d, 0x9a))


def paint_root():
    """Maps a window of the desktop's colour over the whole screen, below every later window; it
    lasts as long as this process keeps its display connection open."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XCreateSimpleWindow.restype = ctypes.c_ulong
    x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                      ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
    x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    d = x.XOpenDisplay(None)
    w = x.XCreateSimpleWindow(d, x.XDefaultRootWindow(d), 0, 0, 4000, 4000, 0, 0, int.from_bytes(ROOT_RGB, "big"))
    x.XMapWindow(d, w)
    x.XSync(d, 0)
    return d


def main(app, agent_program):
    base = tempfile.mkdtemp(prefix="cv-app-gtk-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    agent = cv.Agent(agent_program, os.path.join(base, "root"), runtime, f"app-gtk-{os.getpid()}",
                     XDG_DATA_HOME=os.path.join(base, "share"))
    env = dict(agent.env, LANG="en_US.UTF-8")
    procs = []

    def app_log():
        """Everything the app has logged so far (its log folder is below XDG_DATA_HOME)."""
        return "".join(open(f, encoding="utf-8", errors="replace").read()
                       for f in sorted(glob.glob(os.path.join(base, "share", "**", "logs", "ui.*"), recursive=True)))

    def start(*args):
        p = subprocess.Popen([app, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        procs.append(p)
        return p

    try:
        desktop = paint_root()  # noqa: F841  (held open for the whole run)
        agent.start()
        cv.check(cv.wait_for(lambda: os.path.exists(agent.sock), LIMIT), "the agent opens its UI pipe")
        # The page reports ready from its hidden window, so the window comes up as soon as the page
        # has its content; the 6 s fallback is never what shows it. The app's log says which did.
        # How soon is a figure, printed (on an idle machine well within 1.5 s), not a check: a
        # busy machine slows the page's start.
        began = time.monotonic()
        first = start()
        cv.check(cv.wait_for(lambda: visible("Corvane"), LIMIT, 0.02), "main maps")
        mapped_after = time.monotonic() - began
        print(f"main mapped {mapped_after:.2f} s after the start", flush=True)
        cv.check(cv.wait_for(lambda: "main window shown: the page reported ready" in app_log(), LIMIT)
                 and "start-up fallback" not in app_log(),
                 "main is shown by the page's ready signal, not by the 6 s fallback")
        cv.check(not visible("Corvane OSD"), "the on-screen display stays hidden")
        wins = visible("Corvane")
        cv.check(len(wins) == 1, f"one window is shown: {wins}")
        if wins:
            # The page paints its first content some time after the window maps: slower on a busy
            # machine, so look again until it shows or a generous limit passes.
            shot = os.path.join(base, "main.png")
            display = os.environ.get("DISPLAY", ":99")
            box = geometry(wins[0])
            n = 0
            end = time.monotonic() + 30
            while n <= 4 and time.monotonic() < end:
                time.sleep(0.5)
                subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-i", display, "-frames:v", "1", shot],
                               check=False)
                n = colours_in(shot, box) if os.path.exists(shot) else 0
            cv.check(n > 4, f"the screenshot shows the page in main ({n} colours)")

            close_window(wins[0])
            cv.check(cv.wait_for(lambda: not visible("Corvane"), LIMIT), "closing main hides it")
            cv.check(first.poll() is None, "and the app keeps running")

            # Locking and releasing the cursor make the agent send osd events: the display comes
            # up at the top of the screen, 360 x 96 and no taller (without a compositor every pixel
            # of the window that the pill leaves is drawn opaque). It shows for 900 ms only, in
            # which a busy machine may not paint the pill: up to three events, one must show it.
            pill = 0
            below = set()
            sizes = set()
            for n in range(3):
                agent.request({"type": "set_cursor_lock", "locked": n % 2 == 0})
                if not cv.check(cv.wait_for(lambda: visible("Corvane OSD"), LIMIT, 0.02), "the on-screen display maps"):
                    break
                osd = visible("Corvane OSD")
                if not osd:
                    continue
                ox, oy, ow, oh = geometry(osd[0])
                sizes.add((ow, oh))
                shot = os.path.join(base, "osd.png")
                while visible("Corvane OSD") and pill <= 4:
                    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-i", display, "-frames:v", "1", shot],
                                   check=False)
                    if os.path.exists(shot):
                        pill = colours_in(shot, (ox, oy, ow, oh))
                        # Below the display the desktop's own background shows.
                        below |= colour_set(shot, (ox, oy + 96, 360, 104))
                cv.wait_for(lambda: not visible("Corvane OSD"), LIMIT)
                if pill > 4:
                    break
            cv.check(sizes == {(360, 96)}, f"the on-screen display is 360 x 96 ({sizes})")
            cv.check(pill > 4, f"the display draws its pill ({pill} colours)")
            cv.check(below == {ROOT_RGB}, f"nothing of the display shows below its 96 rows ({[c.hex() for c in below][:4]})")
            cv.check(cv.wait_for(lambda: not visible("Corvane OSD"), LIMIT), "the on-screen display hides again")
            agent.request({"type": "set_cursor_lock", "locked": False})

            second = start()
            code = cv.exit_code(second, LIMIT)
            cv.check(code == 0, f"a second start ends with 0 (ended with {code}: {second.stderr.read() if code is not None else ''})")
            cv.check(cv.wait_for(lambda: visible("Corvane"), LIMIT), "and brings up main of the first")
        cv.end_process(first, 5)

        hidden = start("--hidden")
        time.sleep(8.0)  # beyond the 6 s fallback
        cv.check(hidden.poll() is None and not visible("Corvane") and not visible("Corvane OSD"), "--hidden maps nothing")
        again = start("--hidden")
        code = cv.exit_code(again, LIMIT)
        cv.check(code == 0, f"a second start with --hidden ends with 0 (ended with {code})")
        cv.check(cv.wait_for(lambda: visible("Corvane"), LIMIT), "and brings up main too")
        cv.end_process(hidden, 5)
    finally:
        for p in procs:
            cv.end_process(p, 5)
        cv.end_process(agent.proc, 5)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
    sys.exit(cv.summary())
