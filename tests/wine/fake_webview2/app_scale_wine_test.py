#!/usr/bin/env python3
"""The Windows app on a scaled screen, under wine (in Xvfb) with the recording WebView2Loader.dll.

usage: app_scale_wine_test.py WINEPREFIX corvane-app.exe WebView2Loader.dll OSD_AGENT.exe

The program carries its DPI awareness in its embedded manifest (read here from the .exe's
resources) and runs per-monitor aware (wine reports that of a program without the manifest too,
so the manifest's reading is what shows it here). Then, with the prefix's screen at 144, 120 and
96 dpi (its LogPixels): the windows see that DPI and carry the program's icon at the large and
small icon size of that DPI (48 and 24 pixels at 144 dpi); the main window's web view starts at 1100 x 720 logical
pixels and keeps at least 900 x 600 when dragged smaller, the frame on top, both within the work area; it takes the
rectangle Windows suggests when its DPI changes; the on-screen display for a pushed osd event is
360 x 96 logical pixels, 24 below the top of the screen and centred; and the tray picture is
drawn at the tray's small-icon size (16, 20 and 24 pixels), so Windows need not scale it. At 120 dpi
the app runs with wine's Media Foundation DLLs made missing, as on a Windows N edition without
the Media Feature Pack: it needs none. Then on small screens (wine's virtual desktop with its
taskbar) at high scales, 1366 x 768 at 125 % and 1920 x 1080 at 175 %: the main window's first
and smallest sizes stay within the work area, where 900 x 600 logical pixels and the frame would
not. The stand-in agent (OSD_AGENT.exe) serves the app's pipe
and pushes the events.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_app  # noqa: E402
from wine_app import check, records, to_windows, wait_for  # noqa: E402

PREFIX, APP, LOADER, OSD_AGENT = sys.argv[1:5]
DPI_AWARENESS_PER_MONITOR_AWARE = 2
wine = wine_app.Prefix(PREFIX)


def manifest_of(exe):
    """The RT_MANIFEST resource with id 1 of a PE file, read from its resource section."""
    with open(exe, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    dirs = opt + (112 if magic == 0x20B else 96)
    rsrc_rva, rsrc_size = struct.unpack_from("<II", data, dirs + 2 * 8)
    if not rsrc_size:
        return None

    def offset(rva):
        for i in range(sections):
            s = opt + opt_size + 40 * i
            vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, s + 8)
            if va <= rva < va + max(vsize, rawsize):
                return raw + rva - va
        raise ValueError(f"rva {rva:#x} in no section")

    base = offset(rsrc_rva)

    def entries(at):
        named, ids = struct.unpack_from("<HH", data, base + at + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + at + 16 + 8 * i)
            yield name, target

    def find(at, wanted):
        for name, target in entries(at):
            if not name & 0x80000000 and name == wanted and target & 0x80000000:
                return target & 0x7FFFFFFF
        return None

    types = find(0, 24)
    ids = find(types, 1) if types is not None else None
    if ids is None:
        return None
    _, leaf = next(entries(ids))  # the one language
    rva, size = struct.unpack_from("<II", data, base + leaf)
    return data[offset(rva):offset(rva) + size]


def check_manifest():
    text = manifest_of(APP)
    if not check(text is not None, "corvane-app.exe has a manifest resource (type 24, id 1)"):
        return
    root = ET.fromstring(text)
    awareness = [e.text for e in root.iter("{http://schemas.microsoft.com/SMI/2016/WindowsSettings}dpiAwareness")]
    aware = [e.text for e in root.iter("{http://schemas.microsoft.com/SMI/2005/WindowsSettings}dpiAware")]
    check(len(awareness) == 1 and awareness[0].split(",")[0].strip() == "PerMonitorV2",
          f"the manifest asks first for per-monitor awareness version 2: {awareness}")
    check(aware == ["true/pm"], f"and per-monitor awareness for systems before that setting: {aware}")


def size(rect):
    return rect[2] - rect[0], rect[3] - rect[1]


# The small-icon size at each DPI the test runs at (SM_CXSMICON, SM_CXICON there).
ICON_SIZES = {96: (32, 16), 120: (40, 20), 144: (48, 24), 168: (56, 28)}


def at_dpi(work, dpi, without_media_foundation=False, desktop=None):
    s = dpi / 96
    what = f"at {dpi} dpi" + (f" on a {desktop[0]} x {desktop[1]} desktop with a taskbar" if desktop else "")
    wine.kill_server()
    reg = subprocess.run(["wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                          "/d", str(dpi), "/f"], env=wine.env(), capture_output=True, text=True, errors="replace")
    if not check(reg.returncode == 0, f"{what}: the prefix's LogPixels is set: {reg.stdout} {reg.stderr}"):
        return
    wine.kill_server()

    tag = f"{dpi}" + (f"-{desktop[0]}x{desktop[1]}" if desktop else "")
    folder = os.path.join(work, f"dpi-{tag}")
    os.makedirs(folder)
    shutil.copy(APP, os.path.join(folder, "corvane-app.exe"))
    shutil.copy(LOADER, os.path.join(folder, "WebView2Loader.dll"))
    log = os.path.join(work, f"fake-{tag}.log")
    agent_out = os.path.join(work, f"agent-{tag}.out")
    wine.clear_app_logs()
    with open(agent_out, "w") as out:
        agent = subprocess.Popen(["wine", OSD_AGENT], env=wine.env(), stdout=out, stderr=subprocess.STDOUT)
    listening = wait_for(lambda: "listening" in open(agent_out).read())
    if not check(listening, f"{what}: the stand-in agent serves the pipe ({open(agent_out).read()!r})"):
        return
    # Wine cannot name a pipe's server process; the app accepts exactly that answer here.
    app_env = {"CV_FAKE_WEBVIEW2_LOG": to_windows(log), "CV_FAKE_WEBVIEW2_ACT": "resize",
               "CORVANE_PIPE_SERVER_UNKNOWN": "accept", "SPDLOG_LEVEL": "debug"}
    if without_media_foundation:
        what += " without Media Foundation"
        app_env["WINEDLLOVERRIDES"] = "mscoree,mshtml,mf,mfplat,mfreadwrite="
    # A small screen: wine's virtual desktop of that size; named "shell", it has wine's taskbar
    # along the bottom.
    shell = ["explorer", f"/desktop=shell,{desktop[0]}x{desktop[1]}"] if desktop else []
    app = subprocess.Popen(["wine", *shell, os.path.join(folder, "corvane-app.exe"), "--hidden"], env=wine.env(app_env),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=folder)
    try:
        views = {}

        def view_ids():
            for r in records(log):
                if r["ev"] == "navigate":
                    views[r["uri"].partition("#")[2] or "main"] = r["id"]
            return len(views) == 3

        if not check(wait_for(view_ids), f"{what}: the three views are made ({views})"):
            return
        main_id, osd_id = views["main"], views["/osd"]

        def shown(label_id):
            return [r for r in records(log) if r["ev"] == "visible" and r["id"] == label_id and r["visible"]]

        done = lambda ev: lambda: any(r["ev"] == ev for r in records(log))
        check(wait_for(done("dpi_changed")), f"{what}: the main window was dragged small and told of a new DPI")
        check(wait_for(lambda: shown(osd_id)), f"{what}: the on-screen display was shown for the pushed event")
        # Set before the pages play: by now it is in the log, or soon.
        check(wait_for(lambda: "tray picture of" in wine.app_log_text(), 60), f"{what}: the tray picture was set")
        rs = records(log)

        for r in rs:
            if r["ev"] == "controller":
                check(r["awareness"] == DPI_AWARENESS_PER_MONITOR_AWARE and r["thread_awareness"] == DPI_AWARENESS_PER_MONITOR_AWARE,
                      f"{what}: window {r['id']} and its thread are per-monitor aware from the start ({r})")
                check(r["dpi"] == dpi, f"{what}: window {r['id']} is at the screen's DPI ({r})")
                big, small = ICON_SIZES[dpi]
                check(r.get("icons") == [big, small],
                      f"{what}: window {r['id']} has the program's icon at {big} and {small} pixels ({r.get('icons')})")

        def fits(r):
            w, a = r["window"], r["work"]
            return w[0] >= a[0] and w[1] >= a[1] and w[2] <= a[2] and w[3] <= a[3]

        def frame(r):
            return size(r["window"])[0] - size(r["client"])[0], size(r["window"])[1] - size(r["client"])[1]

        main_bounds = [r for r in rs if r["ev"] == "bounds" and r["id"] == main_id]
        start = round(1100 * s), round(720 * s)
        if main_bounds:
            first = main_bounds[0]
            work_size = size(first["work"])
            if desktop:
                check(work_size[0] == desktop[0] and work_size[1] < desktop[1],
                      f"{what}: the taskbar takes part of the screen ({first['work']})")
            fw, fh = frame(first)
            check(fw > 0 and fh > 0, f"{what}: and the system's frame comes on top ({first})")
            # The start size, cut to the work area where it would not fit.
            want = min(start[0] + fw, work_size[0]), min(start[1] + fh, work_size[1])
            print(f"{what}: first window {size(first['window'])} at {first['window'][:2]}, work area {work_size}")
            check(size(first["window"]) == want and fits(first),
                  f"{what}: the main window starts with its view at {start}, within the work area: {want} ({first})")
            check(size(first["rect"]) == size(first["client"]), f"{what}: the view fills it ({first})")
        else:
            check(False, f"{what}: the main window's view has bounds")
        small = [i for i, r in enumerate(rs) if r["ev"] == "dragged_small"]
        least = round(900 * s), round(600 * s)
        if small:
            r = rs[small[0]]
            view = [size(b["rect"]) for b in rs[:small[0]] if b["ev"] == "bounds" and b["id"] == main_id][-1:]
            fw, fh = frame(r)
            work_size = size(r["work"])
            want = min(least[0] + fw, work_size[0]), min(least[1] + fh, work_size[1])
            print(f"{what}: smallest window {size(r['window'])}, work area {work_size}")
            check(size(r["window"]) == want and fits(r),
                  f"{what}: dragged below its smallest size, the window is {want}: its view {least} and the frame, "
                  f"within the work area ({r})")
            check(view == [size(r["client"])], f"{what}: and the view follows it ({view})")
        changed = [r for r in rs if r["ev"] == "dpi_changed"]
        if changed:
            check(changed[0]["window"] == changed[0]["suggested"], f"{what}: a new DPI: the window takes the suggested rectangle ({changed[0]})")
            check(changed[0].get("icons") == list(ICON_SIZES[dpi]),
                  f"{what}: and its icons are made for the DPI the message names ({changed[0].get('icons')})")

        osd = shown(osd_id)
        if osd:
            w, h = round(360 * s), round(96 * s)
            a = osd[0]["work"]
            left, top = a[0] + (a[2] - a[0] - w) // 2, a[1] + round(24 * s)
            want = [left, top, left + w, top + h]
            check(osd[0]["window"] == want and osd[0]["client"] == [0, 0, w, h],
                  f"{what}: the on-screen display is {w} x {h} at {want[:2]} ({osd[0]})")
        text = wine.app_log_text()
        pictures = sorted(set(ln.split("tray picture of ")[1].split()[0] for ln in text.splitlines() if "tray picture of " in ln))
        # The drawn size that fills the tray's small icons (16, 20, 24 or 32).
        want = str(min(p for p in (16, 20, 24, 32) if p >= ICON_SIZES[dpi][1]))
        check(pictures == [want], f"{what}: the tray picture is the {want}-pixel one ({pictures})")
        check(app.poll() is None, f"{what}: the app runs on")
    finally:
        agent.kill()
        wine.kill_server()
        app.wait()
        agent.wait()


def main():
    check_manifest()
    if not wine.make():
        return 1
    work = tempfile.mkdtemp(prefix="cv-app-scale-")
    try:
        at_dpi(work, 144)
        at_dpi(work, 120, without_media_foundation=True)
        at_dpi(work, 96)
        # Small screens at high scales: 900 x 600 layout units and the frame are taller than
        # the work area.
        at_dpi(work, 120, desktop=(1366, 768))
        at_dpi(work, 168, desktop=(1920, 1080))
    finally:
        wine.kill_server()
        if os.environ.get("CV_KEEP"):
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return wine_app.finish()


if __name__ == "__main__":
    sys.exit(main())
