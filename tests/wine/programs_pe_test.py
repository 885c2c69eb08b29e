#!/usr/bin/env python3
"""What Explorer, the taskbar and the loader see of the Windows programs, read from their files:
programs_pe_test.py VERSION PROGRAM.exe...

Each program carries the product's icon in the sizes Windows asks for (16, 20, 24, 32, 48 and
256 pixels, each image of the size its entry names) and version information from the build's one
version (file and product version, product name, description, company, its own file name). No
program imports a Media Foundation DLL, at load time or delay-loaded: on Windows N and KN
editions without the Media Feature Pack a program that did would not start at all."""
import os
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
}


def check_program(path, version):
    name = os.path.basename(path)
    pe = PeFile(path)
    dlls = pe.imported_dlls()
    check(bool(dlls) and not MEDIA_FOUNDATION & {d.lower() for d in dlls},
          f"{name} imports no Media Foundation DLL ({sorted(dlls)})")
    res = pe.resources()
    group = icon_group(res, 1)
    if check(group is not None, f"{name} has an icon group (id 1)"):
        check(sorted(g[0] for g in group) == ICON_SIZES and all(g[0] == g[1] and g[2] == 32 for g in group),
              f"{name}: its icon in 32-bit colour at {ICON_SIZES} ({[g[:3] for g in group]})")
        images = [(g[0], icon_image_size(g[3]) if g[3] else None) for g in group]
        check(all(size == (w, w) for w, size in images), f"{name}: each image is the size its entry names ({images})")
    info = version_info(res.get(RT_VERSION, {}).get(1, b""))
    if not check(info is not None, f"{name} has version information"):
        return
    fixed, strings = info
    numbers = tuple(int(x) for x in version.split(".")) + (0,)
    check(fixed == numbers, f"{name}: file version {fixed} is the build's {version}")
    want = {"CompanyName": "velmora", "ProductName": "Corvane", "FileDescription": DESCRIPTIONS.get(name),
            "FileVersion": version, "ProductVersion": version, "OriginalFilename": name}
    got = {k: strings.get(k) for k in want}
    check(got == want, f"{name}: the version strings Explorer's Details tab shows ({got})")


def main(version, programs):
    check(sorted(os.path.basename(p) for p in programs) == sorted(DESCRIPTIONS), f"the four programs ({programs})")
    for p in programs:
        check_program(p, version)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
    sys.exit(cv.summary())
