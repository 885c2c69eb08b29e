#!/usr/bin/env python3
"""A scripted client of the UI pipe on a running agent: the state push first, the replies of
get_state, get_config, set_config, set_feature, set_paused, set_layout and shutdown_agent,
pushes after changes to two clients, and a client that stops reading while the others go on."""
import json
import os
import shutil
import socket
import sys
import tempfile
import time
import tomllib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
from corvane_test import Agent, UiPipe, check, end_process, exit_code, isolate_network, summary, wait_for  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
LIMIT = 20.0  # seconds for any one answer


def state_where(pred):
    return lambda p: p.get("type") == "state" and pred(p["state"])


def main():
    base = tempfile.mkdtemp(prefix="cv-ui-e2e-")
    agent = None
    clients = []
    try:
        tag = str(os.getpid())
        root = os.path.join(base, "root")
        runtime = os.path.join(base, "run")
        os.makedirs(runtime, mode=0o700)
        node = Agent(AGENT, root, runtime, "ui-" + tag, COMPUTERNAME="E2E-PC")
        sock = node.sock
        agent = node.start()
        check(wait_for(lambda: os.path.exists(sock)), "the agent serves its UI pipe")

        a = UiPipe(sock, LIMIT)
        b = UiPipe(sock, LIMIT)
        clients += [a, b]
        first = json.loads(a.line())
        check(first.get("push", {}).get("type") == "state", "the first line is a state push")
        check(json.loads(b.line()).get("push", {}).get("type") == "state", "the second client's first line too")

        # get_state: the state in `data`, keys in byte order.
        _, text = a.exchange({"type": "get_state"})
        reply = json.loads(text)
        state = reply["data"]
        check(reply["ok"] is True and list(reply) == ["id", "ok", "data"], "get_state answers ok with data")
        check(list(state) == sorted(state), "get_state's keys come in byte order")
        check(state["device"]["name"] == "E2E-PC" and state["paused"] is False, "the state names the device")
        check(isinstance(state.get("config_revision"), int), "the state carries the configuration revision")
        revision = state["config_revision"]

        # get_config: the configuration's JSON form.
        _, text = a.exchange({"type": "get_config"})
        config = json.loads(text)["data"]
        check(set(config) == {"schema_version", "device", "general", "network", "input", "hotkeys", "clipboard",
                              "files", "audio", "camera", "focus", "layout", "update"}, "get_config has every section")

        # set_config: corrected values come back, and config.toml holds them.
        edited = json.loads(json.dumps(config))
        edited["network"]["port"] = 80
        edited["general"]["theme"] = "dark"
        edited["schema_version"] = 7
        rid, text = a.exchange({"type": "set_config", "config": edited, "config_revision": revision})
        expected = json.loads(json.dumps(edited))
        expected["network"]["port"] = 47820
        expected["schema_version"] = 1
        want = '{"id":%d,"ok":true,"data":%s}' % (
            rid, json.dumps(expected, separators=(",", ":"), sort_keys=True, ensure_ascii=False))
        check(text == want,
              f"set_config answers with the corrected configuration ({text[:160]})")
        with open(os.path.join(root, "config", "config.toml"), "rb") as f:
            saved = tomllib.load(f)
        check(saved["general"]["theme"] == "dark" and saved["network"]["port"] == 47820, "config.toml holds the change")

        # set_feature, and the push that follows it on both clients.
        rid, text = a.exchange({"type": "set_feature", "feature": "clipboard", "enabled": False})
        check(text == '{"id":%d,"ok":true,"data":{"ok":true}}' % rid, f"set_feature answers {{ok:true}} ({text})")
        off = state_where(lambda s: s["features"]["clipboard"]["enabled"] is False)
        check(a.push_where(off) is not None, "a state push shows the clipboard off")
        check(b.push_where(off) is not None, "the other client gets the push too")

        # A whole-record edit from before the switch is refused and changes nothing.
        rid, text = a.exchange({"type": "set_config", "config": edited, "config_revision": revision})
        check(text == '{"id":%d,"ok":false,"error":"Die Einstellungen wurden inzwischen geändert. '
                      'Bitte neu laden und erneut speichern."}' % rid, f"a stale set_config is refused ({text})")
        _, text = a.exchange({"type": "get_config"})
        check(json.loads(text)["data"]["clipboard"]["send"] is False, "the switch stayed off")

        rid, text = a.exchange({"type": "set_paused", "paused": True})
        check(text == '{"id":%d,"ok":true,"data":{"ok":true}}' % rid, "set_paused answers {ok:true}")
        check(b.push_where(state_where(lambda s: s["paused"] is True)) is not None, "a push shows the pause")
        a.exchange({"type": "set_paused", "paused": False})

        placements = [{"device_id": state["device"]["id"], "screen_id": 0, "x": 0, "y": 0}]
        rid, text = a.exchange({"type": "set_layout", "placements": placements})
        check(text == '{"id":%d,"ok":true,"data":{"ok":true}}' % rid, "set_layout answers {ok:true}")
        _, text = a.exchange({"type": "get_config"})
        layout = json.loads(text)["data"]["layout"]
        check(layout["revision"] == 1 and layout["placement"] == placements, "set_layout stored the placements")

        # A client that stops reading: the engine and the other clients go on; when it reads
        # again it catches up with the newest state (or it was dropped).
        idle = UiPipe(sock, LIMIT)
        clients.append(idle)
        started = time.monotonic()
        for i in range(200):
            a.exchange({"type": "set_feature", "feature": "clipboard", "enabled": i % 2 == 0})
        check(time.monotonic() - started < 120, "200 requests are answered while a client does not read")
        check(b.push_where(state_where(lambda s: s["features"]["clipboard"]["enabled"] is False)) is not None,
              "the reading client still gets pushes")
        _, text = a.exchange({"type": "ping"})
        check(text.endswith('"ok":true,"data":{"pong":true}}'), "ping answers {pong:true}")
        newest = None
        try:
            idle.sock.settimeout(2)
            until = time.monotonic() + 10  # later pushes keep coming: read what waited, then stop
            while time.monotonic() < until:
                msg = json.loads(idle.line())
                if msg.get("push", {}).get("type") == "state":
                    newest = msg["push"]["state"]
        except (socket.timeout, EOFError, ConnectionError):
            pass
        check(newest is None or newest["features"]["clipboard"]["enabled"] is False,
              "the idle client ends on the newest state (or was dropped)")

        # shutdown_agent: {ok:true}, then the agent ends with 0.
        rid, text = b.exchange({"type": "shutdown_agent"})
        check(text == '{"id":%d,"ok":true,"data":{"ok":true}}' % rid, f"shutdown_agent answers {{ok:true}} ({text})")
        code = exit_code(agent)
        check(code == 0, f"the agent ends with exit code 0 ({code})")
    except Exception as ex:  # a broken step fails the run with its reason
        check(False, f"unexpected: {ex!r}")
    finally:
        for c in clients:
            c.close()
        end_process(agent)
        shutil.rmtree(base, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    isolate_network(AGENT)
    sys.exit(main())
