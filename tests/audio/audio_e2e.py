#!/usr/bin/env python3
"""Audio both ways between two agents on loopback, each with its simulated sound system: a
1 kHz tone at -12 dBFS played on the laptop comes out of the PC's headset (its WAV file) while
the laptop's speakers fall silent; the PC's 440 Hz microphone reaches the call program on the
laptop's virtual cable, whose name the PC's state shows; the UI lists devices and plays a test
tone; the laptop agent killed mid-route gives its speakers back when it starts again. Sound is
checked with python's wave module and a Goertzel filter."""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, free_udp_port  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])
SPEAKERS = "{0.0.0.00000000}.{speakers}"
HEADSET = "{0.0.0.00000000}.{headset}"
MIC = "{0.0.1.00000000}.{headset-mic}"


def frequency(x, rate=48000):
    """The frequency from the upward zero crossings, interpolated."""
    ups = [i - x[i] / (x[i] - x[i - 1]) for i in range(1, len(x)) if x[i - 1] < 0 <= x[i]]
    if len(ups) < 2:
        return 0.0
    return (len(ups) - 1) * rate / (ups[-1] - ups[0])


def windows(x, size=4800):
    return [x[i:i + size] for i in range(0, len(x) - size + 1, size)]


def median(v):
    v = sorted(v)
    return v[len(v) // 2] if v else 0.0


def tone_of(x, hz):
    """Level and frequency of the tone, each the median over 100 ms windows, so that a window
    spoiled by the scheduling of a loaded machine (a late device period) does not decide."""
    w = windows(x)
    return median([cv.goertzel_dbfs(p, hz) for p in w]), median([frequency(p) for p in w])


def tone_settles(read, hz, got):
    """A wait_for predicate: the tone at `hz` in what `read` gives is at -12 dBFS within 1 dB. Its
    level and frequency are kept in `got`. On a loaded machine the first seconds of a playout can
    fall short (late periods, a growing buffer): the level is waited for, and must then be right."""
    def settled():
        x = read()
        if x is None:
            return False
        got["level"], got["hz"] = tone_of(x, hz)
        return abs(got["level"] + 12) <= 1.0
    return settled


def peak(x):
    return max((abs(v) for v in x), default=0.0)


class Machine(cv.Agent):
    def __init__(self, base, name, pc, port, runtime, config=""):
        self.name = name
        root = os.path.join(base, name)
        self.script = os.path.join(base, name + ".audio")
        os.makedirs(os.path.join(root, "config"), exist_ok=True)
        open(self.script, "w").close()
        role = ("input_source = true\nheadset_sink = true\nstream_source = false\n" if pc else
                "input_source = false\nheadset_sink = false\nstream_source = true\n")
        audio = (f'[audio.laptop_to_pc]\noutput_device = "{HEADSET}"\ncodec = "opus"\n\n' if pc else "") + config
        with open(os.path.join(root, "config", "config.toml"), "w") as f:
            f.write(f'schema_version = 1\n\n[device]\nname = "{name}"\n{role}onboarding_done = true\n\n'
                    f'[network]\nport = {port}\n\n{audio}')
        extra = {"CORVANE_SIM_AUDIO": self.script}
        if not pc:
            extra["CORVANE_SIM_CABLE"] = "1"
        super().__init__(AGENT, root, runtime, f"au-{name}-{os.getpid()}", port, **extra)

    def data(self, name):
        return os.path.join(self.root, "data", name)

    def play(self, text):
        with open(self.script, "a") as f:
            f.write(text)

    def wav(self, endpoint_id, seconds):
        return cv.read_wav(self.data(cv.sim_audio_file(endpoint_id)), seconds)

    def levels(self):
        out = {}
        try:
            for line in open(self.data("sim-audio-levels.txt")):
                i, v, m = line.rstrip("\n").split("\t")
                out[i] = (float(v), m == "1")
        except FileNotFoundError:
            pass
        return out


def wait_for(pred, limit=60.0):
    return cv.wait_for(pred, limit, step=0.1)


def main():
    base = tempfile.mkdtemp(prefix="cv-audio-e2e-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    pc = Machine(base, "pc", True, free_udp_port(), runtime)
    laptop = Machine(base, "laptop", False, free_udp_port(), runtime)
    try:
        if not cv.pair_roots(PAIR, pc, laptop):
            return 1
        pc.play(f"mic {MIC} tone 440 -12\n")
        laptop.play("play default tone 1000 -12\n")
        pc.start()
        laptop.start()

        # The laptop's sound in the PC's headset.
        check(wait_for(lambda: os.path.exists(laptop.data("speaker-mute.json")), 90), "the laptop recorded its speaker levels")
        heard = {}
        check(wait_for(tone_settles(lambda: pc.wav(HEADSET, 2.0), 1000, heard), 60),
              f"the 1 kHz tone reaches the PC's headset at -12 dBFS within 1 dB ({heard})")
        if heard:
            check(abs(heard["hz"] - 1000) <= 5, f"at 1 kHz within 5 Hz ({heard['hz']:.1f})")
        spk = laptop.wav(SPEAKERS, 0.5)
        check(spk is not None and peak(spk) == 0.0, f"the laptop's speakers are silent ({peak(spk) if spk else None})")
        lv = laptop.levels()
        check(lv.get(SPEAKERS, (None,))[0] == 0.0, f"the laptop's speaker volume is 0 ({lv})")
        record = json.load(open(laptop.data("speaker-mute.json")))
        ids = [d["id"] for d in record.get("devices", [])]
        check(SPEAKERS in ids and list(record["devices"][0]) == ["id", "prev", "volume"], f"the record holds the speakers ({record})")
        check(record["devices"][ids.index(SPEAKERS)]["volume"] == 1.0, "with the level they had before")

        # The PC's microphone in the laptop's call program.
        laptop.play("call start Teams.exe\n")
        said = {}
        check(wait_for(tone_settles(lambda: cv.read_wav(laptop.data("call-app.wav"), 2.0), 440, said), 60),
              f"the PC's 440 Hz microphone reaches the laptop's call program at -12 dBFS within 1 dB ({said})")
        if said:
            check(abs(said["hz"] - 440) <= 5, f"at 440 Hz within 5 Hz ({said['hz']:.1f})")
        check(wait_for(lambda: (pc.state().get("features", {}).get("mic", {}).get("detail") or "").startswith(
            "Laptop nutzt dein Mikro (Teams.exe)"), 30), "the PC's state names the call program")

        # The UI: the device lists and a test tone.
        with cv.UiPipe(pc.sock) as c:
            reply = c.request({"type": "list_audio_devices"})
            check(reply.get("ok") is True and reply.get("data") == {"ok": True}, f"list_audio_devices answers ok ({reply})")
            push = c.push_where(lambda p: p.get("type") == "event" and p["event"].get("kind") == "audio_devices")
            ev = push["event"] if push else {}
            check(len(ev.get("render", [])) == 2 and len(ev.get("capture", [])) == 1, f"the UI gets the device lists ({push})")
        reply = pc.request({"type": "play_test_tone"})
        check(reply and reply.get("ok") is True, f"play_test_tone answers ok ({reply})")
        def tone_on_headset():
            z = pc.wav(HEADSET, 0.3)
            return z is not None and cv.goertzel_dbfs(z, 440) > -30
        check(wait_for(tone_on_headset, 20), "the test tone plays on the PC's output")

        # The laptop dies mid-route; with the PC gone too, its next start gives the speakers back.
        laptop.proc.kill()
        laptop.proc.wait(timeout=30)
        cv.end_process(pc.proc, grace=30)
        check(laptop.levels().get(SPEAKERS, (None,))[0] == 0.0, "the killed laptop left its speakers silent")
        laptop.start()
        check(wait_for(lambda: laptop.levels().get(SPEAKERS, (None,))[0] == 1.0, 60),
              f"its restart gives the speakers their level back ({laptop.levels()})")
        check(wait_for(lambda: not os.path.exists(laptop.data("speaker-mute.json")), 30), "and removes the record")
        cv.report_crashes(base)
    finally:
        cv.end_agents((pc, laptop), base)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.isolate_network(AGENT, PAIR)
    sys.exit(main())
