#!/usr/bin/env python3
"""Two requests of the UI pipe that work with the machine's own facilities, on a running agent:

- "Netzwerk als privat markieren": the stand-in classifies the network "Café-WLAN" as Public
  (CORVANE_SIM_PUBLIC_NETWORKS), so the agent warns network_public; make_network_private
  switches it, the warning goes with the next state and the next network checks keep it away. On
  a machine whose network list cannot be read the switch fails with the German text and the
  reason.
- list_audio_devices answers ok and pushes the device lists; while the system's audio service
  is stopped (the simulated sound system's script: "service stop") it answers with the error's
  text and pushes nothing."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import FAILURES, check  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
NOT_PRIVATE = "Das Netzwerk konnte nicht auf „Privat“ gestellt werden: "
NETWORK_CHECK_PERIOD = 10.0


def make_agent(base, runtime, name, networks):
    root = os.path.join(base, name)
    os.makedirs(os.path.join(root, "config"))
    script = os.path.join(base, name + ".audio")
    open(script, "w").close()
    with open(os.path.join(root, "config", "config.toml"), "w") as f:
        f.write(f'schema_version = 1\n\n[device]\nname = "{name}"\ninput_source = true\nheadset_sink = true\n'
                'stream_source = false\nonboarding_done = true\n')
    agent = cv.Agent(AGENT, root, runtime, f"netreq-{name}-{os.getpid()}", CORVANE_SIM_PUBLIC_NETWORKS=networks,
                     CORVANE_SIM_AUDIO=script)
    agent.name = name
    agent.script = script
    return agent


def codes(state):
    return [w["code"] for w in state.get("warnings", [])]


def state_push(pipe, pred):
    """The first pushed state that `pred` accepts, or None."""
    p = pipe.push_where(lambda p: p.get("type") == "state" and pred(p["state"]))
    return p["state"] if p else None


def devices_push(pipe):
    return pipe.push_where(lambda p: p.get("type") == "event" and p["event"].get("kind") == "audio_devices")


def main():
    base, runtime = cv.run_folder("cv-netreq-e2e-")
    cafe = make_agent(base, runtime, "cafe", "Café-WLAN")
    unreadable = make_agent(base, runtime, "unreadable", "-")
    try:
        cafe.start()
        if not check(cv.wait_for(lambda: os.path.exists(cafe.sock), 30), "the agent serves its UI pipe"):
            return 1
        check(cv.wait_for(lambda: "network_public" in codes(cafe.state()), 20),
              f"the Public network is shown as a warning ({cafe.state().get('warnings')})")
        with cv.UiPipe(cafe.sock) as ui:
            reply = ui.request({"type": "make_network_private"})
            check(reply.get("ok") is True and reply.get("data") == {"ok": True}, f"make_network_private answers ok ({reply})")
            state = state_push(ui, lambda s: "network_public" not in codes(s))
            check(state is not None, "the next pushed state has no network_public warning")
        check("network switched to Private on user request" in cafe.log(), "the switch is logged")
        time.sleep(NETWORK_CHECK_PERIOD + 1.5)
        check("network_public" not in codes(cafe.state()), "the next network check finds no Public network")

        # The device lists, then the audio service stopped.
        with cv.UiPipe(cafe.sock, timeout=5) as ui:
            reply = ui.request({"type": "list_audio_devices"})
            check(reply.get("ok") is True and reply.get("data") == {"ok": True}, f"list_audio_devices answers ok ({reply})")
            push = devices_push(ui)
            ev = push["event"] if push else {}
            check(len(ev.get("render", [])) == 2 and len(ev.get("capture", [])) == 1, f"and pushes the lists ({ev})")
            with open(cafe.script, "a") as f:
                f.write("service stop\nmark stopped\n")
            log = os.path.join(cafe.root, "data", "sim-audio.log")
            check(cv.wait_for(lambda: os.path.exists(log) and "mark stopped" in open(log).read(), 10),
                  "the audio service is stopped")
            reply = ui.request({"type": "list_audio_devices"})
            error = reply.get("error", "")
            check(reply.get("ok") is False and "EnumAudioEndpoints: the audio service is not running" in error,
                  f"with the audio service stopped list_audio_devices answers the error's text ({reply})")
            check(not error.startswith("Diese Anfrage"), "not as an unknown request")
            ui.timeout = 1.5
            check(devices_push(ui) is None, "and pushes no empty lists")

        # A network list that cannot be read: the switch fails and says why.
        unreadable.start()
        check(cv.wait_for(lambda: os.path.exists(unreadable.sock), 30), "the second agent serves its UI pipe")
        reply = unreadable.request({"type": "make_network_private"})
        check(reply and reply.get("ok") is False and reply.get("error") == NOT_PRIVATE + "the network list cannot be read",
              f"where the networks cannot be switched the answer says so ({reply})")
        check("network switched to Private" not in unreadable.log(), "and nothing is logged as switched")
        cv.report_crashes(base)
    finally:
        cv.end_agents((cafe, unreadable), base)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    cv.isolate_network(AGENT)
    sys.exit(main())
