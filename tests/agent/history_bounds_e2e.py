#!/usr/bin/env python3
"""A long transfer history keeps the agent answering, and an odd entry costs only itself.

Agents started on the transfers.json an older version, a hand edit or a damaged disk left: 200,000
entries (some 60 MB), one entry with a name of 20 MB, 10,000 entries (within the cap), and three
entries of which one is no transfer. Beside them an agent on no history at all is the
reference. The ones past the cap keep the file aside unread, say so, and answer get_state within a
second at about the reference's memory; the 10,000 show the 50 newest, as the history's own bound
says; of the three the other two are shown, the original kept aside and the file written back."""
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import check  # noqa: E402

AGENT = os.path.abspath(sys.argv[1])
LIMIT = 30.0
ROUNDS = 20
MIB = 1 << 20
# How much more the agents on a large history may hold than the reference: a history of 50
# entries is some kilobytes; unbounded, 200,000 entries took gigabytes.
RSS_SLACK_MIB = 40


def entry(i, name=None, status="done"):
    return {"id": i, "direction": "receive" if i % 2 else "send", "name": name or f"Fotos {i}.zip", "files": 3,
            "total_bytes": 1000 + i, "done_bytes": 1000 + i, "status": status, "path": f"/home/anna/Downloads/Corvane/{i}",
            "started_unix_ms": 1_700_000_000_000 + i, "speed_bps": 0, "error": None}


def history(entries):
    return json.dumps(entries, indent=2, ensure_ascii=False).encode()


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def warning(state, code):
    return next((w["message"] for w in state.get("warnings", []) if w.get("code") == code), None)


class Node(cv.Agent):
    def __init__(self, base, runtime, name, transfers=None):
        root = os.path.join(base, name)
        super().__init__(AGENT, root, runtime, f"hist-{name}-{os.getpid()}")
        self.name = name
        cv.write_role_config(root, name, True, self.port)
        os.makedirs(os.path.join(root, "data"), exist_ok=True)
        self.original = transfers
        if transfers is not None:
            with open(self.data("transfers.json"), "wb") as f:
                f.write(transfers)

    def data(self, name):
        return os.path.join(self.root, "data", name)

    def up(self):
        self.start(stderr=subprocess.DEVNULL)
        ok = cv.wait_for(lambda: self.proc.poll() is None and self.state(), LIMIT)
        return check(ok, f"{self.name}: the agent starts and answers get_state within {LIMIT:.0f} s")


def get_state_times(node):
    """How long each of ROUNDS get_state requests took; infinite for one never answered."""
    times = []
    try:
        with cv.UiPipe(node.sock, LIMIT) as c:
            for _ in range(ROUNDS):
                t0 = time.monotonic()
                c.request({"type": "get_state"})
                times.append(time.monotonic() - t0)
    except (OSError, EOFError, TimeoutError):
        times.append(float("inf"))
    return times


def main():
    base = tempfile.mkdtemp(prefix="cv-history-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    nodes = []
    try:
        reference = Node(base, runtime, "reference")
        huge = Node(base, runtime, "huge", history([entry(i) for i in range(200_000)]))
        long_name = Node(base, runtime, "long-name", history([entry(1), entry(2, name="n" * (20 * MIB))]))
        many = Node(base, runtime, "many", history([entry(i) for i in range(10_000)]))
        odd_entries = [entry(1), {"id": "x"}, entry(3, status="running")]
        odd = Node(base, runtime, "odd", history(odd_entries))
        nodes = [reference, huge, long_name, many, odd]
        print(f"figure: transfers.json of {len(huge.original) / MIB:.0f} MiB (200,000 entries), "
              f"{len(many.original) / MIB:.1f} MiB (10,000 entries)", flush=True)
        started = {n.name: n.up() for n in nodes}
        if not started["reference"]:
            return cv.summary()
        ref_time = statistics.median(get_state_times(reference))
        ref_rss = rss_mib(reference.proc.pid)

        for n in (huge, long_name):
            if not started[n.name]:
                continue
            state = n.state()
            check(state.get("transfers") == [], f"{n.name}: the history starts empty ({len(state.get('transfers', []))})")
            reset = warning(state, "transfers_reset") or ""
            check("größer als 4 MiB" in reset and "transfers.json.damaged" in reset,
                  f"{n.name}: the warning says why and where the file is kept ({reset})")
            kept = n.data("transfers.json.damaged")
            check(os.path.exists(kept) and os.path.getsize(kept) == len(n.original), f"{n.name}: the file is kept aside whole")
            took = statistics.median(get_state_times(n))
            rss = rss_mib(n.proc.pid)
            print(f"figure: {n.name}: get_state median {took * 1000:.1f} ms (reference {ref_time * 1000:.1f} ms), "
                  f"RSS {rss:.0f} MiB (reference {ref_rss:.0f} MiB)", flush=True)
            check(took < 1.0, f"{n.name}: get_state is answered within a second ({took * 1000:.1f} ms)")
            check(rss < ref_rss + RSS_SLACK_MIB, f"{n.name}: at about the reference's memory ({rss:.0f} MiB against {ref_rss:.0f})")

        if started["many"]:
            state = many.state()
            ids = [t["id"] for t in state.get("transfers", [])]
            check(len(ids) == 50 and ids[0] == 9_999 and ids[-1] == 9_950,
                  f"many: the 50 newest are shown ({len(ids)}, {ids[:1]}…{ids[-1:]})")
            check(warning(state, "transfers_reset") is None and warning(state, "transfers_partly") is None,
                  "many: a history within its cap is read without a word")
            took = statistics.median(get_state_times(many))
            check(took < 1.0, f"many: get_state is answered within a second ({took * 1000:.1f} ms)")

        if started["odd"]:
            state = odd.state()
            shown = [(t["id"], t["status"]) for t in state.get("transfers", [])]
            check(shown == [(3, "failed"), (1, "done")],
                  f"odd: the other two entries are shown, the running one as interrupted ({shown})")
            partly = warning(state, "transfers_partly") or ""
            check("1 nicht lesbarer Eintrag ausgelassen" in partly and "2 Einträge übernommen" in partly and
                  "transfers.json.damaged" in partly, f"odd: the warning says what was done ({partly})")
            with open(odd.data("transfers.json.damaged"), "rb") as f:
                check(f.read() == odd.original, "odd: the original is kept aside whole")
            with open(odd.data("transfers.json"), encoding="utf-8") as f:
                written = json.load(f)
            check([t["id"] for t in written] == [1, 3], f"odd: the file is written back with the two ({len(written)})")

        for n in nodes:
            if started[n.name]:
                reply = n.request({"type": "shutdown_agent"})
                check((reply or {}).get("ok") is True and cv.exit_code(n.proc, LIMIT) == 0, f"{n.name}: the agent stops")
        # Once written back or kept aside, a start reads what is left without a word.
        for n in (huge, odd):
            if n.up():
                check(not n.state().get("warnings"), f"{n.name}: the next start reads without a word")
                n.request({"type": "shutdown_agent"})
                cv.exit_code(n.proc, LIMIT)
        check(len(glob.glob(odd.data("transfers.json.damaged*"))) == 1, "odd: one copy is kept, not one a start")
    finally:
        for n in nodes:
            cv.end_process(n.proc)
        cv.remove_run_folder(base)
    return cv.summary()


if __name__ == "__main__":
    cv.isolate_network(*sys.argv[1:])
    sys.exit(main())
