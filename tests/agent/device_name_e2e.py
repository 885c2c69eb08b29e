#!/usr/bin/env python3
"""A device name the system can carry: the agent program started with a device name of 1.5 MB in
config.toml (within the 4 MiB a start reads; a larger file is kept aside whole) starts, answers its
UI pipe, and shows the name cut to 54 characters (at a character boundary) with a warning;
set_config with an overlong name is cut the same way."""
import json
import os
import shutil
import sys
import tempfile
import time
import tomllib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
from corvane_test import Agent, UiPipe, check, end_process, exit_code, isolate_network, summary, wait_for  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
LIMIT = 20.0  # seconds for any one answer
BOUND = 54  # characters


def warning(state, code):
    for w in state.get("warnings", []):
        if w.get("code") == code:
            return w.get("message", "")
    return None


def main():
    base = tempfile.mkdtemp(prefix="cv-name-e2e-")
    proc = None
    try:
        root = os.path.join(base, "root")
        runtime = os.path.join(base, "run")
        os.makedirs(os.path.join(root, "config"))
        os.makedirs(runtime, mode=0o700)
        # Two-byte characters, so that a cut by bytes would split one.
        huge = "Gerät-" + "ü" * (768 * 1024)
        with open(os.path.join(root, "config", "config.toml"), "w", encoding="utf-8") as f:
            f.write('[device]\nname = "%s"\n' % huge)
        want = huge[:BOUND]

        node = Agent(AGENT, root, runtime, f"name-{os.getpid()}", COMPUTERNAME="E2E-PC")
        proc = node.start()
        # Reading the file itself takes time on a loaded machine; the pipe then answers at once.
        if not check(wait_for(lambda: os.path.exists(node.sock), limit=120), "the agent starts with a name of 1.5 MB"):
            return summary()
        with UiPipe(node.sock, LIMIT) as c:
            line = c.line()
            check(len(line) < 64 * 1024, f"the first state push is small ({len(line)} bytes)")
            state = json.loads(line)["push"]["state"]
            check(state["device"]["name"] == want, f"the state shows the name cut to {BOUND} characters")
            message = warning(state, "device_name_cut")
            check(message is not None and want in message, f"the state carries the warning ({message})")

            started = time.monotonic()
            _, text = c.exchange({"type": "get_state"})
            check(time.monotonic() - started < LIMIT and len(text) < 64 * 1024, "get_state is answered, small")

            _, text = c.exchange({"type": "get_config"})
            config = json.loads(text)["data"]
            check(config["device"]["name"] == want, "get_config shows the cut name")

            # set_config with an overlong name: cut, warned, saved so.
            config["device"]["name"] = "Laptop " + "日" * 10000
            rid, text = c.exchange({"type": "set_config", "config": config})
            reply = json.loads(text)
            cut = ("Laptop " + "日" * 10000)[:BOUND]
            check(reply.get("ok") is True and reply["data"]["device"]["name"] == cut,
                  "set_config answers with the name cut at a character boundary")
            with open(os.path.join(root, "config", "config.toml"), "rb") as f:
                check(tomllib.load(f)["device"]["name"] == cut, "config.toml holds the cut name")
            pushed = c.push_where(lambda p: p.get("type") == "state" and p["state"]["device"]["name"] == cut)
            check(pushed is not None and warning(pushed["state"], "device_name_cut") is not None,
                  "the pushed state shows the cut name with the warning")

            # A name that fits clears the warning.
            config["device"]["name"] = "Laptop"
            _, text = c.exchange({"type": "set_config", "config": config})
            pushed = c.push_where(lambda p: p.get("type") == "state" and p["state"]["device"]["name"] == "Laptop")
            check(pushed is not None and warning(pushed["state"], "device_name_cut") is None,
                  "a name that fits clears the warning")

            c.exchange({"type": "shutdown_agent"})
        code = exit_code(proc)
        check(code == 0, f"the agent ends with 0 ({code})")
        log = node.log()
        check("device name cut" in log, "the log tells of the cut")
        # The cut name fits the announcement's instance label and TXT entry.
        check("mDNS unavailable" not in log and "mDNS announce failed" not in log,
              "the LAN announcement takes the cut name")
    except Exception as ex:  # a broken step fails the run with its reason
        check(False, f"unexpected: {ex!r}")
    finally:
        end_process(proc)
        shutil.rmtree(base, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    isolate_network(AGENT)
    sys.exit(main())
