#!/usr/bin/env python3
"""corvane-app on its browser bridge against a real agent: bridge_e2e.py APP AGENT

Pages are small WebSocket clients with the bridge's message shape (and one run of Debian's
chromium for the policy); the app's windows, tray and started programs are read from the
bridge's test endpoint; the agent is asked through its own UI pipe."""
import base64
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_test_lib import Bridge, WebSocket, http  # noqa: E402
import corvane_test as cv  # noqa: E402

LIMIT = 30.0


def main(app, agent_program):
    base = tempfile.mkdtemp(prefix="cv-app-bridge-")
    runtime = os.path.join(base, "run")
    os.makedirs(runtime, mode=0o700)
    agent = cv.Agent(agent_program, os.path.join(base, "root"), runtime, f"app-bridge-{os.getpid()}",
                     XDG_DATA_HOME=os.path.join(base, "share"), CORVANE_SIM_SCRIPT=os.path.join(base, "pc.script"))
    open(agent.env["CORVANE_SIM_SCRIPT"], "w").close()
    bridge = None
    try:
        agent.start()
        cv.check(cv.wait_for(lambda: os.path.exists(agent.sock), LIMIT), "the agent opens its UI pipe")
        bridge = Bridge(app, agent.env)
        if not cv.check(bridge.port is not None, "the bridge reports its port"):
            return
        mode = stat.S_IMODE(os.stat(bridge.token_file).st_mode)
        cv.check(mode == 0o600, f"the token file is 0600 (is {oct(mode)})")
        cv.check(len(bridge.token) == 64 and bridge.token not in (bridge.proc.args or []), "the token is random and not on the command line")

        # No token, no answer; a foreign origin or host is refused even with it.
        cv.check(http(bridge.port, "/")[0] == 403, "the page without the token: 403")
        cv.check(http(bridge.port, "/__test/state")[0] == 403, "the test endpoint without the token: 403")
        cv.check(http(bridge.port, "/", headers={"X-Corvane-Token": "0" * 64})[0] == 403, "a wrong token: 403")
        cv.check(http(bridge.port, "/", bridge.token, headers={"Origin": "http://evil.example"})[0] == 403,
                 "a foreign Origin: 403")
        cv.check(http(bridge.port, "/", bridge.token, headers={"Host": "localhost:%d" % bridge.port})[0] == 403,
                 "another Host: 403")
        cv.check(bridge.page("main", token=False).status == 403, "a WebSocket without the token: 403")
        cv.check(bridge.page("main", origin="http://evil.example").status == 403, "a WebSocket of a foreign origin: 403")

        status, headers, body = http(bridge.port, "/?token=" + bridge.token)
        csp = headers.get("content-security-policy", "")
        script = re.search(rb"<script>(.*?)</script>", body, re.S)
        digest = "sha256-" + base64.b64encode(hashlib.sha256(script.group(1)).digest()).decode() if script else ""
        cv.check(status == 200 and f"script-src 'self' '{digest}';" in csp, "the page's policy names its pre-paint hash")
        cv.check(f"connect-src 'self' ws://127.0.0.1:{bridge.port}" in csp, "the policy lets the page reach the bridge")
        cv.check("HttpOnly" in headers.get("set-cookie", "") and "SameSite=Strict" in headers.get("set-cookie", ""),
                 "the first load sets the token cookie")

        main_page, flyout, osd = bridge.page("main"), bridge.page("flyout"), bridge.page("osd")
        cv.check(main_page.status == 101 and flyout.status == 101 and osd.status == 101, "three pages connect")
        cv.check(cv.wait_for(lambda: (bridge.state() or {}).get("connected"), LIMIT), "the app connects to the agent")
        info = main_page.call(1, "app_info")
        cv.check(info and info["ok"] and json.dumps(info["data"], separators=(",", ":")) ==
                 '{"version":"0.2.1","mica":false,"start_hidden":false}', f"app_info: {info and info.get('data')}")
        ping = main_page.call(2, "agent_request", {"req": {"type": "ping"}})
        cv.check(ping and ping["ok"] and ping["data"] == {"pong": True}, f"ping: {ping}")
        missing = main_page.call(3, "agent_request", {})
        cv.check(missing and not missing["ok"] and "req" in missing["error"], "agent_request without req: argument error")

        # The page's readiness brings up the main window.
        cv.check(not bridge.state()["windows"]["main"]["visible"], "main is hidden before the page is ready")
        main_page.call(4, "frontend_ready")
        cv.check(bridge.state()["windows"]["main"]["visible"], "frontend_ready shows main")

        # A change on the agent reaches every page as a state push.
        main_page.call(5, "agent_request", {"req": {"type": "set_paused", "paused": True}})
        for name, page in (("main", main_page), ("flyout", flyout), ("osd", osd)):
            got = page.event("agent://state", lambda s: s.get("paused") is True, LIMIT)
            cv.check(got is not None, f"the paused state reaches {name}")
        cv.check(cv.wait_for(lambda: bridge.state()["tray"]["texts"].get("status") == "Paused", LIMIT),
                 "the tray shows the pause")
        # The tray's pause entry is a request to the agent.
        bridge.post("/__test/tray/menu", {"id": "pause"})
        cv.check(cv.wait_for(lambda: agent.request({"type": "get_state"})["data"]["paused"] is False, LIMIT),
                 "the tray's pause entry reaches the agent")

        # Locking the cursor makes the agent send an osd event.
        main_page.call(9, "agent_request", {"req": {"type": "set_cursor_lock", "locked": True}})
        shown = osd.event("osd://show", limit=LIMIT)
        cv.check(shown is not None and shown.get("icon") == "lock", f"the osd page gets its event: {shown}")
        w = bridge.state()["windows"]["osd"]
        cv.check(w["w"] == 360 and w["h"] == 96 and w["x"] == 780 and w["y"] == 24 and w["shows"] >= 1,
                 f"the osd is placed at the top of the work area: {w}")
        cv.check(cv.wait_for(lambda: not bridge.state()["windows"]["osd"]["visible"], LIMIT), "the osd hides again")

        # A message that is no call closes that page's socket only.
        flyout.send_text("not a call")
        cv.check(flyout.closed(), "a malformed message closes its socket")
        again = main_page.call(6, "agent_request", {"req": {"type": "ping"}})
        cv.check(again and again["ok"], "the other pages go on")

        # What a browser cannot show: a queued dialog answer and a dropped file.
        bridge.post("/__test/dialog", {"paths": ["/home/u/a.txt", "/home/u/b.txt"]})
        picked = main_page.call(10, "dialog_pick_files")
        cv.check(picked and picked["data"] == ["/home/u/a.txt", "/home/u/b.txt"], f"the queued dialog answer: {picked}")
        none = main_page.call(11, "dialog_pick_folder")
        cv.check(none and none["ok"] and none["data"] is None, "a cancelled folder dialog gives null")
        bridge.post("/__test/drop", {"label": "main", "type": "drop", "paths": ["/home/u/c.txt"]})
        drop = main_page.event("window://file-drop", limit=LIMIT)
        cv.check(drop == {"type": "drop", "paths": ["/home/u/c.txt"]}, f"a dropped file reaches main: {drop}")

        # Commands that start programs are refused unless they are safe.
        installer = main_page.call(7, "launch_installer", {"path": os.path.join(base, "corvane-setup-9.9.9.exe")})
        cv.check(installer and installer["error"] == "not a Corvane installer", "an installer outside Updates is refused")
        url = main_page.call(8, "open_url", {"url": "file:///etc/passwd"})
        cv.check(url and not url["ok"], "the opener refuses a file address")
        cv.check(bridge.state()["started"] == [], "nothing was started")

        # The browser itself: the pre-paint script runs under the policy and nothing is refused.
        chromium = shutil.which("chromium")
        if chromium:
            # The page calls frontend_ready once it has its app_info and ping: another show of main.
            # It runs on real time until it has: under virtual time a slow machine's replies came
            # after the page's budget had run out, and chromium ended before the page was ready.
            shows = bridge.state()["windows"]["main"]["shows"]
            page_url = f"{bridge.origin}/?token={bridge.token}"
            flags = [chromium, "--headless=new", "--no-sandbox", "--disable-gpu"]
            browser = subprocess.Popen(flags + ["--user-data-dir=" + os.path.join(base, "chromium-live"), page_url],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                cv.check(cv.wait_for(lambda: bridge.state()["windows"]["main"]["shows"] > shows, 60),
                         "the page in chromium reached the app through the bridge")
            finally:
                browser.terminate()
                browser.wait(30)
            # The page as it stands once its scripts have run, from a second load.
            dom = subprocess.run(flags + ["--user-data-dir=" + os.path.join(base, "chromium"),
                                          "--virtual-time-budget=15000", "--dump-dom", page_url],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=90).stdout
            m_seen = re.search(r'<pre id="seen">(.*?)</pre>', dom, re.S)
            seen = json.loads(m_seen.group(1).replace("&quot;", '"').replace("&amp;", "&")) if m_seen else {}
            cv.check('style="color-scheme: light;"' in dom, "chromium ran the inline pre-paint script")
            if m_seen:
                cv.check(seen.get("csp_violations") == 0 and seen.get("label") == "main", f"no policy violation: {seen}")
            else:
                # The app packs the web UI: its browser tests count policy violations on every surface.
                print("note the web UI is packed, not the test page: its own browser tests check the policy")
        else:
            cv.check(False, "chromium is installed")

        # Quit and stop the agent: the agent ends, then the app with 0.
        bridge.post("/__test/tray/menu", {"id": "quit_agent"})
        cv.check(cv.exit_code(agent.proc, LIMIT) is not None, "quit_agent stops the agent")
        cv.check(cv.exit_code(bridge.proc, LIMIT) == 0, "and the app ends with 0")
    finally:
        if bridge:
            bridge.stop()
        cv.end_process(agent.proc, 5)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
    sys.exit(cv.summary())
