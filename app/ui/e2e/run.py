#!/usr/bin/env python3
"""Runs the browser tests: Playwright on Debian's Chromium against the built bundle. The tests
that need real agents go through the app's loopback bridge and skip while corvane-app is not
built (the programs are handed over as CV_APP and CV_AGENT, and the test-only agent of another
version as CV_AGENT_OTHER_VERSION)."""
import argparse
import os
import shutil
import subprocess
import sys


def program(bin_dir, folder, name):
    path = os.path.join(bin_dir, folder, name)
    return path if os.access(path, os.X_OK) else ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dist", required=True)
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--agent-other-version", default="", help="the test-only agent that reports another version")
    a = ap.parse_args()
    env = dict(os.environ, CV_DIST=os.path.abspath(a.dist), PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
    app = program(a.bin_dir, os.path.join("app", "shell"), "corvane-app")
    agent = program(a.bin_dir, "agent", "corvane-agent")
    pair = program(a.bin_dir, os.path.join("tests", "input"), "cv-pair-roots")
    if app and agent:
        env.update(CV_APP=app, CV_AGENT=agent)
        if pair:
            env.update(CV_PAIR_ROOTS=pair)
        if a.agent_other_version and os.access(a.agent_other_version, os.X_OK):
            env.update(CV_AGENT_OTHER_VERSION=a.agent_other_version)
    else:
        print("note: corvane-app or corvane-agent is not built: the tests against real agents are skipped")
    if not shutil.which(env.get("CV_CHROMIUM", "/usr/bin/chromium")):
        print("no chromium found")
        return 1
    return subprocess.run(["npx", "--no-install", "playwright", "test"], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
