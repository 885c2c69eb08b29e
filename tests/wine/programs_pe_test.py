#!/usr/bin/env python3
"""What Explorer, the taskbar and the loader see of the Windows programs and of the camera DLL,
read from their files: programs_pe_test.py VERSION WINE_RUN WINEPREFIX WIN_PROBE.exe FILE...

Each program carries the product's icon in the sizes Windows asks for (16, 20, 24, 32, 48 and
256 pixels, each image of the size its entry names), its mark drawn to the pixel grid at 16 and
20 pixels (every pixel tile or white, none in between). Every file, the four programs and
corvane_vcam.dll, carries the same version block from the build's one version: file and product
version, product name, company, copyright line, and its own description and file name, as a
program (VFT_APP) or a library (VFT_DLL); read by the format's rules here and, as Explorer's Details
tab reads it, through version.dll under wine (WIN_PROBE.exe). No program imports a Media
Foundation DLL, at load time or delay-loaded: on Windows N and KN editions without the Media
Feature Pack a program that did would not start at all."""
import json
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "lib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corvane_test as cv  # noqa: E402
from corvane_test import check  # noqa: E402
from pe_file import PeFile, RT_VERSION, icon_group, icon_image_size, version_info  # noqa: E402

ICON_SIZES = [16, 20, 24, 32, 48, 256]
MEDIA_FOUNDATION = {"mf.dll", "mfplat.dll", "mfreadwrite.dll"}
DESCRIPTIONS = {
    "corvane-app.exe": "Corvane",
    "corvane-agent.exe": "Corvane Agent",
    "corvane-service.exe": "Corvane-Dienst",
    "corvane-setup.exe": "Corvane-Einrichtung",
    "corvane_vcam.dll": "Corvane Kamera",
}
COPYRIGHT = "\u00a9 2026 velmora"
VFT_APP, VFT_DLL, VOS_NT_WINDOWS32 = 1, 2, 0x40004
TILE, WHITE = (0x21, 0x26, 0x4E), (0xFF, 0xFF, 0xFF)


def bitmap_pixels(icon):
    """The (r, g, b, a) pixels of a 32-bit icon bitmap, top row first."""
    header, w, h2, _, bits = struct.unpack_from("<IiiHH", icon, 0)
    if header != 40 or bits != 32:
        return None
    rows = []
    for y in range(h2 // 2):
        at = 40 + (h2 // 2 - 1 - y) * w * 4
        rows.append([(icon[at + 4 * x + 2], icon[at + 4 * x + 1], icon[at + 4 * x], icon[at + 4 * x + 3]) for x in range(w)])
    return rows


def check_crisp(name, size, icon):
    rows = bitmap_pixels(icon)
    if not check(rows is not None, f"{name}: the {size}-pixel icon is a 32-bit bitmap"):
        return
    white = sum(1 for row in rows for p in row if p == WHITE + (255,))
    # The tile's rounded corners are smoothed: there the tile's colour is partly clear.
    soft = [p for row in rows for p in row if (p[3] and p[:3] not in (TILE, WHITE)) or (p[:3] == WHITE and p[3] != 255)]
    check(not soft and white >= 2 * size,
          f"{name}: at {size} pixels the mark lies on the pixel grid: {white} fully white pixels, {len(soft)} in between")


def check_file(path, version, probed):
    name = os.path.basename(path)
    program = name.endswith(".exe")
    pe = PeFile(path)
    res = pe.resources()
    if program:
        dlls = pe.imported_dlls()
        check(bool(dlls) and not MEDIA_FOUNDATION & {d.lower() for d in dlls},
              f"{name} imports no Media Foundation DLL ({sorted(dlls)})")
        group = icon_group(res, 1)
        if check(group is not None, f"{name} has an icon group (id 1)"):
            check(sorted(g[0] for g in group) == ICON_SIZES and all(g[0] == g[1] and g[2] == 32 for g in group),
                  f"{name}: its icon in 32-bit colour at {ICON_SIZES} ({[g[:3] for g in group]})")
            images = [(g[0], icon_image_size(g[3]) if g[3] else None) for g in group]
            check(all(size == (w, w) for w, size in images), f"{name}: each image is the size its entry names ({images})")
            for w, _, _, icon in group:
                if w in (16, 20) and icon:
                    check_crisp(name, w, icon)
    info = version_info(res.get(RT_VERSION, {}).get(1, b""))
    if not check(info is not None, f"{name} has version information"):
        return None
    fixed, strings, more = info
    numbers = tuple(int(x) for x in version.split(".")) + (0,)
    check(fixed == numbers and more["product_version"] == numbers,
          f"{name}: file and product version {fixed} {more['product_version']} are the build's {version}")
    check(more["file_os"] == VOS_NT_WINDOWS32 and more["file_type"] == (VFT_APP if program else VFT_DLL),
          f"{name}: a Windows {'program' if program else 'library'} ({more})")
    want = {"CompanyName": "velmora", "ProductName": "Corvane", "FileDescription": DESCRIPTIONS.get(name),
            "FileVersion": version, "ProductVersion": version, "OriginalFilename": name,
            "InternalName": os.path.splitext(name)[0], "LegalCopyright": COPYRIGHT}
    check(strings == want, f"{name}: the version strings Explorer's Details tab shows ({strings})")
    seen = probed.get(name)
    if check(seen is not None and seen.get("found"), f"{name}: version.dll under wine finds its version information ({seen})"):
        check(seen.get("strings") == strings and seen.get("translation") == "040704b0",
              f"{name}: and reads the same strings in the German Unicode table ({seen})")
        check(tuple(seen.get("file_version", ())) == numbers and seen.get("file_type") == more["file_type"],
              f"{name}: and the same version and file type ({seen})")
    return strings


def probe(wine_run, prefix, win_probe, files):
    """What version.dll reads of each file under wine, by file name."""
    args = ["Z:" + os.path.abspath(f).replace("/", "\\") for f in files]
    out = subprocess.run([wine_run, prefix, win_probe, "version", *args], capture_output=True, text=True,
                         errors="replace", timeout=300)
    found = {}
    for line in out.stdout.splitlines():
        if line.startswith("{"):
            r = json.loads(line)
            found[r["file"].replace("\\", "/").rsplit("/", 1)[-1]] = r
    check(out.returncode == 0, f"the probe ran under wine ({out.returncode}: {out.stderr[-1000:]})")
    return found


def main(version, wine_run, prefix, win_probe, files):
    check(sorted(os.path.basename(p) for p in files) == sorted(DESCRIPTIONS), f"the five files ({files})")
    probed = probe(wine_run, prefix, win_probe, files)
    blocks = {}
    for p in files:
        strings = check_file(p, version, probed)
        if strings:
            blocks[os.path.basename(p)] = {k: v for k, v in strings.items()
                                           if k not in ("FileDescription", "InternalName", "OriginalFilename")}
    check(len({json.dumps(b, sort_keys=True) for b in blocks.values()}) == 1, f"one version block for all five ({blocks})")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
    sys.exit(cv.summary())
