"""Independent check of the lines the UI pipe writes, with Python's own JSON module.

Each input line is "<form> <json line>". "insertion" lines must come back byte for byte when
re-written with their keys in the order read; "reply" lines are {"id","ok","data"|"error"}
whose "data" must come back byte for byte when re-written with sorted keys.
Prints one line per mismatch and exits 1 if there was any.
"""
import json
import sys


def compact(value, sort):
    return json.dumps(value, sort_keys=sort, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


def check(form, text):
    value = json.loads(text)
    if form == "insertion":
        return compact(value, False)
    if form == "reply":
        keys = list(value.keys())
        if keys not in (["id", "ok", "data"], ["id", "ok", "error"]):
            return "keys " + repr(keys)
        tail = keys[2]
        return '{"id":%s,"ok":%s,"%s":%s}' % (
            compact(value["id"], False), compact(value["ok"], False), tail, compact(value[tail], True))
    return "unknown form " + form


def main():
    bad = 0
    with open(sys.argv[1], encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            form, _, text = line.partition(" ")
            try:
                again = check(form, text)
            except ValueError as e:
                again = "unreadable: %s" % e
            if again != text:
                bad += 1
                print("line %d differs:\n  ours:   %s\n  python: %s" % (number, text, again))
    sys.exit(1 if bad else 0)


main()
