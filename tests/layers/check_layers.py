#!/usr/bin/env python3
"""Checks the library graph the build configured against the layering rules.

The engine core (cv_engine, cv_engine_api) must not reach any feature library, directly or
through another library; a feature's engine side (cv_<feature>_engine) must link the seam
(cv_engine_api) and must not reach the engine core (cv_engine) or the agent. A rule broken
prints the path that breaks it.
"""
import sys

FEATURES = ["input", "display", "video", "focus", "audio", "camera", "clipboard", "files", "updates"]


def read_graph(path):
    graph = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            name, _, links = line.partition(":")
            graph[name.strip()] = [l for l in links.split() if l.startswith("cv_")]
    return graph


def path_to(graph, start, wanted):
    """A chain of links from start to a library for which wanted() is true, or None."""
    seen, stack = set(), [(start, [start])]
    while stack:
        node, chain = stack.pop()
        for nxt in graph.get(node, []):
            if nxt in seen:
                continue
            seen.add(nxt)
            if wanted(nxt):
                return chain + [nxt]
            stack.append((nxt, chain + [nxt]))
    return None


def is_feature(lib):
    return any(lib == f"cv_{f}" or lib.startswith(f"cv_{f}_") for f in FEATURES)


def main():
    graph = read_graph(sys.argv[1])
    errors = []
    for core in ("cv_engine", "cv_engine_api"):
        if core not in graph:
            errors.append(f"{core} is not in the graph")
            continue
        bad = path_to(graph, core, is_feature)
        if bad:
            errors.append(f"the engine core reaches a feature: {' -> '.join(bad)}")
    sides = [lib for lib in graph if lib.endswith("_engine") and is_feature(lib)]
    if not sides:
        errors.append("no feature has an engine side")
    for side in sides:
        if "cv_engine_api" not in graph[side]:
            errors.append(f"{side} does not link cv_engine_api")
        bad = path_to(graph, side, lambda lib: lib in ("cv_engine", "cv_agent"))
        if bad:
            errors.append(f"a feature reaches the engine's internals: {' -> '.join(bad)}")
    for e in errors:
        print(e)
    if errors:
        return 1
    print(f"layers kept: {len(graph)} libraries, feature engine sides: {', '.join(sorted(sides))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
