#!/usr/bin/env python3
"""Runs the browser tests: Playwright on Debian's Chromium against the app's loopback bridge.
Skips (exit 77) while the app program is not built."""
import argparse
import os
import shutil
import subprocess
import sys

SKIP = 77


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dist", required=True)
    ap.add_argument("--bin-dir", required=True)
    a = ap.parse_args()
    app = shutil.which("corvane-app", path=os.path.join(a.bin_dir, "app", "shell")) or ""
    agent = shutil.which("corvane-agent", path=os.path.join(a.bin_dir, "agent")) or ""
    if not app:
        print("skipped: corvane-app (the bridge the browser tests drive) is not built")
        return SKIP
    if not agent:
        print("skipped: corvane-agent is not built")
        return SKIP
    env = dict(os.environ, CV_APP=app, CV_AGENT=agent, CV_DIST=os.path.abspath(a.dist))
    return subprocess.run(["npx", "--no-install", "playwright", "test"], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
