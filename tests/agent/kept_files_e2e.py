#!/usr/bin/env python3
"""Nothing a user set is lost, and every damage is shown: the agent program started on a broken
config.toml (an unclosed quote), on one of a newer schema, on a damaged identity.bin and on a
damaged peers.toml. Each time it starts, the original bytes stay on disk under the name the
warning in the pushed state gives, and a save (a pause from the UI) writes the new file beside
them instead of over them."""
import glob
import json
import os
import shutil
import sys
import tempfile
import tomllib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
from corvane_test import Agent, UiPipe, check, end_process, exit_code, isolate_network, summary, wait_for  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
LIMIT = 20.0  # seconds for any one answer

BROKEN = b'[general]\ntheme = "dark\nlanguage = "de"\n\n[network]\nmanual_hosts = ["10.0.0.7"]\n'
NEWER = b'schema_version = 2\n\n[general]\ntheme = "dark"\n\n[future]\nshiny = true\n'
DAMAGED_PEERS = b'[[peer]]\nid = "0190b6f2-7c3e-7a41-9d2e-5f8a1b2c3d4e\nname = "Laptop"\n'
DAMAGED_IDENTITY = b"\x00\x01 this was never a sealed identity \xff\xfe"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def warning(state, code):
    for w in state.get("warnings", []):
        if w.get("code") == code:
            return w.get("message", "")
    return None


def run_agent_on(base, name, files, code, kept_glob, what):
    """Starts an agent whose config folder holds `files` (name to bytes), checks the warning
    `code` in the first pushed state and the kept file named in it, makes the agent save with a
    pause, and shuts it down. Returns the data root."""
    root = os.path.join(base, name)
    runtime = os.path.join(base, "run-" + name)
    os.makedirs(os.path.join(root, "config"))
    os.makedirs(runtime, mode=0o700)
    for file, data in files.items():
        with open(os.path.join(root, "config", file), "wb") as f:
            f.write(data)
    node = Agent(AGENT, root, runtime, f"kept-{name}-{os.getpid()}", COMPUTERNAME="E2E-PC")
    proc = node.start()
    client = None
    try:
        if not check(wait_for(lambda: os.path.exists(node.sock)), f"{what}: the agent starts and serves its UI pipe"):
            return root
        client = UiPipe(node.sock, LIMIT)
        first = json.loads(client.line()).get("push", {})
        state = first.get("state", {}) if first.get("type") == "state" else {}
        message = warning(state, code)
        check(message is not None, f"{what}: the first pushed state carries the warning {code} ({state.get('warnings')})")
        kept = glob.glob(os.path.join(root, "config", kept_glob))
        check(len(kept) == 1, f"{what}: the file was kept aside once ({kept})")
        original = next(iter(files.values()))
        if kept:
            check(read(kept[0]) == original, f"{what}: the kept file holds the original bytes")
            check(message is not None and os.path.basename(kept[0]) in message,
                  f"{what}: the warning names the kept file ({message})")

        rid, text = client.exchange({"type": "set_paused", "paused": True})
        check(json.loads(text).get("ok") is True, f"{what}: the pause is answered")
        pushed = client.push_where(lambda p: p.get("type") == "state" and p["state"]["paused"] is True)
        check(pushed is not None and warning(pushed["state"], code) is not None,
              f"{what}: the state pushed after the save still carries the warning")
        config_toml = os.path.join(root, "config", "config.toml")
        check(wait_for(lambda: os.path.exists(config_toml)), f"{what}: the save wrote config.toml")
        with open(config_toml, "rb") as f:
            check(tomllib.load(f)["general"]["paused"] is True, f"{what}: config.toml holds the pause")
        if kept:
            check(read(kept[0]) == original, f"{what}: after the save the original bytes are still on disk")

        rid, text = client.exchange({"type": "shutdown_agent"})
        check(json.loads(text).get("ok") is True, f"{what}: shutdown_agent is answered")
        code_ = exit_code(proc)
        check(code_ == 0, f"{what}: the agent ends with 0 ({code_})")
        err = proc.stderr.read() if proc.stderr else ""
        if code == "config_unreadable":
            check("config unreadable (" in err and "starting with defaults" in err,
                  f"{what}: standard error says so ({err.strip()[:200]})")
        log = node.log()
        if code == "config_unreadable":
            check("config unreadable, starting with defaults" in log and "kept_as=" in log,
                  f"{what}: the log says where the file was kept")
    finally:
        if client:
            client.close()
        end_process(proc)
    return root


def main():
    base = tempfile.mkdtemp(prefix="cv-kept-e2e-")
    try:
        run_agent_on(base, "broken", {"config.toml": BROKEN}, "config_unreadable", "config.toml.bad-*",
                     "an unclosed quote in config.toml")
        root = run_agent_on(base, "newer", {"config.toml": NEWER}, "config_unreadable", "config.toml.newer-*",
                            "a config.toml of a newer schema")
        with open(os.path.join(root, "config", "config.toml"), "rb") as f:
            check(tomllib.load(f)["schema_version"] == 1, "the newer schema: the new file is of schema 1")

        run_agent_on(base, "identity", {"identity.bin": DAMAGED_IDENTITY}, "identity_reset", "identity.bin.damaged*",
                     "a damaged identity.bin")
        root = run_agent_on(base, "peers", {"peers.toml": DAMAGED_PEERS}, "peers_reset", "peers.toml.damaged*",
                            "a damaged peers.toml")
        # A good start has none of these warnings: a second start on the repaired folder.
        runtime = os.path.join(base, "run-again")
        os.makedirs(runtime, mode=0o700)
        node = Agent(AGENT, root, runtime, f"kept-again-{os.getpid()}", COMPUTERNAME="E2E-PC")
        proc = node.start()
        try:
            if check(wait_for(lambda: os.path.exists(node.sock)), "the repaired folder: the agent starts"):
                with UiPipe(node.sock, LIMIT) as c:
                    state = json.loads(c.line())["push"]["state"]
                    codes = [w["code"] for w in state.get("warnings", [])]
                    check(not {"config_unreadable", "identity_reset", "peers_reset"} & set(codes),
                          f"the repaired folder: no warning of damage ({codes})")
                    c.exchange({"type": "shutdown_agent"})
                check(exit_code(proc) == 0, "the repaired folder: the agent ends with 0")
        finally:
            end_process(proc)
    except Exception as ex:  # a broken step fails the run with its reason
        check(False, f"unexpected: {ex!r}")
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    isolate_network(AGENT)
    sys.exit(main())
