#!/usr/bin/env python3
"""The feature hotkeys and the lock keys between two agents on loopback, each on a simulated
desktop played through its script file (CORVANE_SIM_SCRIPT) and read back from its record
(sim-desktop.log):

- Ctrl+Alt+Shift+M and Ctrl+Alt+Shift+S typed at the PC mute and unmute the microphone route and
  the laptop's sound in the headset: the PC's state and config.toml follow, and its UI pipe gets
  the on-screen notices;
- the Caps Lock that is on at the PC is on at the laptop after the crossing, and a Num Lock that
  only the laptop had is off; Caps Lock pressed at the PC in the instant before or after the
  movement that crosses, ten times in a row (on, off, ...), is right on the laptop every time;
- Ctrl+Alt+End typed while the pointer is on the PC sends nothing; typed on the laptop's screen,
  the laptop asks its system for Ctrl+Alt+Del, which the stand-in refuses as a machine without
  the Corvane service does, and the laptop shows the warning sas_unavailable."""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check, free_udp_port  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])

CTRL, SHIFT, ALT = 224, 225, 226
KEY_M, KEY_S, KEY_END = 16, 22, 77
SAS_WARNING = "Strg+Alt+Entf ist nur mit dem Corvane-Dienst möglich."


def chord(mods, key):
    """The script lines of a key combination: modifiers down, the key down and up, modifiers up."""
    down = "".join(f"key {m} down\n" for m in mods)
    up = "".join(f"key {m} up\n" for m in reversed(mods))
    return f"{down}key {key} down\nkey {key} up\n{up}"


def wait_for(pred, limit=60.0):
    return cv.wait_for(pred, limit, step=0.05)


class Machine(cv.DesktopMachine):
    def __init__(self, base, name, pc, port, runtime):
        super().__init__(AGENT, base, name, pc, port, runtime, "hk")

    def warnings(self):
        return {w["code"]: w["message"] for w in self.state().get("warnings", [])}

    def feature(self, name):
        return self.state().get("features", {}).get(name, {})

    def config_text(self):
        return open(os.path.join(self.root, "config", "config.toml"), encoding="utf-8").read()


def osd(pipe, icon, text):
    """The on-screen notice with that icon and text among the PC's pushes, or None."""
    def wanted(p):
        ev = p.get("event", {}) if p.get("type") == "event" else {}
        return ev.get("kind") == "osd" and ev.get("icon") == icon and ev.get("text") == text
    return pipe.push_where(wanted)


def mute_section(text, section):
    """The `mute` value of an [audio.*] section of config.toml, as written."""
    inside = False
    for line in text.splitlines():
        if line.startswith("["):
            inside = line.strip() == f"[{section}]"
        elif inside and line.replace(" ", "").startswith("mute="):
            return line.split("=", 1)[1].strip()
    return None


def main():
    base, runtime = cv.run_folder("cv-hotkeys-e2e-")
    pc = Machine(base, "pc", True, free_udp_port(), runtime)
    laptop = Machine(base, "laptop", False, free_udp_port(), runtime)
    try:
        if not cv.pair_roots(PAIR, pc, laptop):
            return 1
        # The laptop starts with only Num Lock on.
        laptop.play("locks num\n")
        pc.start()
        laptop.start()
        if not check(wait_for(lambda: pc.desk().get("capture") == "1", 90), "session up: the PC captures input"):
            return 1

        with cv.UiPipe(pc.sock) as ui:
            ui.request({"type": "get_state"})  # the connection is served before the hotkeys are typed
            # The microphone route: muted, then on again, by the same hotkey.
            pc.play(chord([CTRL, ALT, SHIFT], KEY_M) + "mark mic muted\n")
            check(osd(ui, "mic-off", "Mikro stumm") is not None, "Ctrl+Alt+Shift+M: the PC shows \"Mikro stumm\"")
            check(wait_for(lambda: pc.feature("mic").get("muted") is True, 10),
                  f"the PC's state shows the microphone muted ({pc.feature('mic')})")
            check(mute_section(pc.config_text(), "audio.mic_to_laptop") == "true",
                  "the microphone's mute is saved in config.toml")
            pc.play(chord([CTRL, ALT, SHIFT], KEY_M) + "mark mic on\n")
            check(osd(ui, "mic", "Mikro aktiv") is not None, "pressed again: \"Mikro aktiv\"")
            check(wait_for(lambda: pc.feature("mic").get("muted") is False, 10), "and the microphone is unmuted")
            # The laptop's sound in the headset.
            pc.play(chord([CTRL, ALT, SHIFT], KEY_S) + "mark sound muted\n")
            check(osd(ui, "speaker-off", "Laptop-Ton im Headset stumm") is not None,
                  "Ctrl+Alt+Shift+S: the PC shows \"Laptop-Ton im Headset stumm\"")
            check(wait_for(lambda: pc.feature("laptop_audio").get("muted") is True, 10),
                  f"the PC's state shows the laptop's sound muted ({pc.feature('laptop_audio')})")
            check(mute_section(pc.config_text(), "audio.laptop_to_pc") == "true", "and saves it")
            pc.play(chord([CTRL, ALT, SHIFT], KEY_S) + "mark sound on\n")
            check(osd(ui, "speaker", "Laptop-Ton im Headset an") is not None, "pressed again: \"Laptop-Ton im Headset an\"")
            check(wait_for(lambda: pc.feature("laptop_audio").get("muted") is False, 10), "and the sound is on again")

        # Ctrl+Alt+End while the pointer is on the PC: nothing goes to the laptop.
        pc.play(chord([CTRL, ALT], KEY_END) + "mark sas at home\n")
        check(wait_for(lambda: pc.marked("sas at home")), "Ctrl+Alt+End typed on the PC's own screen")

        # Caps Lock on at the PC; across the shared edge the laptop matches it.
        pc.play("locks caps\ncursor 1900 540\nmove 10 0 2\nwait remote\nmark crossed\n")
        check(wait_for(lambda: pc.marked("crossed")), "the PC's pointer crossed to the laptop")
        check(wait_for(lambda: laptop.desk().get("locks") == "caps", 20),
              f"after the crossing the laptop has the PC's Caps Lock and no Num Lock ({laptop.desk()})")
        check(pc.desk().get("locks") == "caps", f"the PC keeps its Caps Lock ({pc.desk()})")

        # Ctrl+Alt+End on the laptop's screen: the laptop asks its system, which refuses.
        pc.play(chord([CTRL, ALT], KEY_END) + "mark sas away\n")
        check(wait_for(lambda: pc.marked("sas away")), "Ctrl+Alt+End typed on the laptop's screen")
        check(wait_for(lambda: laptop.warnings().get("sas_unavailable") == SAS_WARNING, 20),
              f"the laptop shows the warning sas_unavailable ({laptop.warnings()})")
        refusals = laptop.log().count("Ctrl+Alt+Del request failed")
        check(refusals == 1, f"the laptop was asked once, for the press on its screen only ({refusals})")
        check("sas_unavailable" not in pc.warnings(), "the PC shows no such warning")
        check(wait_for(lambda: not laptop.desk().get("keys")), f"nothing held on the laptop ({laptop.desk()})")

        # A capital word typed and the pointer moved on at once: Caps Lock pressed at the PC and
        # the crossing in the same instant, on and off in turn, the press just before the
        # crossing movement or just after it. Each entry carries the state of its moment, and a
        # press the PC's desktop got as the input left is not typed on the laptop a second time
        # but sets it to match; a press the laptop got is its own. So the laptop is right every
        # time (and stays so until the return).
        pc.play("move -20 0 1\nwait local\nmark home\n")
        check(wait_for(lambda: pc.marked("home")), "the pointer came back to the PC")
        right = 0
        for i in range(10):
            before = pc.desk().get("locks")
            press = "key 57 down\nkey 57 up\n"
            move = "move 10 0 2\n"
            steps = press + move if i % 2 == 0 else move + press
            pc.play(f"cursor 1900 540\n{steps}wait remote\nmark caps {i}\n")
            if not check(wait_for(lambda: pc.marked(f"caps {i}"), 20), f"crossing {i} with Caps Lock pressed at once"):
                break
            at_pc = pc.desk().get("locks")
            # Pressed first, the press is the PC's; pressed after the movement it is the PC's when
            # its desktop still got it, else the laptop's.
            want = at_pc if at_pc != before else ("" if before == "caps" else "caps")
            ok = (i % 2 == 1 or at_pc != before) and wait_for(lambda: laptop.desk().get("locks") == want, 5)
            pc.play(f"move -20 0 1\nwait local\nmark back {i}\n")
            if not check(wait_for(lambda: pc.marked(f"back {i}"), 20), f"return {i}"):
                break
            if ok and laptop.desk().get("locks") == want:
                right += 1
            else:
                print(f"crossing {i}: Caps Lock {before!r} then {at_pc!r} at the PC, the laptop has "
                      f"{laptop.desk().get('locks')!r} (wanted {want!r})")
        check(right == 10, f"Caps Lock right on the laptop after {right} of 10 crossings")

        check(not pc.errors() and not laptop.errors(), f"scripts ran cleanly ({pc.errors() + laptop.errors()})")
        cv.report_crashes(base)
    finally:
        if FAILURES:
            for m in (pc, laptop):
                for line in m.lines()[-30:]:
                    print(f"{m.name}| {line}")
        cv.end_agents((pc, laptop), base)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.isolate_network(AGENT, PAIR)
    sys.exit(main())
