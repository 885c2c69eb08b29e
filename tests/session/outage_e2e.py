#!/usr/bin/env python3
"""A short outage between a PC and a laptop, each agent with every stand-in on, in network
namespaces of their own on one veth pair whose end at one machine is taken down and up again.

Mode `hold`: the link is down until both sides dropped the session (the 3 s heartbeat), 3 s
more (up to 4.35 s in later rounds), and back, cut at the end of the machine with the smaller device id (whose dial races the
partner's as the link returns). As soon as the PC shows connected the user starts focus mode
(or jumps to the laptop) and the laptop sends a 100 MB file: 3 s later each still runs or is
done, on both sides, and no second session replaced the first. Focus mode that a drop ends is
told on both sides, naming the lost connection.

Mode `routes`: a call on the laptop records the PC's 440 Hz microphone, the laptop's 1 kHz
sound plays on the PC's headset and a call program shows the PC's webcam; after a drop past the
heartbeat, and after the PC's agent is killed and started again, each is running again within
5 s of the session being back.
Needs root and `ip netns` (otherwise it skips, exit 77)."""
import re
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corvane_test as cv  # noqa: E402
from corvane_test import check  # noqa: E402
import outage_lib as ol  # noqa: E402
from outage_lib import wait_for  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])
VCAM = os.path.abspath(sys.argv[3])
MODE = sys.argv[4] if len(sys.argv) > 4 else "hold"

ROUNDS = int(os.environ.get("CV_OUTAGE_ROUNDS", "10"))  # half with focus mode, half with a jump; a transfer in each
FILE_BYTES = 100 * 1024 * 1024
# The link stays down this long after both sides dropped the session, a little longer each round,
# so that the rounds meet the two sides' next dials at different moments of their schedules.
HOLD = 3.0
HOLD_STEP = 0.15
# What the user started must still run (or be done) this long after the state showed connected.
STILL_AFTER = 3.0
# The routes are back within this long of the session: a second of start-up, the rest margin.
ROUTES_BACK = 5.0
# What the user is told when focus mode ends as the link goes.
FOCUS_END_NOTICES = ("Fokusmodus beendet – Verbindung verloren", "Fokusmodus: Die Bildübertragung vom Laptop ist abgerissen")


def hold_rounds(p):
    pc, laptop = p.pc, p.laptop
    cut = p.smaller()
    print(f"cutting the link at the {cut.name}'s end (the smaller device id)", flush=True)
    src = os.path.join(laptop.files, "gross.bin")
    with open(src, "wb") as f:
        f.truncate(FILE_BYTES)
    focus_on = False
    replaced_rounds = 0
    drops_told = 0  # machines whose focus mode a drop ended, over the rounds
    for i in range(ROUNDS):
        shape = "focus" if i % 2 == 0 else "jump"
        ups = {m.name: m.count("session up peer=") for m in p.machines}
        # Focus mode of the last round, if it still runs (on a loaded machine its own watchdogs may
        # have ended it, which is told otherwise).
        focus_was = {m.name: m.focus().get("phase") not in (None, "off") for m in p.machines} if focus_on else {}
        if focus_on and not all(focus_was.values()):
            print(f"note: round {i}: focus mode had ended before the cut ({focus_was})", flush=True)
        cut_at = time.monotonic()
        back = p.hold(cut, HOLD + HOLD_STEP * i)
        if back is None:
            return
        if focus_on:
            # Focus mode ended with the session: both sides say why.
            for m in [m for m in p.machines if focus_was[m.name]]:
                drops_told += 1
                # Mostly the drop ends it; on a loaded machine the PC's watch of the pictures may
                # come first, and says that the pictures stopped coming.
                told = wait_for(lambda: any(e.get("text", "") in FOCUS_END_NOTICES for e in m.pushes.events("notification", cut_at)), 10)
                lost = m.count("UI pushes lost")
                check(told, f"round {i}: the {m.name} tells the user that focus mode ended with the lost connection "
                            f"({m.pushes.events('notification', cut_at)}; pushes lost {lost} times)")
        if not check(wait_for(lambda: pc.connected(), 60), f"round {i}: the PC shows connected again "
                     f"({time.monotonic() - back:.1f} s after the link came back)"):
            return
        shown = time.monotonic()
        reply = laptop.request({"type": "send_files", "paths": [src]}, timeout=30) or {}
        tid = (reply.get("data") or {}).get("transfer_id")
        check(tid is not None, f"round {i}: the laptop starts sending 100 MB ({reply})")
        if shape == "focus":
            reply = pc.request({"type": "set_focus", "mode": "full"}) or {}
            check(reply.get("ok") is True, f"round {i}: focus mode is started ({reply})")
        else:
            pc.play("desk", f"cursor 1900 540\nmove 10 0 2\nwait remote\nmark jump {i}\n")
        time.sleep(max(0.0, shown + STILL_AFTER - time.monotonic()))

        # Everything the user started still runs.
        for m in p.machines:
            t = m.transfer(tid) if tid is not None else None
            check(t is not None and t["status"] in ("running", "done"),
                  f"round {i}: {STILL_AFTER:.0f} s later the transfer runs or is done on the {m.name} ({t})")
        if shape == "focus":
            for m in p.machines:
                phase = m.focus().get("phase")
                check(phase not in (None, "off"), f"round {i}: {STILL_AFTER:.0f} s later focus mode is on at the {m.name} ({phase})")
            focus_on = True
        else:
            check(pc.marked(f"jump {i}") and pc.desk().get("mode") == "1",
                  f"round {i}: {STILL_AFTER:.0f} s later the PC's input is still on the laptop ({pc.desk()})")
            lost = [e for e in pc.pushes.events("osd", shown) if "Verbindung verloren" in e.get("text", "")]
            check(not lost, f"round {i}: and the PC never said the connection was lost ({lost})")
            focus_on = False
        new_ups = {m.name: m.count("session up peer=") - ups[m.name] for m in p.machines}
        if any(n != 1 for n in new_ups.values()):
            replaced_rounds += 1
        check(all(n == 1 for n in new_ups.values()), f"round {i}: one session came up on each side ({new_ups})")

        # The transfer is done in the end, and its copy leaves the inbox. After focus mode the
        # next round cuts the link at once, so that the drop meets focus mode still running (a
        # loaded machine's watchdogs may end it meanwhile); that drop fails the transfer.
        if tid is not None and shape == "jump":
            check(wait_for(lambda: all((m.transfer(tid) or {}).get("status") == "done" for m in p.machines), 120),
                  f"round {i}: the transfer is done on both sides ({pc.transfer(tid)}, {laptop.transfer(tid)})")
        for name in os.listdir(pc.inbox):
            try:
                os.unlink(os.path.join(pc.inbox, name))
            except OSError:
                pass
    print(f"figure: {replaced_rounds} of {ROUNDS} rounds with a second session", flush=True)
    # Most drops met focus mode still running (each focus round's runs into the next round).
    check(drops_told >= ROUNDS // 2, f"the notice at a drop was looked for {drops_told} times")


def tone_in(path, hz):
    """The tone at `hz` (played at -12 dBFS) is heard in the last half second of the file: above
    -24 dBFS, so that a playout a loaded machine makes uneven still counts, and silence (below
    -100) never does."""
    x = cv.read_wav(path, 0.5)
    return x is not None and cv.goertzel_dbfs(x, hz) > -24.0


class CallCamera:
    """The call program on the laptop holding the virtual camera open, with the picture sources
    it switches to (the PC's webcam is "Streaming") and when."""

    def __init__(self, section):
        env = dict(os.environ, CORVANE_CAMERA_SECTION=section)
        self.proc = subprocess.Popen([VCAM, "--width", "640", "--height", "360", "--fps", "30"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.switches = []  # (monotonic time, source)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            m = re.search(r"camera picture source: (\w+)", line)
            if m:
                self.switches.append((time.monotonic(), m.group(1)))

    def streaming_since(self, since):
        """The PC's pictures are shown, switched to after `since`."""
        s = list(self.switches)
        return bool(s) and s[-1][1] == "Streaming" and s[-1][0] >= since

    def stop(self):
        cv.end_process(self.proc, 5)


def camera_live(m):
    return m.state().get("features", {}).get("camera", {}).get("state") == "live"


def routes(p):
    pc, laptop = p.pc, p.laptop
    pc.play("audio", f"mic {ol.MIC} tone 440 -12\n")
    laptop.play("audio", "play default tone 1000 -12\ncall start Teams.exe\n")
    if not p.start():
        return
    call_wav = laptop.data("call-app.wav")
    headset = lambda: pc.data(cv.sim_audio_file(ol.HEADSET))  # noqa: E731
    check(wait_for(lambda: tone_in(call_wav, 440), 60), "the PC's microphone is heard in the laptop's call")
    check(wait_for(lambda: tone_in(headset(), 1000), 60), "the laptop's sound plays on the PC's headset")
    cam = CallCamera(laptop.section)
    try:
        check(wait_for(lambda: cam.streaming_since(0) and camera_live(laptop), 60), "the call program shows the PC's webcam")

        def all_back(limit, what):
            """Each route is looked at until it runs again, all within `limit` of now."""
            back = time.monotonic()
            routes = {"the call hears the PC's microphone": lambda: tone_in(call_wav, 440),
                      "the laptop's sound plays on the PC's headset": lambda: tone_in(headset(), 1000),
                      "the call program shows the PC's webcam": lambda: cam.streaming_since(dropped[0]) and camera_live(laptop)}
            when = {}
            while len(when) < len(routes) and time.monotonic() < back + limit:
                for name, running in routes.items():
                    if name not in when and running():
                        when[name] = time.monotonic() - back
                time.sleep(0.05)
            for name in routes:
                took = when.get(name)
                check(took is not None, f"{what}: {name} again" + (f" {took:.1f} s after the session is back" if took is not None
                                                                   else f" (not within {limit:.0f} s)"))
            mic_state = laptop.state().get("features", {}).get("mic", {}).get("state")
            pc_mic = pc.state().get("features", {}).get("mic", {}).get("state")
            check(mic_state == "live" and pc_mic == "live", f"{what}: both say the microphone is live (laptop {mic_state}, PC {pc_mic})")

        # A drop past the heartbeat.
        dropped = [time.monotonic()]
        back = p.hold(p.smaller(), 1.0)
        if back is None:
            return
        if check(wait_for(p.connected, 60), "the session is back after the drop"):
            all_back(ROUTES_BACK, "after a drop")

        # The PC's agent killed and started again (with the same microphone).
        dropped[0] = time.monotonic()
        pc.proc.kill()
        pc.proc.wait(timeout=30)
        check(wait_for(lambda: laptop.without_session(), 30), "the laptop drops the killed PC")
        pc.new_scripts()
        pc.play("audio", f"mic {ol.MIC} tone 440 -12\n")
        pc.start()
        if check(wait_for(p.connected, 60), "the session is back after the PC's restart"):
            all_back(ROUTES_BACK, "after the PC's restart")
    finally:
        cam.stop()


def main():
    if cv.without_netns():
        return cv.SKIP
    p = ol.Pair(AGENT, PAIR, VCAM, f"cv-outage-{MODE}-")
    try:
        if not p.ok:
            return cv.summary()
        if MODE == "hold":
            if p.start():
                hold_rounds(p)
        else:
            routes(p)
    finally:
        p.close()
    return cv.summary()


if __name__ == "__main__":
    sys.exit(main())
