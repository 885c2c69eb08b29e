#!/usr/bin/env python3
"""The app's notification icon under wine (in Xvfb), against a recording stand-in for Explorer's
notification area (FAKE_TRAY.exe, the window wine's Shell_NotifyIcon hands its calls to).

usage: app_tray_wine_test.py WINEPREFIX corvane-app.exe FAKE_TRAY.exe

- A taskbar that refuses the first two adds (as at logon before Explorer is ready): the app keeps
  running and adds its icon once the taskbar takes it.
- Explorer restarted (the stand-in killed with its icons and started again, telling every window
  "TaskbarCreated"): the app adds its icon again, with its tooltip and picture, within seconds.
- The tooltip's language follows the first preferred Windows display language: German for a
  German display language with a French regional format, English for a British one with a German
  regional format. (Wine takes both from LC_MESSAGES; the locales are made here with localedef.)
- The picture the taskbar gets at 96 dpi is the 16-pixel one, on the pixel grid: every pixel
  clear or at the not-connected picture's one opacity (128).
"""
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_app  # noqa: E402
from wine_app import check, records, to_windows, wait_for  # noqa: E402

PREFIX, APP, FAKE_TRAY = sys.argv[1:4]
wine = wine_app.Prefix(PREFIX)
LOCALES = ("de_DE", "fr_FR", "en_GB")
NOT_REACHABLE = {"de": "Corvane \u2013 Agent nicht erreichbar", "en": "Corvane \u2013 Agent not reachable"}


def locale_folder():
    """The three locales, made once per machine into a cache folder (LOCPATH)."""
    cache = os.environ.get("CV_WINE_CACHE") or os.path.join(os.environ.get("XDG_CACHE_HOME") or
                                                           os.path.expanduser("~/.cache"), "corvane")
    folder = os.path.join(cache, "locales")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(cache, "locales.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for name in LOCALES:
            if not os.path.exists(os.path.join(folder, name + ".UTF-8", "LC_MESSAGES")):
                # It ends with 1 where it only warns.
                made = subprocess.run(["localedef", "-i", name, "-f", "UTF-8", os.path.join(folder, name + ".UTF-8")],
                                      capture_output=True, text=True)
                check(os.path.exists(os.path.join(folder, name + ".UTF-8", "LC_MESSAGES")),
                      f"the locale {name} is made: {made.stderr[-500:]}")
    return folder


class Tray:
    """One run of the stand-in: Explorer's notification area from its start to its end."""

    def __init__(self, work, name, refuse=0):
        self.log = os.path.join(work, name + ".jsonl")
        out = os.path.join(work, name + ".out")
        with open(out, "w") as f:
            self.proc = subprocess.Popen(["wine", FAKE_TRAY, to_windows(self.log), str(refuse)], env=wine.env(),
                                         stdout=f, stderr=subprocess.DEVNULL)
        check(wait_for(lambda: "ready" in open(out).read(), 120), f"{name}: the stand-in taskbar is up")

    def calls(self, ev=None):
        return [r for r in records(self.log) if ev is None or r["ev"] == ev]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def start_app(work, name, env):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    shutil.copy(APP, os.path.join(folder, "corvane-app.exe"))
    wine.clear_app_logs()
    return subprocess.Popen(["wine", os.path.join(folder, "corvane-app.exe"), "--hidden"], env=wine.env(env),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=folder)


def tip_seen(tray, want):
    return lambda: any(r.get("accepted") and r.get("tip") == want for r in tray.calls())


def refused_then_restarted(work, locales):
    """German display language, French regional format."""
    env = {"LOCPATH": locales, "LANG": "fr_FR.UTF-8", "LC_MESSAGES": "de_DE.UTF-8"}
    first = Tray(work, "explorer-1", refuse=2)
    app = start_app(work, "app-de", env)
    try:
        check(wait_for(lambda: len([r for r in first.calls("add") if r["accepted"]]) >= 1, 120),
              f"the icon is added once the taskbar takes it ({first.calls('add')})")
        adds = first.calls("add")
        check([r["accepted"] for r in adds] == [False, False, True], f"two refused adds, then one taken ({adds})")
        check(len({r["hwnd"] for r in adds}) == 1, "all from the app's one tray window")
        if len(adds) == 3:
            check(adds[2]["tick"] - adds[0]["tick"] >= 2500, f"tried again after a pause, not in a loop ({adds})")
        check(app.poll() is None, "the app runs on after the refused adds")
        check("tray icon added" in wine.app_log_text(), "the app logs the added icon")
        check(wait_for(tip_seen(first, NOT_REACHABLE["de"]), 60),
              f"the tooltip is German for a German display language ({[r.get('tip') for r in first.calls()]})")
        pictures = [r["icon"] for r in first.calls() if r.get("accepted") and "icon" in r]
        last = pictures[-1] if pictures else {}
        check((last.get("w"), last.get("h")) == (16, 16), f"the picture at 96 dpi is 16 pixels ({last})")
        if "alpha" in last:
            check(set(last["alpha"]) <= {0, 128} and 128 in last["alpha"],
                  f"and on the pixel grid: every pixel clear or at the picture's opacity ({last['alpha']})")

        # Explorer ends with its icons, and starts again.
        first.stop()
        time.sleep(2)
        second = Tray(work, "explorer-2")
        started = time.monotonic()
        again = wait_for(lambda: any(r["accepted"] for r in second.calls("add")), 60)
        check(again, f"after Explorer's restart the icon is added again ({second.calls()})")
        if again:
            print(f"icon back {time.monotonic() - started:.1f} s after the new taskbar")
            add = [r for r in second.calls("add") if r["accepted"]][0]
            check(add.get("tip") == NOT_REACHABLE["de"], f"with its tooltip ({add.get('tip')!r})")
            check((add.get("icon") or {}).get("w") == 16, f"and its picture ({add.get('icon')})")
            check(add["hwnd"] == adds[0]["hwnd"], "from the same tray window")
        check(app.poll() is None, "the app runs on")
        second.stop()
    finally:
        app.kill()
        app.wait()
        wine.kill_server()


def english_display_language(work, locales):
    """British display language, German regional format."""
    env = {"LOCPATH": locales, "LANG": "de_DE.UTF-8", "LC_MESSAGES": "en_GB.UTF-8"}
    tray = Tray(work, "explorer-en")
    app = start_app(work, "app-en", env)
    try:
        check(wait_for(tip_seen(tray, NOT_REACHABLE["en"]), 120),
              f"the tooltip is English for a British display language ({[r.get('tip') for r in tray.calls()]})")
        check(app.poll() is None, "the app runs on")
        tray.stop()
    finally:
        app.kill()
        app.wait()
        wine.kill_server()


def main():
    locales = locale_folder()
    if not wine.make():
        return 1
    wine.kill_server()
    work = tempfile.mkdtemp(prefix="cv-app-tray-")
    try:
        refused_then_restarted(work, locales)
        english_display_language(work, locales)
    finally:
        wine.kill_server()
        if os.environ.get("CV_KEEP"):
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return wine_app.finish()


if __name__ == "__main__":
    sys.exit(main())
