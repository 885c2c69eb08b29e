#!/usr/bin/env python3
"""Every road into the settings is bounded, on the agent program through its UI pipe.

A PC agent on a normal config.toml refuses, each with a German error naming the setting, a
set_config with 100,000 placements, 5,000 manual hosts, 10,000 hotkey entries or a 1 MiB
receive folder, and a set_layout with a 1 MiB device id; config.toml stays as it was. A second
agent started on a config.toml holding all of that (with 20,000 placements, so that the file
stays within the 4 MiB a start reads) starts, answers get_state about as fast as the first
(asked in turn, so that the machine's load falls on both alike), and the file has been written
back cut to the bounds."""
import json
import os
import statistics
import sys
import time
import tomllib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import check  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
LIMIT = 60.0  # seconds for any one answer: the refused records are megabytes long
MIB = 1 << 20
DEVICE = "0190a6e2-7b3c-7def-8123-456789abcdef"
# The bounds as the agent holds them.
MAX_PLACEMENTS, MAX_HOSTS, MAX_PATH, MAX_HOTKEYS = 64, 16, 259, 32
ROUNDS = 30  # get_state requests per agent for the comparison
RATIO = 10.0  # how much slower the agent on the oversized file may answer; unbounded it was ~500x


def oversized(config):
    """The four oversized settings, each as a record of its own built from `config`."""
    def with_(change):
        c = json.loads(json.dumps(config))
        change(c)
        return c

    return [
        ("layout.placement", with_(lambda c: c["layout"].__setitem__(
            "placement", [{"device_id": DEVICE, "screen_id": i, "x": i, "y": 0} for i in range(100_000)]))),
        ("network.manual_hosts", with_(lambda c: c["network"].__setitem__(
            "manual_hosts", [f"10.{i // 65536}.{i // 256 % 256}.{i % 256}" for i in range(5_000)]))),
        ("hotkeys", with_(lambda c: c.__setitem__("hotkeys", {f"action_{i}": "Ctrl+Alt+K" for i in range(10_000)}))),
        ("files.target_dir", with_(lambda c: c["files"].__setitem__("target_dir", "/tmp/" + "d" * MIB))),
    ]


def oversized_toml():
    """A config.toml of a PC with all four oversized settings (about 3 MB: within the cap of a
    start's read, far over the settings' bounds)."""
    parts = ['schema_version = 1\n\n[device]\nname = "Gross"\ninput_source = true\nheadset_sink = true\n'
             'stream_source = false\nonboarding_done = true\n\n[network]\nmanual_hosts = [\n']
    parts += [f'    "10.{i // 65536}.{i // 256 % 256}.{i % 256}",\n' for i in range(5_000)]
    parts.append(']\n\n[hotkeys]\njump_other = "Ctrl+Alt+J"\n')
    parts += [f'action_{i} = "Ctrl+Alt+K"\n' for i in range(10_000)]
    parts.append('\n[files]\ntarget_dir = "/tmp/' + "d" * MIB + '"\n')
    parts += [f'\n[[layout.placement]]\ndevice_id = "{DEVICE}"\nscreen_id = {i}\nx = {i}\ny = 0\n'
              for i in range(20_000)]
    return "".join(parts)


def config_path(node):
    return os.path.join(node.root, "config", "config.toml")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def refused(reply, setting):
    error = reply.get("error") or ""
    return reply.get("ok") is False and f"„{setting}“" in error and error.startswith(("Die ", "Ein ")), error


def get_state_seconds(pipe):
    started = time.monotonic()
    reply = pipe.request({"type": "get_state"})
    took = time.monotonic() - started
    return took, reply


def main():
    base, runtime = cv.run_folder("cv-bounds-e2e-")
    normal = cv.Agent(AGENT, os.path.join(base, "normal"), runtime, f"bounds-n-{os.getpid()}")
    big = cv.Agent(AGENT, os.path.join(base, "big"), runtime, f"bounds-b-{os.getpid()}")
    normal.name, big.name = "normal", "big"
    try:
        cv.write_role_config(normal.root, "Normal", True, normal.port)
        normal.start()
        check(cv.wait_for(lambda: os.path.exists(normal.sock), limit=LIMIT), "the agent on a normal file starts")
        with cv.UiPipe(normal.sock, LIMIT) as c:
            config = c.request({"type": "get_config"})["data"]
            before = read_bytes(config_path(normal)) if os.path.exists(config_path(normal)) else None

            for setting, record in oversized(config):
                reply = c.request({"type": "set_config", "config": record})
                ok, error = refused(reply, setting)
                check(ok, f"set_config with an oversized {setting} is refused naming it ({error[:120]})")
                now = read_bytes(config_path(normal)) if os.path.exists(config_path(normal)) else None
                check(now == before, f"config.toml is unchanged after the refused {setting}")
            check(c.request({"type": "get_config"})["data"] == config, "the settings in use are unchanged")

            reply = c.request({"type": "set_layout", "placements": [
                {"device_id": "d" * MIB, "screen_id": 1, "x": 0, "y": 0}]})
            ok, error = refused(reply, "layout.placement.device_id")
            check(ok, f"set_layout with a 1 MiB device id is refused naming the setting ({error[:120]})")
            now = read_bytes(config_path(normal)) if os.path.exists(config_path(normal)) else None
            check(now == before, "config.toml is unchanged after the refused set_layout")

            # Within the bounds the same request is taken and saved.
            edited = json.loads(json.dumps(config))
            edited["network"]["manual_hosts"] = [f"10.0.0.{i}" for i in range(MAX_HOSTS)]
            edited["files"]["target_dir"] = "/tmp/" + "d" * (MAX_PATH - 5)
            reply = c.request({"type": "set_config", "config": edited})
            check(reply.get("ok") is True, f"set_config at the bounds is taken ({reply.get('error')})")
            saved = tomllib.loads(read_bytes(config_path(normal)).decode())
            check(len(saved["network"]["manual_hosts"]) == MAX_HOSTS and
                  len(saved["files"]["target_dir"]) == MAX_PATH, "and saved")

        # The agent on the oversized file.
        os.makedirs(os.path.join(big.root, "config"), exist_ok=True)
        with open(config_path(big), "w", encoding="utf-8") as f:
            f.write(oversized_toml())
        written = os.path.getsize(config_path(big))
        big.start()
        # Reading the file itself takes its time on a loaded machine; the answers then do not.
        check(cv.wait_for(lambda: os.path.exists(big.sock), limit=120), f"the agent on a {written >> 20} MB file starts")
        with cv.UiPipe(normal.sock, LIMIT) as n, cv.UiPipe(big.sock, LIMIT) as b:
            times = {"normal": [], "big": []}
            sizes = {}
            for _ in range(ROUNDS):
                for name, pipe in (("normal", n), ("big", b)):
                    took, reply = get_state_seconds(pipe)
                    times[name].append(took)
                    sizes[name] = len(json.dumps(reply))
            fast, slow = statistics.median(times["normal"]), statistics.median(times["big"])
            check(slow <= RATIO * fast,
                  f"get_state on the oversized file is about as fast (median {slow * 1000:.1f} ms against "
                  f"{fast * 1000:.1f} ms)")
            check(sizes["big"] < 4 * sizes["normal"] + 16 * 1024,
                  f"and about as large ({sizes['big']} against {sizes['normal']} bytes)")
            config = b.request({"type": "get_config"})["data"]
            check(len(config["layout"]["placement"]) == MAX_PLACEMENTS and
                  len(config["network"]["manual_hosts"]) == MAX_HOSTS and
                  len(config["hotkeys"]) == MAX_HOTKEYS and config["hotkeys"].get("jump_other") == "Ctrl+Alt+J"
                  and config["files"]["target_dir"] == "",
                  "the settings in use are cut to their bounds, the known hotkey kept first")

        size = os.path.getsize(config_path(big))
        check(size < 64 * 1024, f"config.toml was written back bounded ({written} -> {size} bytes)")
        saved = tomllib.loads(read_bytes(config_path(big)).decode())
        check(len(saved["layout"]["placement"]) == MAX_PLACEMENTS and saved["layout"]["placement"][0]["screen_id"] == 0
              and len(saved["network"]["manual_hosts"]) == MAX_HOSTS and len(saved["hotkeys"]) == MAX_HOTKEYS
              and "jump_other" in saved["hotkeys"]
              and saved["files"]["target_dir"] == "" and saved["device"]["name"] == "Gross",
              "the file holds the first entries within the bounds and the rest of the settings")
        log = big.log()
        for setting in ("layout.placement", "network.manual_hosts", "hotkeys", "files.target_dir"):
            check(f'setting="{setting}"' in log,
                  f"the log warns of the cut {setting}")
        for node in (normal, big):
            cv.shut_down(node, node.name)
    except Exception as ex:  # a broken step fails the run with its reason
        check(False, f"unexpected: {ex!r}")
    finally:
        cv.report_crashes(base)
        cv.end_agents([normal, big], base)
    return cv.summary()


if __name__ == "__main__":
    cv.isolate_network(AGENT)
    sys.exit(main())
