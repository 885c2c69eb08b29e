#!/usr/bin/env python3
"""video-probe's encoded streams, judged by FFmpeg's own tools.

H.264: 120 pattern pictures with keyframes asked for at 0, 30 and 75; ffprobe must find 120
frames, I and P only, keyframes exactly there, BT.709 in TV range; the software encoder must
hand out one packet for every picture from the first (left to its defaults libx264 holds 40-odd
pictures back). Decoding through the probe must give at least 35 dB against the source
pictures. HEVC and AV1 round-trip too.
"""
import json
import re
import subprocess
import sys
import tempfile
from pathlib import Path

W, H = 480, 272


def run(*args):
    p = subprocess.run(args, capture_output=True, text=True, timeout=240)
    if p.returncode != 0:
        sys.exit(f"{args[0]} {args[1]} failed ({p.returncode}): {p.stderr[-2000:]}")
    return p.stdout


def field(out, name):
    m = re.search(rf"^{name}: (.*)$", out, re.M)
    if not m:
        sys.exit(f"no '{name}' in:\n{out}")
    return m.group(1)


def psnr(src, dec, frames):
    out = subprocess.run(
        ["ffmpeg", "-hide_banner", "-nostats", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", f"{W}x{H}", "-i", src,
         "-f", "rawvideo", "-pix_fmt", "bgra", "-s", f"{W}x{H}", "-i", dec, "-frames:v", str(frames),
         "-lavfi", "[0:v]format=gbrp[a];[1:v]format=gbrp[b];[a][b]psnr", "-f", "null", "-"],
        capture_output=True, text=True, timeout=240).stderr
    m = re.search(r"PSNR .*average:([0-9.]+|inf)", out)
    if not m:
        sys.exit(f"no PSNR from ffmpeg:\n{out[-2000:]}")
    return float("inf") if m.group(1) == "inf" else float(m.group(1))


def round_trip(probe, tmp, codec, frames, keys):
    stream, src, dec = tmp / f"s.{codec}", tmp / f"src.{codec}", tmp / f"dec.{codec}"
    enc = run(probe, "encode", codec, str(stream), "--frames", str(frames), "--size", f"{W}x{H}",
              "--keyframes", ",".join(map(str, keys)), "--raw", str(src))
    out = run(probe, "decode", codec, str(stream), str(dec), "--size", f"{W}x{H}")
    pictures = int(field(out, "pictures"))
    return enc, out, pictures, psnr(str(src), str(dec), pictures)


def main():
    probe = sys.argv[1]
    failures = []
    caps = run(probe, "caps")
    if not re.search(r"^encode: \[Hevc, Av1, H264\]", caps, re.M) or not re.search(r"^decode: \[Hevc, Av1, H264\]", caps, re.M):
        failures.append(f"caps: {caps}")

    with tempfile.TemporaryDirectory() as d:
        tmp = Path(d)
        enc, _, pictures, db = round_trip(probe, tmp, "h264", 120, [0, 30, 75])
        if field(enc, "encoder") != "libx264":
            failures.append(f"encoder: {field(enc, 'encoder')}")
        if field(enc, "one packet per picture") != "120 of 120":
            failures.append(f"packets per picture: {field(enc, 'one packet per picture')}")
        info = json.loads(run("ffprobe", "-v", "error", "-show_frames", "-of", "json", "-show_entries",
                              "frame=key_frame,pict_type,color_space,color_range", str(tmp / "s.h264")))
        frames = info["frames"]
        keys = [i for i, f in enumerate(frames) if f["key_frame"] == 1]
        types = {f["pict_type"] for f in frames}
        spaces = {(f.get("color_space"), f.get("color_range")) for f in frames}
        if len(frames) != 120:
            failures.append(f"ffprobe found {len(frames)} frames")
        if keys != [0, 30, 75]:
            failures.append(f"keyframes at {keys}")
        if not types <= {"I", "P"}:
            failures.append(f"picture types {types}")
        if spaces != {("bt709", "tv")}:
            failures.append(f"colour {spaces}")
        if pictures != 120 or db < 35:
            failures.append(f"h264 decode: {pictures} pictures, {db:.1f} dB")

        for codec, frames_n, least in (("hevc", 30, 30), ("av1", 30, 24)):
            _, out, pictures, db = round_trip(probe, tmp, codec, frames_n, [0])
            if pictures < least or db < 35:
                failures.append(f"{codec}: {pictures} pictures, {db:.1f} dB ({field(out, 'decoder')})")
            (tmp / f"src.{codec}").unlink()
            (tmp / f"dec.{codec}").unlink()

    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("video-probe round trips: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
