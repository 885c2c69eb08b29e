#!/usr/bin/env python3
"""corvane-agent.exe under wine, asked over its real UI pipe:
agent_ui_wine_e2e.py WINE_RUN WINEPREFIX AGENT.exe UI_REQUEST.exe CHECK

The agent runs configured as the PC (keyboard and mouse here, no stream source). The host cannot
open a wine named pipe, so every request goes through UI_REQUEST.exe inside the prefix. CHECK:

- focus: wine decodes no video on the GPU, so the state explains why focus mode cannot start,
  with the exact German text the UI shows;
- diagnostics: export_diagnostics writes the bundle through the Windows file layer, into a
  target folder and into the data folder; the host's unzip and zipinfo read it back: every entry
  stored and dated 1980-01-01, the CRCs right, the device identity left out;
- camera: the PC's webcams come from Media Foundation, and wine has none, so list_cameras answers
  an empty list rather than an error;
- no_media_foundation: with wine's Media Foundation DLLs made missing (as on a Windows N edition
  without the Media Feature Pack) the agent starts and serves its pipe, and list_cameras says
  what is missing."""
import json
import ntpath
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
import corvane_test as cv  # noqa: E402
from corvane_test import check, wait_for  # noqa: E402

LIMIT = 120.0  # wine starts slowly on a loaded machine
NO_DECODER = "Dieser PC kann kein Video per Hardware decodieren."
NO_MEDIA_FOUNDATION = "Media Feature Pack fehlt"
# wine's own DLLs left out: Mono and Gecko, which it would offer to install, and for the check
# without Media Foundation its three DLLs (a builtin DLL overridden to nothing does not load).
PLAIN_OVERRIDES = "mscoree,mshtml="
WITHOUT_MEDIA_FOUNDATION = "mscoree,mshtml,mf,mfplat,mfreadwrite="


def windows_path(path):
    """The host path as the wine prefix sees it, through its drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def host_path(path):
    """A Z: path of the prefix as the host path it stands for."""
    if not path[:2].upper() == "Z:":
        raise ValueError(f"not on drive Z: {path}")
    return path[2:].replace("\\", "/")


class WineAgent(cv.Agent):
    """The Windows agent in the test's wine prefix, with the data root on the host."""

    def __init__(self, prefix, program, client, base, overrides=PLAIN_OVERRIDES):
        self.name = "pc"
        self.client = client
        root = os.path.join(base, "pc")
        os.makedirs(os.path.join(root, "config"))
        with open(os.path.join(root, "config", "config.toml"), "w") as f:
            f.write('schema_version = 1\n\n[device]\nname = "wine-pc"\ninput_source = true\nheadset_sink = true\n'
                    'stream_source = false\nonboarding_done = true\n')
        super().__init__(program, root, os.path.join(base, "run"), f"corvane-wine-ui-{os.getpid()}",
                         CORVANE_DATA_ROOT=windows_path(root), WINEPREFIX=prefix, WINEDEBUG="-all",
                         WINEDLLOVERRIDES=overrides)
        for k in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(k, None)
        self.out = os.path.join(base, "agent.out")

    def start(self, stderr=None):
        # wine itself, not a wrapper script, so that ending this process ends the agent.
        with open(self.out, "w") as out:
            self.proc = subprocess.Popen(["wine", self.program], env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)
        return self.proc

    def request(self, req, timeout=60.0):
        """The reply to one request, or None while the agent does not serve its pipe."""
        r = subprocess.run(["wine", self.client, self.pipe], env=self.env, input=json.dumps(req) + "\n",
                           capture_output=True, text=True, timeout=timeout)
        if r.returncode != 0:
            return None
        return json.loads(r.stdout.strip())

    def state(self):
        r = self.request({"type": "get_state"})
        return r["data"] if r and r.get("ok") else {}

    def stop(self):
        """Asks the agent to end through its own command line: its exit code, or None when it had
        ended before or does not end then (it is killed)."""
        if self.proc.poll() is not None:
            return None
        subprocess.run(["wine", self.program, "stop"], env=self.env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=LIMIT)
        code = cv.exit_code(self.proc, 60)
        if code is None:
            cv.end_process(self.proc)
        return code


def check_focus(pc):
    st = {}

    def reason_known():
        nonlocal st
        st = pc.state()
        return st.get("features", {}).get("focus", {}).get("unavailable_reason") is not None

    wait_for(reason_known, LIMIT, 0.5)
    dev = st.get("device", {})
    check(dev.get("os") == "Windows" and dev.get("name") == "wine-pc" and dev.get("input_source") is True
          and dev.get("stream_source") is False, f"the Windows agent runs as the configured PC ({dev})")
    focus = st.get("features", {}).get("focus", {})
    check(focus.get("unavailable_reason") == NO_DECODER, f"focus mode's reason is the missing decoder ({focus})")
    check(focus.get("state") == "unavailable" and focus.get("phase") == "off", f"and it is unavailable, off ({focus})")


def zip_entries(path):
    """The entries zipinfo lists: (method, date.time, name) each."""
    z = subprocess.run(["zipinfo", "-s", "-T", path], capture_output=True, text=True)
    entries = []
    for line in z.stdout.splitlines():
        # permissions, version, system, size, type, method, date.time, name
        parts = line.split(None, 7)
        if len(parts) == 8 and parts[5].isalpha() and len(parts[5]) == 4:
            entries.append((parts[5], parts[6], parts[7]))
    return z.returncode, entries, z.stdout


def check_archive(path, what):
    """The host's tools read the archive back; its entry names."""
    t = subprocess.run(["unzip", "-t", path], capture_output=True, text=True)
    check(t.returncode == 0 and "No errors detected" in t.stdout, f"{what}: unzip -t passes ({t.stdout[-400:]})")
    rc, entries, listing = zip_entries(path)
    check(rc == 0 and entries, f"{what}: zipinfo lists it ({listing[-400:]})")
    check(all(e[0] == "stor" for e in entries), f"{what}: every entry stored ({listing})")
    check(all(e[1] == "19800101.000000" for e in entries), f"{what}: every entry dated 1980-01-01 00:00 ({listing})")
    # The headers as written: version 2.0 made (MS-DOS) and needed, the UTF-8 name flag on every
    # entry, no extra field, no attributes.
    with zipfile.ZipFile(path) as zf:
        fields = {(i.create_system, i.create_version, i.extract_version, i.flag_bits, i.extra, i.external_attr)
                  for i in zf.infolist()}
    check(fields == {(0, 20, 20, 0x0800, b"", 0)}, f"{what}: every header says version 20 and UTF-8 ({fields})")
    return [e[2] for e in entries]


def export(pc, target, what):
    """Exports the bundle; the archive's path as the agent names it, or None."""
    req = {"type": "export_diagnostics"}
    if target is not None:
        req["target"] = target
    r = pc.request(req)
    path = ((r or {}).get("data") or {}).get("path")
    check(r is not None and r.get("ok") is True and isinstance(path, str), f"{what}: the export answers a path ({r})")
    return path if isinstance(path, str) else None


def check_diagnostics(pc, base):
    if not check(wait_for(lambda: pc.state() != {}, LIMIT, 0.5), "the agent answers on its pipe"):
        return
    identity = os.path.join(pc.root, "config", "identity.bin")
    check(os.path.isfile(identity), "the agent keeps its identity in the configuration folder")

    target = windows_path(os.path.join(base, "support"))
    path = export(pc, target, "into a folder")
    if path:
        check(ntpath.dirname(path) == target and ntpath.basename(path).startswith("corvane-diagnostics-")
              and path.endswith(".zip"), f"the bundle lies in the target folder under its own name ({path})")
        archive = host_path(path)
        names = check_archive(archive, "the bundle")
        check(names[:2] == ["system-info.txt", "config.toml"], f"the text and the configuration first ({names})")
        check(any(n.startswith("logs/agent.log") for n in names), f"the agent's log is in it ({names})")
        check(not any("identity" in n for n in names), f"identity.bin is not ({names})")
        with zipfile.ZipFile(archive) as zf:
            check(zf.testzip() is None, "Python's zipfile finds every CRC right too")
            info = zf.read("system-info.txt").decode()
            lines = info.split("\n")
            check(lines[0].startswith("Corvane ") and "os: Windows" in lines
                  and "roles: input_source=true headset_sink=true stream_source=false" in lines
                  and not any(ln.startswith("peer: ") for ln in lines) and "\r" not in info,
                  f"system-info.txt tells the Windows PC without a session, in line-feed lines ({info[:400]!r})")
            with open(os.path.join(pc.root, "config", "config.toml"), "rb") as f:
                check(zf.read("config.toml") == f.read(), "config.toml as on disk")

    path = export(pc, None, "without a target")
    if path:
        check(ntpath.dirname(path) == windows_path(os.path.join(pc.root, "data")),
              f"without a target the bundle lies in the data folder ({path})")
        names = check_archive(host_path(path), "the data folder's bundle")
        check(not any("identity" in n for n in names), f"identity.bin is not in it either ({names})")


def check_camera(pc):
    if not check(wait_for(lambda: pc.state() != {}, LIMIT, 0.5), "the agent answers on its pipe"):
        return
    r = pc.request({"type": "list_cameras"})
    check(r is not None and r.get("ok") is True and r.get("data") == {"cameras": []},
          f"list_cameras answers no webcam ({r})")


def check_without_media_foundation(pc):
    st = {}

    def answers():
        nonlocal st
        st = pc.state()
        return st != {}

    if not check(wait_for(answers, LIMIT, 0.5), "without Media Foundation the agent starts and answers on its pipe"):
        return
    check(st.get("device", {}).get("os") == "Windows", f"the rest works: it reports its state ({st.get('device')})")
    r = pc.request({"type": "list_cameras"})
    check(r is not None and r.get("ok") is False and r.get("error") == NO_MEDIA_FOUNDATION,
          f"list_cameras says the webcam needs the Media Feature Pack ({r})")


def main(run, prefix, agent, client, what):
    # The shared prefix is made once, under its lock, by the wrapper of every wine test.
    subprocess.run([run, prefix, "cmd", "/c", "exit", "0"], stdout=subprocess.DEVNULL, timeout=600, check=True)
    base = tempfile.mkdtemp(prefix="cv-wine-ui-")
    os.makedirs(os.path.join(base, "run"), mode=0o700)
    pc = WineAgent(prefix, agent, client, base,
                   WITHOUT_MEDIA_FOUNDATION if what == "no_media_foundation" else PLAIN_OVERRIDES)
    try:
        pc.start()
        if what == "focus":
            check_focus(pc)
        elif what == "diagnostics":
            check_diagnostics(pc, base)
        elif what == "camera":
            check_camera(pc)
        elif what == "no_media_foundation":
            check_without_media_foundation(pc)
        else:
            check(False, f"known check {what!r}")
        code = pc.stop()
        check(code == 0, f"the agent ran to the end and ends with 0 on stop ({code})")
    finally:
        cv.end_process(pc.proc)
        cv.report_crashes(base)
        if cv.FAILURES:
            print("--- agent output ---\n" + open(pc.out, errors="replace").read()[-4000:])
            print("--- agent log ---\n" + pc.log()[-8000:])
        if os.environ.get("CV_KEEP"):
            print("kept", base)
        else:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main(*sys.argv[1:6])
    sys.exit(cv.summary())
