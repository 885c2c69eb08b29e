#!/usr/bin/env python3
"""Every file a start reads has a cap, and a file past it is kept aside unread, with a warning.

One agent starts on a folder where each file it reads at start is larger than any it writes:
config.toml (a 6 MB device name), peers.toml (40,000 peers), identity.bin, speaker-mute.json and
mic-default.json (an endpoint id of a megabyte each), the focus marker with its topology, and the
lid backup; 1,001 copies of peers.toml kept aside by an older version and 30 of config.toml lie
beside them. It starts, warns of each file with where it is kept, writes none of the records
back, keeps at most 8 copies of each kind, and holds no more memory than an agent beside it on
fresh folders did at its peak. An unreadable peers.toml beside 1,001 kept copies is kept aside
among at most 8, and the agent starts."""
import glob
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import check  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
LIMIT = 30.0
MIB = 1 << 20
FP = "ab" * 32
KEPT = 8  # copies of one kind a folder keeps
# What the agent on oversized files may hold at its peak beyond the reference: reading them
# whole took hundreds of megabytes.
HWM_SLACK_MIB = 40


def status_mib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def warning(state, code):
    return next((w["message"] for w in state.get("warnings", []) if w.get("code") == code), None)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def size(path):
    return os.path.getsize(path) if os.path.exists(path) else -1


def main():
    base = tempfile.mkdtemp(prefix="cv-caps-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    ref = cv.Agent(AGENT, os.path.join(base, "reference"), runtime, f"caps-ref-{os.getpid()}")
    big = cv.Agent(AGENT, os.path.join(base, "big"), runtime, f"caps-big-{os.getpid()}", COMPUTERNAME="E2E-PC")
    chain = cv.Agent(AGENT, os.path.join(base, "chain"), runtime, f"caps-chain-{os.getpid()}")
    cv.write_role_config(ref.root, "Referenz", False, ref.port)
    cv.write_role_config(chain.root, "Kette", True, chain.port)
    config, data = os.path.join(big.root, "config"), os.path.join(big.root, "data")
    files = {
        os.path.join(config, "config.toml"): (b'schema_version = 1\n[device]\nname = "' + b"n" * (6 * MIB) + b'"\n'
                                              b"stream_source = true\n[network]\nport = " + str(big.port).encode() + b"\n"),
        os.path.join(config, "peers.toml"): "".join(
            f'[[peer]]\nid = "0190a6e2-7b3c-7def-8123-{i:012x}"\nname = "Partner {i}"\nfingerprint = "{FP}"\n\n'
            for i in range(40_000)).encode(),
        os.path.join(config, "identity.bin"): os.urandom(128 * 1024),
        os.path.join(data, "speaker-mute.json"): json.dumps(
            {"devices": [{"id": "x" * MIB, "prev": True, "volume": 0.5}]}).encode(),
        os.path.join(data, "mic-default.json"): json.dumps({"console": "y" * MIB, "communications": None}).encode(),
        os.path.join(data, "topology.focus-marker.json"): json.dumps(
            {"state": "focus", "pid": 1, "started": 1, "topology_restored": False, "pad": " " * (64 * 1024)}).encode(),
        os.path.join(data, "topology.json"): json.dumps({"data": "z" * (2 * MIB)}).encode(),
        os.path.join(data, "velmora", "Corvane", "lid-backup.json"): (
            b'{"scheme":"{381b4222-f694-41f0-9685-ff5bb260df2e}","ac":1,"dc":2}' + b" " * (64 * 1024)),
    }
    for path, content in files.items():
        write(path, content)
    for n in range(1, 1001):
        write(os.path.join(config, f"peers.toml.damaged-{n}"), b"peer = 5\n")
    write(os.path.join(config, "peers.toml.damaged"), b"peer = 5\n")
    for n in range(30):
        write(os.path.join(config, f"config.toml.bad-20260101T0000{n:02d}Z"), b"general = 1\n")
    print(f"figure: config.toml {size(next(iter(files))) / MIB:.0f} MiB, peers.toml "
          f"{size(os.path.join(config, 'peers.toml')) / MIB:.1f} MiB", flush=True)

    try:
        ref.start(stderr=subprocess.DEVNULL)
        big.start(stderr=subprocess.DEVNULL)
        ok_ref = check(cv.wait_for(lambda: ref.proc.poll() is None and ref.state(), LIMIT), "the reference agent starts")
        ok = check(cv.wait_for(lambda: big.proc.poll() is None and big.state(), LIMIT),
                   f"the agent on the oversized files starts and answers (exit {big.proc.poll()})")
        if not (ok and ok_ref):
            return cv.summary()
        state = big.state()
        codes = {w["code"]: w["message"] for w in state.get("warnings", [])}

        cfg = codes.get("config_unreadable", "")
        check("größer als 4 MiB" in cfg or "larger than 4 MiB" in cfg, f"config.toml: the warning says why ({cfg})")
        kept = glob.glob(os.path.join(config, "config.toml.bad-*"))
        check(len(kept) <= KEPT, f"config.toml: at most {KEPT} copies are kept ({len(kept)})")
        newest = [k for k in kept if os.path.basename(k) in cfg]
        check(len(newest) == 1 and size(newest[0]) == len(next(iter(files.values()))),
              f"config.toml: the one the warning names is the file, whole ({[os.path.basename(k) for k in newest]})")

        peers = codes.get("peers_reset", "")
        check("größer als 4 MiB" in peers, f"peers.toml: the warning says why ({peers})")
        kept = glob.glob(os.path.join(config, "peers.toml.damaged*"))
        check(len(kept) <= KEPT, f"peers.toml: at most {KEPT} copies are kept of 1,001 and the new one ({len(kept)})")
        named = [k for k in kept if os.path.basename(k) + " beiseitegelegt" in peers]
        check(len(named) == 1 and size(named[0]) == len(files[os.path.join(config, "peers.toml")]),
              "peers.toml: the copy the warning names is the file, whole")
        check(state.get("peers") == [], "peers.toml: no peer is taken from it")

        ident = codes.get("identity_reset", "")
        check("größer als 64 KiB" in ident, f"identity.bin: the warning says why ({ident})")
        check(size(os.path.join(config, "identity.bin")) < 16 * 1024, "identity.bin: a new identity is written in its place")

        for name, code in (("speaker-mute.json", "speaker_record_aside"), ("mic-default.json", "mic_record_aside")):
            text = codes.get(code, "")
            check(f"{name}.bad" in text and "größer als" in text, f"{name}: the warning says where it is kept ({text})")
            check(size(os.path.join(data, name + ".bad")) == len(files[os.path.join(data, name)]),
                  f"{name}: it is kept aside whole")
            check(not os.path.exists(os.path.join(data, name)), f"{name}: no record is written back")

        display = codes.get("display_state_aside", "")
        check("topology.focus-marker.json" in display and "topology.json" in display,
              f"the focus state files: the warning names both ({display})")
        for name in ("topology.focus-marker.json", "topology.json"):
            check(size(os.path.join(data, name + ".damaged")) == len(files[os.path.join(data, name)]),
                  f"{name}: kept aside whole")

        lid = os.path.join(data, "velmora", "Corvane")
        check(size(os.path.join(lid, "lid-backup.json.unreadable")) == len(files[os.path.join(lid, "lid-backup.json")]),
              "lid-backup.json: kept aside whole, not deleted")

        peak, ref_peak = status_mib(big.proc.pid, "VmHWM"), status_mib(ref.proc.pid, "VmHWM")
        print(f"figure: peak RSS {peak:.0f} MiB on the oversized files, {ref_peak:.0f} MiB on fresh ones", flush=True)
        check(peak < ref_peak + HWM_SLACK_MIB, f"the start holds no more memory than a fresh one ({peak:.0f} MiB "
                                               f"against {ref_peak:.0f})")
        for n, what in ((big, "the agent"), (ref, "the reference")):
            reply = n.request({"type": "shutdown_agent"})
            check((reply or {}).get("ok") is True and cv.exit_code(n.proc, LIMIT) == 0, f"{what} stops")

        # An unreadable peers.toml beside 1,001 kept copies: the start goes on.
        chain_config = os.path.join(chain.root, "config")
        for n in range(1, 1001):
            write(os.path.join(chain_config, f"peers.toml.damaged-{n}"), b"peer = 5\n")
        write(os.path.join(chain_config, "peers.toml.damaged"), b"peer = 5\n")
        write(os.path.join(chain_config, "peers.toml"), b"[[peer]\nid = 5\n")
        chain.start(stderr=subprocess.DEVNULL)
        ok = cv.wait_for(lambda: chain.proc.poll() is None and chain.state(), LIMIT)
        check(ok, f"an unreadable peers.toml beside 1,001 kept copies: the agent starts (exit {chain.proc.poll()})")
        reset = warning(chain.state(), "peers_reset") or ""
        kept = glob.glob(os.path.join(chain_config, "peers.toml.damaged*"))
        check(len(kept) <= KEPT and any(os.path.basename(k) + " beiseitegelegt" in reset for k in kept),
              f"and keeps it aside among at most {KEPT} copies ({len(kept)}, {reset})")
        if ok:
            reply = chain.request({"type": "shutdown_agent"})
            check((reply or {}).get("ok") is True and cv.exit_code(chain.proc, LIMIT) == 0, "it stops")
    finally:
        for n in (ref, big, chain):
            cv.end_process(n.proc)
        cv.remove_run_folder(base)
    return cv.summary()


if __name__ == "__main__":
    cv.isolate_network(*sys.argv[1:])
    sys.exit(main())
