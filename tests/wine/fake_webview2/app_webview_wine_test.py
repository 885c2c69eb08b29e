#!/usr/bin/env python3
"""The Windows app under wine (in Xvfb) with the recording WebView2Loader.dll beside it.

usage: app_webview_wine_test.py WINEPREFIX corvane-app.exe WebView2Loader.dll UI_DIST_DIR corvane-agent.exe WIN_PROBE.exe

Checks, on what the stand-in recorded: each of the three windows gets a view on our fixed origin
with the host script in place before its page opens; the page and its files are served from the
packed assets with the content-security policy; calls of our pages are answered and those of any
other origin are not; the flyout and the display are clear, topmost tool windows (the display
click-through); a second start ends at once; without the loader or the runtime the app keeps
running with its tray and says why, and its main window, shown by the start's fallback, has the
system's caption and close button and says in German what is missing and where to get it (read
by WIN_PROBE.exe from a process of its own; its close button hides it), and a click on the tray
icon shows that window again rather than an empty flyout; and with no agent running,
the app starts the agent beside it once the scheduled task cannot, and links to it over its
named pipe.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "lib"))
sys.path.insert(0, HERE)
import corvane_test as cv  # noqa: E402
import wine_app  # noqa: E402
from wine_app import check, records, to_windows, wait_for  # noqa: E402

PREFIX, APP, LOADER, DIST, AGENT, PROBE = sys.argv[1:7]
ORIGIN = "https://corvane.localhost"
WS_EX_TOPMOST, WS_EX_TRANSPARENT, WS_EX_TOOLWINDOW, WS_EX_LAYERED = 0x8, 0x20, 0x80, 0x80000
wine = wine_app.Prefix(PREFIX)


def start(folder, extra=None, args=("--hidden",), cwd=None):
    exe = os.path.join(folder, "corvane-app.exe")
    return subprocess.Popen(["wine", exe, *args], env=wine.env(extra), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, cwd=cwd or folder)


def with_fake_loader(work):
    folder = os.path.join(work, "with-loader")
    os.makedirs(folder)
    shutil.copy(APP, os.path.join(folder, "corvane-app.exe"))
    shutil.copy(LOADER, os.path.join(folder, "WebView2Loader.dll"))
    log = os.path.join(work, "fake.log")
    extra = {"CV_FAKE_WEBVIEW2_LOG": to_windows(log)}
    app = start(folder, extra)
    played = lambda: len([r for r in records(log) if r["ev"] == "page_played"]) >= 3
    ok = wait_for(played)
    check(ok, "the three pages were opened and played")
    rs = records(log)

    by_id = {}
    for r in rs:
        if "id" in r:
            by_id.setdefault(r["id"], []).append(r)
    nav = {r["id"]: r["uri"] for r in rs if r["ev"] == "navigate"}
    check(sorted(nav.values()) == sorted([ORIGIN + "/index.html", ORIGIN + "/index.html#/flyout", ORIGIN + "/index.html#/osd"]),
          f"navigations {sorted(nav.values())}")
    env = [r for r in rs if r["ev"] == "environment"]
    check(len(env) == 1 and env[0]["user_data_folder"].endswith("\\velmora\\Corvane\\WebView2"),
          f"one environment with the app's own data folder: {env}")
    with open(os.path.join(DIST, "index.html"), "rb") as f:
        index = f.read()

    for vid, uri in nav.items():
        mine = by_id[vid]
        name = uri[len(ORIGIN):]
        check([r for r in rs if r["ev"] == "navigate" and r["id"] == vid][0]["scripts_before"] == 1,
              f"{name}: the host script was in place before the page opened")
        scripts = [r["text"] for r in mine if r["ev"] == "script"]
        check(len(scripts) == 1 and "window.chrome.webview" in scripts[0] and "__corvane" in scripts[0],
              f"{name}: one host script over chrome.webview")
        filters = [(r["uri"], r["context"]) for r in mine if r["ev"] == "filter"]
        check(filters == [(ORIGIN + "/*", 0)], f"{name}: one filter for the origin, all kinds: {filters}")
        res = {(r["uri"][len(ORIGIN):] if r["uri"].startswith(ORIGIN) else r["uri"], r["method"]): r
               for r in mine if r["ev"] == "resource"}
        page = res.get(("/index.html", "GET"))
        check(page is not None and page.get("status") == 200, f"{name}: the page is served: {page}")
        if page and page.get("body_file"):
            with open(page["body_file"][2:].replace("\\", "/"), "rb") as f:
                check(f.read() == index, f"{name}: the page's body is the packed index.html")
            headers = dict(h.split(": ", 1) for h in page["headers"].split("\r\n"))
            check(headers.get("Content-Type") == "text/html; charset=utf-8", f"{name}: content type {headers}")
            csp = headers.get("Content-Security-Policy", "")
            check(csp.startswith("default-src 'self'; script-src 'self'") and "connect-src 'self'" in csp,
                  f"{name}: the pages' policy: {csp!r}")
        missing = res.get(("/not-packed.js", "GET"))
        check(missing is not None and missing.get("status") == 404, f"{name}: a file that is not packed: {missing}")
        post = res.get(("/index.html", "POST"))
        check(post is not None and post.get("status") == 405, f"{name}: a POST: {post}")
        check(any(r["ev"] == "unfiltered" and r["uri"] == "https://example.com/x.js" for r in mine),
              f"{name}: another origin's file is not taken over")

        navs = {r["uri"]: r["cancelled"] for r in mine if r["ev"] == "navigation"}
        check(navs == {ORIGIN + "/index.html#/settings": False, "file:///C:/windows/win.ini": True},
              f"{name}: the page stays on our origin: {navs}")
        check([r["handled"] for r in mine if r["ev"] == "new_window"] == [True], f"{name}: no new window opens")

        replies = [json.loads(r["json"]) for r in mine if r["ev"] == "post"]
        calls = [m for m in replies if m.get("t") == "reply"]
        info = [m for m in calls if m.get("id") == 1]
        check(len(info) == 1 and info[0].get("ok") is True and info[0].get("data") ==
              {"version": "0.2.1", "mica": False, "start_hidden": True}, f"{name}: app_info's reply: {info}")
        check(not [m for m in calls if m.get("id") == 2], f"{name}: a call from another origin is not answered")
        check(len([m for m in calls if m.get("id") == 3]) == 1, f"{name}: window_is_maximized is answered")
        check(sorted(m.get("id") for m in calls) == [1, 3], f"{name}: replies {calls}")

        ctl = [r for r in mine if r["ev"] == "controller"][0]
        style = ctl["ex_style"]
        bg = [r["argb"] for r in mine if r["ev"] == "background"]
        bounds = [r["rect"] for r in mine if r["ev"] == "bounds"]
        check(bool(bounds) and bounds[0][2] > 0 and bounds[0][3] > 0, f"{name}: the view fills its window: {bounds}")
        if name == "/index.html":
            check(bg == [], f"main: keeps its opaque background: {bg}")
            check(not style & (WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT), f"main: an ordinary window ({style:#x})")
        else:
            check(bg == [[0, 0, 0, 0]], f"{name}: a clear background: {bg}")
            check(style & WS_EX_TOPMOST and style & WS_EX_TOOLWINDOW, f"{name}: a topmost tool window ({style:#x})")
            click_through = bool(style & WS_EX_TRANSPARENT) and bool(style & WS_EX_LAYERED)
            check(click_through == name.endswith("#/osd"), f"{name}: click-through only for the display ({style:#x})")

    # The one instance: a second start hands over and ends; the first keeps running.
    second = start(folder, extra, args=())
    try:
        check(second.wait(timeout=180) == 0, "a second start ends with 0")
    except subprocess.TimeoutExpired:
        check(False, "a second start ends")
        second.kill()
    check(app.poll() is None, "the first instance runs on")
    main_id = [i for i, u in nav.items() if u == ORIGIN + "/index.html"]
    brought_up = lambda ev: lambda: any(r["ev"] == ev and r["id"] in main_id for r in records(log))
    check(wait_for(brought_up("visible")) and wait_for(brought_up("focus")),
          "the second start brings up the main window's view and gives it the focus")
    facts = main_window()
    check(facts.get("visible") and not facts.get("caption") and not facts.get("children"),
          f"with its page the main window has no caption of the system's (the page draws its own) ({facts})")
    check("tray icon added" in wine.app_log_text(), "the tray icon is added")
    wine.kill_server()


def without_webview(work, name, loader_where, extra, reason):
    folder = os.path.join(work, name)
    elsewhere = os.path.join(work, name + "-working-folder")
    os.makedirs(folder)
    os.makedirs(elsewhere)
    shutil.copy(APP, os.path.join(folder, "corvane-app.exe"))
    if loader_where:
        shutil.copy(LOADER, os.path.join(folder if loader_where == "beside" else elsewhere, "WebView2Loader.dll"))
    wine.clear_app_logs()
    app = start(folder, extra, args=(), cwd=elsewhere)
    ok = wait_for(lambda: reason in wine.app_log_text() and "tray icon added" in wine.app_log_text())
    check(ok, f"{name}: the app logs {reason!r} and adds its tray icon")
    # Started without options: the fallback shows the main window after 6 s.
    facts = {}

    def shown():
        facts.update(main_window())
        return facts.get("visible", False)
    check(wait_for(shown, 120), f"{name}: the main window is shown ({facts})")
    check(facts.get("caption") and facts.get("system_menu"), f"{name}: with the system's caption and close button ({facts})")
    texts = " ".join(c["text"] for c in facts.get("children", []) if c.get("visible"))
    check("WebView2 Runtime fehlt" in texts and "nicht installiert" in texts,
          f"{name}: it says in German what is missing ({texts!r})")
    check("https://developer.microsoft.com/microsoft-edge/webview2/" in texts and "kostenlos bei Microsoft" in texts,
          f"{name}: and where to get it ({texts!r})")
    if facts.get("window") and facts.get("work"):
        w, r = facts["window"], facts["work"]
        check(w[0] >= r[0] and w[1] >= r[1] and w[2] <= r[2] and w[3] <= r[3], f"{name}: within the work area ({facts})")
    subprocess.run(["wine", PROBE, "close"], env=wine.env(), capture_output=True, check=False)
    check(wait_for(lambda: not main_window().get("visible", True), 60), f"{name}: its close button hides it")
    # The flyout has no page either: a click on the tray icon shows the main window with its text
    # instead of an empty panel.
    clicked = probe("tray-click")
    check(clicked.get("clicked") and clicked.get("flyout_found"), f"{name}: the tray icon is clicked ({clicked})")
    check(wait_for(lambda: main_window().get("visible", False), 60),
          f"{name}: the click on the tray icon shows the main window ({main_window()})")
    check(not probe("flyout").get("visible", True), f"{name}: the empty flyout is not shown")
    check(app.poll() is None, f"{name}: the app runs on")
    wine.kill_server()


def probe(what):
    """What WIN_PROBE.exe says of the app's windows, from a process of its own."""
    out = subprocess.run(["wine", PROBE, what], env=wine.env(), capture_output=True, text=True, errors="replace",
                         check=False).stdout
    lines = [ln for ln in out.splitlines() if ln.startswith("{")]
    return json.loads(lines[-1]) if lines else {}


def main_window():
    """The app's main window as another process sees it."""
    return probe("window")


def with_agent(work):
    """No agent runs and no scheduled task exists: the app starts the agent beside it and its pages
    hear that the link is up."""
    folder = os.path.join(work, "with-agent")
    os.makedirs(folder)
    shutil.copy(APP, os.path.join(folder, "corvane-app.exe"))
    shutil.copy(LOADER, os.path.join(folder, "WebView2Loader.dll"))
    shutil.copy(AGENT, os.path.join(folder, "corvane-agent.exe"))
    log = os.path.join(work, "agent.log")
    wine.clear_app_logs()
    # A free port for the agent: its default lies in Linux's ephemeral range, where another
    # socket on this machine can hold it.
    app = start(folder, {"CV_FAKE_WEBVIEW2_LOG": to_windows(log), "CORVANE_PORT": str(cv.free_udp_port())})

    def linked():
        for r in records(log):
            if r["ev"] == "post":
                m = json.loads(r["json"])
                if m.get("name") == "agent://connection" and m.get("payload") == {"connected": True}:
                    return True
        return False
    check(wait_for(linked), "the pages hear that the link to the agent is up")
    text = wine.app_log_text()
    task = [l for l in text.splitlines() if "schtasks" in l or "scheduled task" in l]
    check(any(w in l for l in task for w in ("schtasks /run failed", "schtasks not available",
                                           "scheduled task ran but the agent pipe did not appear")),
          f"the scheduled task did not start it: {task}")
    check("started agent " in text and "corvane-agent.exe" in text, "the app started the agent beside it")
    check("connected to agent pipe" in text, "the app linked to the agent's pipe")
    check(app.poll() is None, "the app runs on")
    wine.kill_server()


def main():
    if not wine.make():
        return 1
    wine.kill_server()
    work = tempfile.mkdtemp(prefix="cv-app-webview-")
    try:
        with_fake_loader(work)
        with_agent(work)
        without_webview(work, "no-loader", None, {}, "WebView2Loader.dll not found: the windows show no page")
        # A loader in the working folder is nothing the installer put there: it is not loaded.
        without_webview(work, "loader-in-working-folder", "working-folder", {"CV_FAKE_WEBVIEW2_LOG": to_windows(os.path.join(work, "wf.log"))},
                        "WebView2Loader.dll not found: the windows show no page")
        check(not os.path.exists(os.path.join(work, "wf.log")), "the working folder's loader was never called")
        without_webview(work, "no-runtime", "beside", {"CV_FAKE_WEBVIEW2": "no-runtime", "CV_FAKE_WEBVIEW2_LOG": to_windows(os.path.join(work, "nr.log"))},
                        "the WebView2 runtime is not available")
    finally:
        wine.kill_server()
        shutil.rmtree(work, ignore_errors=True)
    return wine_app.finish()


if __name__ == "__main__":
    sys.exit(main())
