#!/usr/bin/env python3
"""A byte that is not UTF-8 costs only what it stands in, and the texts say what was done.

Agents started on files an older Windows editor saved in its code page (Latin-1): a peers.toml
with a comment, a name and an id holding such bytes keeps both sound peers (the name with U+FFFD
in place of the bytes) and leaves out the one whose id is no UUID any more; a config.toml with a
comment, a device name and a manual host holding them keeps every other setting. Comments alone
cost nothing: the files are read as they are and stay. A hand-written device name with a tab
keeps its text without it, as a peer's name does. The warnings say what was done, in the right
number: a peer list cut only by a name, an unreadable list of one partner and of two. On the UI
pipe an envelope with its id twice is dropped and the connection goes on; a setting given twice
is refused in German to its end."""
import glob
import json
import os
import subprocess
import sys
import tempfile
import tomllib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import check  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
LIMIT = 30.0
FP = "ab" * 32
REPLACED = "\ufffd"


def uuid(n):
    return f"0190a6e2-7b3c-7def-8123-{n:012x}"


def block(id_bytes, name_bytes, after=b""):
    return (b'[[peer]]\nid = "' + id_bytes + b'"\nname = "' + name_bytes + b'"' + after + b'\nfingerprint = "' + FP.encode() +
            b'"\n\n')


def read(path):
    """The file's bytes; None when it is not there."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def toml_of(path):
    """The file read by python's tomllib; {} when it is not there."""
    data = read(path)
    return tomllib.loads(data.decode()) if data is not None else {}


def warning(state, code):
    return next((w["message"] for w in state.get("warnings", []) if w.get("code") == code), None)


class Node(cv.Agent):
    def __init__(self, base, runtime, name):
        root = os.path.join(base, name)
        super().__init__(AGENT, root, runtime, f"bytes-{name}-{os.getpid()}", COMPUTERNAME="E2E-PC")
        os.makedirs(self.config(), exist_ok=True)

    def config(self, name=""):
        return os.path.join(self.root, "config", name)

    def put(self, name, data):
        with open(self.config(name), "wb") as f:
            f.write(data)

    def run(self, what):
        """Starts the agent, returns its state, and stops it again."""
        self.start(stderr=subprocess.DEVNULL)
        ok = cv.wait_for(lambda: self.proc.poll() is None and self.state(), LIMIT)
        check(ok, f"{what}: the agent starts and answers")
        state = self.state() if ok else {}
        reply = self.request({"type": "shutdown_agent"}) if ok else None
        check((reply or {}).get("ok") is True and cv.exit_code(self.proc, LIMIT) == 0, f"{what}: the agent stops")
        cv.end_process(self.proc)
        return state


def case_latin1(base, runtime):
    node = Node(base, runtime, "latin1")
    peers = (b"# alte Liste, gespeichert in Windows-1252: \xe4\xf6\xfc\n" + block(uuid(1).encode(), b"B\xfcro-\xff\xfe") +
             block(uuid(2).encode()[:-1] + b"\xe4", b"X") + block(uuid(3).encode(), b"Laptop", b" # \xe4"))
    config = (b"# Einstellungen f\xfcr das B\xfcro\nschema_version = 1\n\n[device]\nname = \"Caf\xe9\"\ninput_source = true\n"
              b"headset_sink = true\nonboarding_done = true\n\n[general]\nlanguage = \"en\"\ntheme = \"dark\"\n\n"
              b"[network]\nport = " + str(node.port).encode() + b"\nmanual_hosts = [\"10.0.0.7\", \"h\xe4st\"]\n")
    node.put("peers.toml", peers)
    node.put("config.toml", config)
    state = node.run("Latin-1 bytes")
    names = [p["name"] for p in state.get("peers", [])]
    check(names == [f"B{REPLACED}ro-{REPLACED}{REPLACED}", "Laptop"],
          f"both sound peers are kept, the bytes of a name replaced ({names})")
    partly = warning(state, "peers_partly") or ""
    check("2 Partner übernommen" in partly and "1 nicht lesbarer Partner ausgelassen" in partly and
          "in einem Namen Bytes, die kein UTF-8 waren" in partly and "peers.toml.damaged" in partly,
          f"the warning names what was kept, left out and replaced ({partly})")
    check(read(node.config("peers.toml.damaged")) == peers, "the original peers.toml is kept aside whole")
    check(len(toml_of(node.config("peers.toml")).get("peer", [])) == 2, "peers.toml is written back with both")
    check(state.get("device", {}).get("name") == "E2E-PC", f"the device name takes its default ({state.get('device')})")
    cfg = toml_of(node.config("config.toml"))
    general, network = cfg.get("general", {}), cfg.get("network", {})
    check(general.get("language") == "en" and general.get("theme") == "dark" and network.get("port") == node.port,
          f"every other setting is kept ({general})")
    check(network.get("manual_hosts") == ["10.0.0.7"], f"the manual host with the byte is left out ({network})")
    cut = warning(state, "config_partly") or ""
    check("„device.name“" in cut and "„network.manual_hosts“: 1 Eintrag" in cut and "config.toml.bad-" in cut,
          f"the settings' warning names each ({cut})")
    kept = glob.glob(node.config("config.toml.bad-*"))
    check(len(kept) == 1 and read(kept[0]) == config, f"the original config.toml is kept aside whole ({kept})")
    again = node.run("Latin-1 bytes, the next start")
    check(len(again.get("peers", [])) == 2 and not again.get("warnings"),
          f"the next start reads both files without a word ({again.get('warnings')})")


def case_comments(base, runtime):
    node = Node(base, runtime, "comments")
    peers = b"# Partner f\xfcr das B\xfcro\n" + block(uuid(1).encode(), b"Laptop")
    config = (b"# Ge\xe4ndert am 3. M\xe4rz\nschema_version = 1\n\n[device]\nname = \"PC\"\ninput_source = true\n"
              b"onboarding_done = true\n\n[general]\nlanguage = \"de\" # \xfcbrigens\n\n[network]\nport = " +
              str(node.port).encode() + b"\n")
    node.put("peers.toml", peers)
    node.put("config.toml", config)
    state = node.run("Latin-1 comments")
    check([p["name"] for p in state.get("peers", [])] == ["Laptop"] and not state.get("warnings"),
          f"comments cost nothing: the peer is read without a word ({state.get('warnings')})")
    check(state.get("device", {}).get("name") == "PC", "and so are the settings")
    check(read(node.config("peers.toml")) == peers and read(node.config("config.toml")) == config,
          "both files stay as they are")
    check(sorted(os.listdir(node.config())) == ["config.toml", "identity.bin", "keys", "peers.toml"],
          f"nothing is kept aside ({sorted(os.listdir(node.config()))})")


def case_texts(base, runtime):
    node = Node(base, runtime, "texts")
    cv.write_role_config(node.root, "B\\tPC", True, node.port)
    node.put("peers.toml", block(uuid(1).encode(), b"L" * 60))
    state = node.run("a tab in the device name, a peer's name too long")
    check(state.get("device", {}).get("name") == "BPC",
          f"the own name keeps its text without the tab, as a peer's name does ({state.get('device', {}).get('name')!r})")
    cut = warning(state, "config_partly") or ""
    check("„device.name“: Steuerzeichen entfernt" in cut, f"and the warning says so ({cut})")
    partly = warning(state, "peers_partly") or ""
    check(partly.startswith("Die Partnerliste (peers.toml) wurde bereinigt: 1 Partner übernommen, 1 Name auf 54 Zeichen "
                            "gekürzt") and "ausgelassen" not in partly and "lesbaren Partner" not in partly,
          f"a list cut only by a name says what was done ({partly})")

    for count, text in ((1, "Der Partner ist vergessen und muss neu gekoppelt werden."),
                        (2, "Die 2 Partner sind vergessen und müssen neu gekoppelt werden.")):
        node.put("peers.toml", b"".join(block(uuid(i).encode(), b"P") for i in range(count)) + b"[[peer]\n")
        state = node.run(f"an unreadable list of {count}")
        reset = warning(state, "peers_reset") or ""
        check(text in reset, f"an unreadable list of {count}: the warning says how many were lost ({reset})")

    # Over the UI pipe: an id twice drops the line and keeps the connection; a setting twice is
    # refused in German to its end.
    node.start(stderr=subprocess.DEVNULL)
    if not check(cv.wait_for(lambda: node.state(), LIMIT), "the agent starts for its UI pipe"):
        return
    for twice in ('{"id":7,"id":8,"req":{"type":"ping"}}', '{"id":7,"req":{"type":"ping"},"id":7}'):
        with cv.UiPipe(node.sock, LIMIT) as c:
            c.sock.sendall(twice.encode() + b"\n")
            try:
                reply = c.request({"type": "ping"})
            except EOFError:
                reply = {"closed": True}
            check(reply.get("ok") is True and reply.get("data") == {"pong": True},
                  f"after {twice} the connection goes on and answers the next request ({reply})")
    with cv.UiPipe(node.sock, LIMIT) as c:
        config = c.request({"type": "get_config"})["data"]
        body = json.dumps({"type": "set_config", "config": config}, separators=(",", ":"))
        twice = body.replace('"general":{', '"general":{},"general":{', 1)
        c.sock.sendall(('{"id":4242,"req":' + twice + "}\n").encode())
        reply = json.loads(c.reply_text(4242))
        error = reply.get("error", "")
        check(reply.get("ok") is False and error.startswith("Die Einstellung „general“ ist zweimal angegeben") and
              " at line " not in error and error.endswith(")"), f"a setting given twice is refused in German ({error})")
    reply = node.request({"type": "shutdown_agent"})
    check((reply or {}).get("ok") is True and cv.exit_code(node.proc, LIMIT) == 0, "the agent stops")
    cv.end_process(node.proc)


def main():
    base = tempfile.mkdtemp(prefix="cv-bytes-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    try:
        case_latin1(base, runtime)
        case_comments(base, runtime)
        case_texts(base, runtime)
    finally:
        cv.remove_run_folder(base)
    return cv.summary()


if __name__ == "__main__":
    cv.isolate_network(*sys.argv[1:])
    sys.exit(main())
