#!/usr/bin/env python3
"""What the two agents' UIs say about their sound, read from get_state and the state pushes of
their UI pipes while the simulated sound systems play: the laptop's sound switched on and off
on the laptop (the route starts again each time, and the PC's headset hears it), its figures on
both machines (codec, buffer, latency, level), the PC's muted and missing-headset texts, the
microphone's texts on the PC with the laptop's buffer figures, the laptop's microphone live
while a call program records, and the PC's microphone unplugged."""
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, free_udp_port  # noqa: E402
from audio_e2e import HEADSET, MIC, SPEAKERS, Machine, peak, tone_settles, wait_for  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])
MUTED = "Stummgeschaltet – im Headset ist nichts zu hören"
NO_HEADSET = "Headset nicht verfügbar – Wiedergabe pausiert"
MIC_SUFFIX = r" · Laptop-Puffer \d+ ms, \d+ Aussetzer"


def feature(machine, name):
    return machine.state().get("features", {}).get(name, {})


def set_feature(machine, name, on):
    reply = machine.request({"type": "set_feature", "feature": {name: {}}, "enabled": on})
    return check(reply is not None and reply.get("ok") is True, f"{machine.name}: set_feature {name} {on} answers ok ({reply})")


def holds(pred, seconds, step=0.25, share=0.8):
    """Whether `pred` holds at `share` of the looks over `seconds`: on a loaded machine a late
    device period may make one look see an underrun."""
    looks = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        looks.append(bool(pred()))
        time.sleep(step)
    return sum(looks) >= share * len(looks)


def figures_right(la, seen):
    """The PC's laptop-sound figures while it plays: the codec of the packets, a buffer that is
    not negative and the latency 10 ms above it."""
    seen.update(la)
    b, lat = la.get("buffer_ms"), la.get("latency_ms")
    return (la.get("state") == "live" and la.get("codec") == "opus" and b is not None and b >= 0
            and lat is not None and abs(lat - (b + 10)) < 1e-3 and la.get("level", 0) > 0.05
            and la.get("device_name") is not None)


def main():
    base = tempfile.mkdtemp(prefix="cv-audio-status-e2e-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    # The PC records from its headset's microphone by id, so that unplugging it is noticed; the
    # laptop starts with its sound switched off, and sends it as Opus once on.
    pc = Machine(base, "pc", True, free_udp_port(), runtime, f'[audio.mic_to_laptop]\ninput_device = "{MIC}"\n\n')
    laptop = Machine(base, "laptop", False, free_udp_port(), runtime, "[audio.laptop_to_pc]\nenabled = false\ncodec = \"opus\"\n\n")
    try:
        if not cv.pair_roots(PAIR, pc, laptop):
            return 1
        pc.play(f"mic {MIC} tone 440 -12\n")
        laptop.play("play default tone 1000 -12\n")
        pc.start()
        laptop.start()
        if not check(wait_for(lambda: pc.connected() and laptop.connected(), 90), "the agents are connected"):
            return 1

        # Nothing is sent yet: no codec, no latency on the PC; off on the laptop.
        la = feature(pc, "laptop_audio")
        check(la.get("state") == "ready" and la.get("codec") == "" and la.get("buffer_ms") == 0
              and la.get("latency_ms") == 10, f"before any packet the PC shows ready, no codec, an empty buffer ({la})")
        check(feature(laptop, "laptop_audio").get("state") == "off", f"the laptop shows off ({feature(laptop, 'laptop_audio')})")

        # Switched on on the laptop: the route starts and both sides show it with its figures.
        set_feature(laptop, "laptop_audio", True)
        heard = {}
        check(wait_for(tone_settles(lambda: pc.wav(HEADSET, 1.0), 1000, heard), 60),
              f"switched on on the laptop, its tone reaches the PC's headset ({heard})")
        seen = {}
        check(wait_for(lambda: figures_right(feature(pc, "laptop_audio"), seen), 20),
              f"the PC shows live with codec opus, buffer and latency = buffer + 10 ms ({seen})")
        buffers = []

        def figures_hold():
            la = feature(pc, "laptop_audio")
            buffers.append(la.get("buffer_ms"))
            return figures_right(la, seen)

        check(holds(figures_hold, 3), f"and keeps showing them ({seen})")
        check(all(b is not None and b >= 0 for b in buffers), f"the buffer never below 0 ({buffers})")
        levels = []

        def laptop_live():
            f = feature(laptop, "laptop_audio")
            levels.append(f.get("level", 0))
            return f.get("state") == "live" and f.get("codec") == "opus" and f.get("level", 0) > 0.05

        check(wait_for(laptop_live, 20) and holds(laptop_live, 3), f"the laptop shows live with the tone's level ({levels[-12:]})")
        check(wait_for(lambda: laptop.levels().get(SPEAKERS, (None,))[0] == 0.0, 20), "the laptop's speakers are silenced")

        # Muted on the PC: still live, with the muted text, in a push too.
        with cv.UiPipe(pc.sock) as c:
            c.request({"type": "set_feature", "feature": {"mute_laptop_audio": {}}, "enabled": True})
            pushed = c.push_where(lambda p: p.get("type") == "state"
                                  and p["state"]["features"]["laptop_audio"].get("detail") == MUTED)
            check(pushed is not None and pushed["state"]["features"]["laptop_audio"]["state"] == "live"
                  and pushed["state"]["features"]["laptop_audio"]["muted"] is True,
                  f"muted while playing, a push shows live with the muted text ({pushed and pushed['state']['features']['laptop_audio']})")
        check(wait_for(lambda: feature(pc, "laptop_audio").get("detail") == MUTED
                       and feature(pc, "laptop_audio").get("state") == "live", 10),
              f"get_state says the same ({feature(pc, 'laptop_audio')})")
        set_feature(pc, "mute_laptop_audio", False)
        check(wait_for(lambda: feature(pc, "laptop_audio").get("detail") is None, 10),
              f"unmuted, the text goes ({feature(pc, 'laptop_audio')})")

        # Switched off and on again on the laptop: the route comes back each time.
        for round_ in (1, 2):
            set_feature(laptop, "laptop_audio", False)
            check(wait_for(lambda: feature(laptop, "laptop_audio").get("state") == "off", 10),
                  f"round {round_}: off on the laptop ({feature(laptop, 'laptop_audio')})")
            check(wait_for(lambda: laptop.levels().get(SPEAKERS, (1.0,))[0] == 1.0, 20),
                  f"round {round_}: the laptop's speakers get their level back ({laptop.levels()})")
            check(wait_for(lambda: feature(pc, "laptop_audio").get("state") == "ready", 20),
                  f"round {round_}: the PC falls back to ready ({feature(pc, 'laptop_audio')})")
            check(wait_for(lambda: (lambda z: z is not None and peak(z) < 1e-3)(pc.wav(HEADSET, 0.5)), 20),
                  f"round {round_}: the headset falls silent")
            set_feature(laptop, "laptop_audio", True)
            heard = {}
            check(wait_for(tone_settles(lambda: pc.wav(HEADSET, 1.0), 1000, heard), 60),
                  f"round {round_}: switched on again, the tone is back in the PC's headset ({heard})")
            check(wait_for(lambda: feature(pc, "laptop_audio").get("state") == "live"
                           and feature(laptop, "laptop_audio").get("state") == "live", 20),
                  f"round {round_}: both show live (pc {feature(pc, 'laptop_audio')}, laptop {feature(laptop, 'laptop_audio')})")
            check(wait_for(lambda: laptop.levels().get(SPEAKERS, (None,))[0] == 0.0, 20),
                  f"round {round_}: the laptop's speakers are silenced again ({laptop.levels()})")

        # The microphone: a call program on the laptop records from the virtual cable.
        check(feature(laptop, "mic").get("state") == "ready", f"no call yet: the laptop's mic is ready ({feature(laptop, 'mic')})")
        laptop.play("call start Teams.exe\n")
        check(wait_for(lambda: feature(laptop, "mic").get("state") == "live", 30),
              f"the call program records: the laptop's mic is live ({feature(laptop, 'mic')})")
        pattern = re.compile(r"^Laptop nutzt dein Mikro \(Teams\.exe\)" + MIC_SUFFIX + "$")
        def pc_mic_live():
            m = feature(pc, "mic")
            return pattern.match(m.get("detail") or "") is not None and m.get("state") == "live" and m.get("level", 0) > 0.05

        check(wait_for(pc_mic_live, 30) and holds(pc_mic_live, 2),
              f"the PC names the call program with the laptop's buffer, its meter shows the microphone ({feature(pc, 'mic')})")
        said = {}
        check(wait_for(tone_settles(lambda: cv.read_wav(laptop.data("call-app.wav"), 1.0), 440, said), 60),
              f"the PC's microphone reaches the call program ({said})")

        # The PC's microphone unplugged: the PC says so; plugged back, the route runs again.
        pc.play(f"unplug {MIC}\n")
        check(wait_for(lambda: feature(pc, "mic").get("device_missing") is True
                       and feature(pc, "mic").get("state") == "ready", 20),
              f"the PC's microphone unplugged: device_missing ({feature(pc, 'mic')})")
        pc.play(f"plug {MIC}\n")
        check(wait_for(lambda: feature(pc, "mic").get("device_missing") is False
                       and feature(pc, "mic").get("state") == "live", 20),
              f"plugged back: live again ({feature(pc, 'mic')})")
        laptop.play("call stop\n")
        check(wait_for(lambda: feature(laptop, "mic").get("state") == "ready", 30),
              f"the call ends: the laptop's mic is ready again ({feature(laptop, 'mic')})")
        check(wait_for(lambda: feature(pc, "mic").get("state") == "ready" and feature(pc, "mic").get("detail") is None, 30),
              f"and the PC stops sending ({feature(pc, 'mic')})")

        # The PC's headset unplugged: paused with its text; plugged back, live again.
        pc.play(f"unplug {HEADSET}\n")
        check(wait_for(lambda: feature(pc, "laptop_audio").get("device_missing") is True
                       and feature(pc, "laptop_audio").get("detail") == NO_HEADSET
                       and feature(pc, "laptop_audio").get("state") == "ready", 20),
              f"the headset unplugged: ready with the missing-headset text ({feature(pc, 'laptop_audio')})")
        check(wait_for(lambda: feature(laptop, "laptop_audio").get("state") == "ready"
                       and laptop.levels().get(SPEAKERS, (1.0,))[0] == 1.0, 20),
              f"the laptop stops sending and gets its speakers back ({feature(laptop, 'laptop_audio')}, {laptop.levels()})")
        pc.play(f"plug {HEADSET}\n")
        check(wait_for(lambda: feature(pc, "laptop_audio").get("state") == "live"
                       and feature(pc, "laptop_audio").get("detail") is None
                       and feature(pc, "laptop_audio").get("device_missing") is False, 30),
              f"plugged back: live without text ({feature(pc, 'laptop_audio')})")
        heard = {}
        check(wait_for(tone_settles(lambda: pc.wav(HEADSET, 1.0), 1000, heard), 60), f"and the tone plays in it again ({heard})")
        cv.report_crashes(base)
    finally:
        cv.end_agents((pc, laptop), base)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.isolate_network(AGENT, PAIR)
    sys.exit(main())
