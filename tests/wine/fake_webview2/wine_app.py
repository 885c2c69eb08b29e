"""What the app's tests under wine with the recording WebView2Loader.dll share: their checks, the
wine prefix they run in, the app's logs in it and the stand-in's record."""
import glob
import json
import os
import subprocess
import time

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)
    return ok


def finish():
    """The exit code: 1 if any check failed."""
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


def wait_for(cond, seconds=240):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.5)
    return cond()


def to_windows(path):
    return "Z:" + path.replace("/", "\\")


def records(log):
    """What the stand-in loader wrote, one JSON object a line."""
    if not os.path.exists(log):
        return []
    with open(log, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


class Prefix:
    """The test's own wine prefix."""

    def __init__(self, path):
        self.path = path

    def env(self, extra=None):
        e = dict(os.environ)
        e.update({"WINEPREFIX": self.path, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="})
        e.update(extra or {})
        return e

    def kill_server(self):
        subprocess.run(["wineserver", "-k"], env=self.env(), check=False)
        subprocess.run(["wineserver", "-w"], env=self.env(), check=False)

    def make(self):
        """Makes the prefix (wine-run copies the machine's pristine one, which it makes with
        wineboot the first time)."""
        wine_run = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "wine-run")
        made = subprocess.run([wine_run, "--make", self.path], check=False, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, errors="replace")
        return check(made.returncode == 0, f"the wine prefix at {self.path} is made: {made.stderr[-2000:]}")

    def app_logs(self):
        return glob.glob(os.path.join(self.path, "drive_c", "users", "*", "AppData", "Local", "velmora", "Corvane",
                                      "logs", "ui*.log"))

    def app_log_text(self):
        text = ""
        for p in self.app_logs():
            with open(p, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def clear_app_logs(self):
        for p in self.app_logs():
            os.remove(p)
