#!/usr/bin/env python3
"""Every road into the agent is bounded, and a file read at start loses only what is wrong in it.

Two PC agents: "one" on a small folder, "many" on a folder as a Windows editor, an older version
and a newer one left it: config.toml with a byte order mark, a 1 MiB device name and a hotkey of
an action this version does not know; peers.toml with 10,000 peers among which one peer of each
odd-field shape; identity.bin a folder. "many" starts, keeps the sound peers (the first 16),
leaves each odd one out with a warning naming it and its line, keeps both damaged files aside and
writes the bounded files back; it answers get_state about as fast as "one". Through the UI pipe:
pair_with with 20,000 addresses is refused at once in German while another client's get_state
stays fast; set_config with `[]`, `files: "x"` and control characters is refused naming the
setting, config.toml unchanged; the newer version's hotkey goes back through set_config and
survives the next start. Last, a PC whose 64 placements are all of screens gone pairs with a
laptop (the pairing tool), and the laptop's screen is placed."""
import glob
import json
import os
import statistics
import sys
import threading
import time
import tomllib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import check  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
PAIR = os.path.abspath(sys.argv[2])
LIMIT = 60.0
MIB = 1 << 20
FP = "ab" * 32
MAX_PEERS, MAX_NAME = 16, 54
ROUNDS = 30
RATIO = 10.0  # how much slower "many" may answer get_state; unbounded it was ~130x

# The odd fields of one peer each, as a hand edit or another version leaves them.
ODD = [
    ("name = 5", 'name = 5\nfingerprint = "{fp}"'),
    ("fingerprint = 5", 'name = "B"\nfingerprint = 5'),
    ("last_ip = 5", 'name = "B"\nfingerprint = "{fp}"\nlast_ip = 5'),
    ('last_port = "x"', 'name = "B"\nfingerprint = "{fp}"\nlast_port = "x"'),
    ("last_port = 70000", 'name = "B"\nfingerprint = "{fp}"\nlast_port = 70000'),
    ("id = 5", None),
    ('id = "kein-uuid"', None),
]


def uuid(n):
    return f"0190a6e2-7b3c-7def-8123-{n:012x}"


def peers_toml():
    """Peer A, one peer of each odd shape, peer C, then 10,000 more; (text, line of each odd peer)."""
    parts, lines, line = [], {}, 1

    def block(text):
        nonlocal line
        parts.append(text + "\n\n")
        start = line
        line += text.count("\n") + 2
        return start

    block(f'[[peer]]\nid = "{uuid(0xA)}"\nname = "A"\nfingerprint = "{FP}"\nlast_ip = "127.0.0.1"\nlast_port = 9')
    for i, (what, body) in enumerate(ODD):
        if body is None:
            text = f'[[peer]]\n{what}\nname = "B"\nfingerprint = "{FP}"'
        else:
            text = f'[[peer]]\nid = "{uuid(0xB00 + i)}"\n' + body.format(fp=FP)
        lines[what] = block(text)
    block(f'[[peer]]\nid = "{uuid(0xC)}"\nname = "C"\nfingerprint = "{FP}"')
    for i in range(10_000):
        block(f'[[peer]]\nid = "{uuid(0x10000 + i)}"\nname = "peer {i}"\nfingerprint = "{FP}"')
    return "".join(parts), lines


def config_toml(port):
    return ("\ufeff" + 'schema_version = 1\n\n[device]\nname = "' + "n" * MIB + '"\ninput_source = true\n'
            'headset_sink = true\nstream_source = false\nonboarding_done = true\n\n'
            f'[network]\nport = {port}\n\n[hotkeys]\nfuture_action = "Ctrl+Alt+Shift+Q"\n'
            'jump_other = "Ctrl+Alt+J"\n')


def path_of(node, name):
    return os.path.join(node.root, "config", name)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def warning(state, code):
    return next((w["message"] for w in state.get("warnings", []) if w.get("code") == code), None)


def german_refusal(reply, setting):
    error = (reply or {}).get("error") or ""
    return (reply or {}).get("ok") is False and f"„{setting}“" in error, error


def start(node, what):
    node.start()
    return check(cv.wait_for(lambda: os.path.exists(node.sock), limit=120), f"{what} starts and serves its UI pipe")


def case_start(one, many):
    state = many.state()
    peers = state.get("peers") or []
    check(len(peers) == MAX_PEERS and [p["name"] for p in peers[:3]] == ["A", "C", "peer 0"],
          f"the sound peers are kept, the first {MAX_PEERS} ({[p['name'] for p in peers[:3]]}, {len(peers)})")
    check(state["device"]["name"] == "n" * MAX_NAME,
          f"the config.toml with a byte order mark is read, its name cut ({state['device']['name'][:60]})")
    check(warning(state, "device_name_cut") is not None, "and the user is told of the cut name")
    partly = warning(state, "peers_partly")
    check(partly is not None and "peers.toml.damaged" in (partly or ""), f"the state warns of the peers left out ({partly})")
    ident = warning(state, "identity_reset")
    check(ident is not None and "Ordner" in (ident or ""), f"and of the folder in identity.bin's place ({ident})")
    check(os.path.isdir(path_of(many, "identity.bin.damaged")) and os.path.isfile(path_of(many, "identity.bin")),
          "the folder is kept aside whole and a new identity written")
    log = many.log()
    _, lines = peers_toml()
    for what, line in lines.items():
        check(f"peer left out, it cannot be read: peer " in log and f"at line {line}" in log,
              f"the log names the peer with {what} and its line {line}")
    aside = read_bytes(path_of(many, "peers.toml.damaged"))
    check(aside.count(b"[[peer]]") == 10_000 + 2 + len(ODD), "the whole original peers.toml is kept aside")
    written = tomllib.loads(read_bytes(path_of(many, "peers.toml")).decode())
    check(len(written["peer"]) == MAX_PEERS and written["peer"][0]["name"] == "A",
          f"peers.toml is written back bounded ({len(written['peer'])} peers)")
    raw = read_bytes(path_of(many, "config.toml"))
    saved = tomllib.loads(raw.decode())
    check(not raw.startswith(b"\xef\xbb\xbf") and len(raw) < 16 * 1024 and saved["device"]["name"] == "n" * MAX_NAME,
          f"config.toml is written back cut, without the byte order mark ({len(raw)} bytes)")
    check(saved["hotkeys"].get("future_action") == "Ctrl+Alt+Shift+Q", "the newer version's hotkey stays in the file")

    times = {"one": [], "many": []}
    with cv.UiPipe(one.sock, LIMIT) as a, cv.UiPipe(many.sock, LIMIT) as b:
        for _ in range(ROUNDS):
            for name, pipe in (("one", a), ("many", b)):
                t0 = time.monotonic()
                pipe.request({"type": "get_state"})
                times[name].append(time.monotonic() - t0)
    fast, slow = statistics.median(times["one"]), statistics.median(times["many"])
    print(f"figure: get_state median {slow * 1000:.1f} ms on 10,000 peers, {fast * 1000:.1f} ms on one", flush=True)
    check(slow <= RATIO * fast + 0.005, f"get_state on 10,000 peers is about as fast as on one ({slow * 1000:.1f} ms "
                                        f"against {fast * 1000:.1f} ms)")


def case_pair_with(one):
    """pair_with with 20,000 addresses while another client asks for the state."""
    addresses = ", ".join(f"10.{i // 65536}.{i // 256 % 256}.{i % 256}" for i in range(20_000))
    slowest, stop = [0.0], threading.Event()

    def asker():
        with cv.UiPipe(one.sock, LIMIT) as c:
            while not stop.is_set():
                t0 = time.monotonic()
                c.request({"type": "get_state"})
                slowest[0] = max(slowest[0], time.monotonic() - t0)

    t = threading.Thread(target=asker)
    t.start()
    try:
        time.sleep(0.3)
        took = []
        with cv.UiPipe(one.sock, LIMIT) as c:
            for _ in range(3):
                t0 = time.monotonic()
                reply = c.request({"type": "pair_with", "device_id": None, "address": addresses, "code": "123456"})
                took.append(time.monotonic() - t0)
            ctl = c.request({"type": "pair_with", "device_id": None, "address": "10.0.0.1\u0000x", "code": "123456"})
        time.sleep(0.3)
    finally:
        stop.set()
        t.join()
    print(f"figure: pair_with of 20,000 addresses answered in {max(took) * 1000:.0f} ms, the slowest get_state beside "
          f"it {slowest[0] * 1000:.0f} ms", flush=True)
    check(reply.get("ok") is False and reply.get("error") == "Das Feld „address“ nennt mehr als 16 Adressen",
          f"pair_with with 20,000 addresses is refused naming the field ({reply})")
    check(max(took) < 1.0, f"within a second ({max(took):.2f} s)")
    check(slowest[0] < 1.0, f"while another client's get_state stays fast ({slowest[0]:.2f} s)")
    check(ctl.get("error") == "Eine Adresse im Feld „address“ enthält ein Steuerzeichen", f"a NUL in an address ({ctl})")


def case_set_config(many):
    before = read_bytes(path_of(many, "config.toml"))
    with cv.UiPipe(many.sock, LIMIT) as c:
        config = c.request({"type": "get_config"})["data"]

        def edited(change):
            copy = json.loads(json.dumps(config))
            change(copy)
            return copy

        cases = [
            ("[]", [], "Die Einstellungen müssen ein Objekt sein"),
            ("[1]", [1], "Die Einstellungen müssen ein Objekt sein"),
            ('files: "x"', edited(lambda k: k.__setitem__("files", "x")), "„files“"),
            ("files: null", edited(lambda k: k.__setitem__("files", None)), "„files“"),
            ("layout.placement: {}", edited(lambda k: k["layout"].__setitem__("placement", {})), "„layout.placement“"),
            ("target_dir: 5", edited(lambda k: k["files"].__setitem__("target_dir", 5)), "„files.target_dir“"),
            ("a NUL in files.target_dir", edited(lambda k: k["files"].__setitem__("target_dir", "/tmp/a\u0000b")),
             "„files.target_dir“"),
            ("an escape in camera.input_device",
             edited(lambda k: k["camera"].__setitem__("input_device", "cam\u001b[2J")), "„camera.input_device“"),
            ("a line break in a manual host", edited(lambda k: k["network"].__setitem__("manual_hosts", ["h\nx"])),
             "„network.manual_hosts“"),
        ]
        for what, record, text in cases:
            reply = c.request({"type": "set_config", "config": record})
            error = reply.get("error") or ""
            check(reply.get("ok") is False and text in error and error.startswith(("Die ", "Ein ")),
                  f"set_config with {what} is refused in German naming the setting ({error})")
        check(read_bytes(path_of(many, "config.toml")) == before, "config.toml is unchanged by the refusals")
        check(c.request({"type": "get_config"})["data"] == config, "and so are the settings in use")

        for req, want in (({"type": "add_manual_host", "host": "10.0.0.1\u0000"}, "Die Adresse enthält ein Steuerzeichen"),
                          ({"type": "rename_peer", "device_id": uuid(0xA), "name": "A\u0000B"},
                           "Der Name enthält ein Steuerzeichen")):
            reply = c.request(req)
            check(reply.get("error") == want, f"{req['type']} with a control character is refused ({reply})")

        # The newer version's hotkey goes back as it came.
        config["general"]["theme"] = "dark"
        reply = c.request({"type": "set_config", "config": config})
        check(reply.get("ok") is True and reply["data"]["hotkeys"].get("future_action") == "Ctrl+Alt+Shift+Q",
              f"set_config takes the unknown action back ({reply.get('error')})")


def case_placements(base, runtime):
    """64 placements of screens gone, and a new partner's screen."""
    gone = uuid(0xDEAD)
    rows = "".join(f'\n[[layout.placement]]\ndevice_id = "{gone}"\nscreen_id = {i}\nx = {i * 10}\ny = 0\n'
                   for i in range(64))
    pc = cv.Agent(AGENT, os.path.join(base, "pc"), runtime, f"rb-pc-{os.getpid()}")
    laptop = cv.Agent(AGENT, os.path.join(base, "laptop"), runtime, f"rb-lt-{os.getpid()}")
    pc.name, laptop.name = "PC", "Laptop"
    try:
        cv.write_role_config(laptop.root, laptop.name, False, laptop.port)
        if not cv.pair_roots(PAIR, pc, laptop):
            return
        cv.write_role_config(pc.root, pc.name, True, pc.port, extra=rows)
        pc.start()
        laptop.start()
        if not check(cv.wait_for(pc.connected, 90) and cv.wait_for(laptop.connected, 30), "the PC and laptop connect"):
            return
        laptop_id = laptop.state()["device"]["id"]
        own_id = pc.state()["device"]["id"]

        def placed():
            rows = pc.request({"type": "get_config"})["data"]["layout"]["placement"]
            return rows if {laptop_id, own_id} <= {r["device_id"] for r in rows} else None

        rows_now = cv.wait_for(placed, 20) and placed()
        check(bool(rows_now), "with 64 placements of screens gone, the PC's and the laptop's screens are placed")
        if rows_now:
            check(len(rows_now) == 64 and rows_now[0]["device_id"] == gone and rows_now[0]["screen_id"] >= 1,
                  f"the oldest placements of absent screens made room ({len(rows_now)} kept, first "
                  f"{rows_now[0]['screen_id']})")
        placed_screens = [s for s in pc.state()["screens"]["screens"] if s["device_id"] == laptop_id]
        check(placed_screens != [], f"the laptop's screen is in the layout the pointer crosses ({placed_screens})")
        check("placement of a screen not present removed to make room" in pc.log(), "the PC logs the room it made")
        for node in (laptop, pc):
            cv.shut_down(node, node.name)
    finally:
        cv.end_agents([pc, laptop], base + "-unused")


def main():
    base, runtime = cv.run_folder("cv-read-bounds-e2e-")
    one = cv.Agent(AGENT, os.path.join(base, "one"), runtime, f"rb-one-{os.getpid()}")
    many = cv.Agent(AGENT, os.path.join(base, "many"), runtime, f"rb-many-{os.getpid()}")
    one.name, many.name = "one", "many"
    try:
        cv.write_role_config(one.root, "Eins", True, one.port)
        with open(path_of(one, "peers.toml"), "w") as f:
            f.write(f'[[peer]]\nid = "{uuid(0xA)}"\nname = "A"\nfingerprint = "{FP}"\n')
        os.makedirs(os.path.join(many.root, "config"), exist_ok=True)
        with open(path_of(many, "config.toml"), "w", encoding="utf-8") as f:
            f.write(config_toml(many.port))
        with open(path_of(many, "peers.toml"), "w", encoding="utf-8") as f:
            f.write(peers_toml()[0])
        os.makedirs(os.path.join(path_of(many, "identity.bin"), "inside"))
        if not (start(one, "the agent on one peer") and start(many, "the agent on the odd folder")):
            return cv.summary()
        for name, case in (("what a start reads", lambda: case_start(one, many)),
                           ("pair_with", lambda: case_pair_with(one)),
                           ("set_config", lambda: case_set_config(many))):
            t0 = time.monotonic()
            print(f"--- {name}", flush=True)
            case()
            print(f"    {name} took {time.monotonic() - t0:.1f} s", flush=True)

        cv.shut_down(many, "the agent on the odd folder")
        start(many, "it starts again")
        config = many.request({"type": "get_config"})["data"]
        check(config["hotkeys"].get("future_action") == "Ctrl+Alt+Shift+Q" and config["general"]["theme"] == "dark",
              "the newer version's hotkey is kept across the start")
        state = many.state()
        check(warning(state, "peers_partly") is None and warning(state, "identity_reset") is None,
              "the folder written back reads without a warning")
        check(len(glob.glob(path_of(many, "peers.toml.damaged*"))) == 1, "and nothing more is set aside")
        for node in (one, many):
            cv.shut_down(node, node.name)
        case_placements(base, runtime)
    except Exception as ex:  # a broken step fails the run with its reason
        check(False, f"unexpected: {ex!r}")
    finally:
        cv.report_crashes(base)
        cv.end_agents([one, many], base)
    return cv.summary()


if __name__ == "__main__":
    cv.isolate_network(AGENT, PAIR)
    sys.exit(main())
