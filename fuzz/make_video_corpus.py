#!/usr/bin/env python3
"""Writes the seeds of the video decoder's fuzz program (fuzz/corpus/video_decode/): a few
frames of each codec as FFmpeg's own encoders make them, in the program's input form (a codec
byte, then frames behind 2-byte little-endian lengths), and one stream cut short."""
import json
import pathlib
import struct
import subprocess
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "fuzz" / "corpus" / "video_decode"

CODECS = [
    (0, "h264", ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-f", "h264"]),
    (1, "hevc", ["-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-f", "hevc"]),
    (2, "av1", ["-c:v", "libsvtav1", "-preset", "12", "-f", "ivf"]),
]


def frames_of(path, fmt):
    if fmt == "av1":
        data = path.read_bytes()
        at, out = 32, []
        while at + 12 <= len(data):
            (size,) = struct.unpack_from("<I", data, at)
            out.append(data[at + 12:at + 12 + size])
            at += 12 + size
        return out
    info = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-show_packets", "-show_entries", "packet=pos,size", "-of", "json", str(path)],
        capture_output=True, check=True).stdout)
    data = path.read_bytes()
    return [data[int(p["pos"]):int(p["pos"]) + int(p["size"])] for p in info["packets"]]


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as d:
        for byte, name, args in CODECS:
            stream = pathlib.Path(d) / f"s.{name}"
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=128x96:rate=30",
                            "-frames:v", "4", "-pix_fmt", "yuv420p", *args, str(stream)], check=True)
            body = b"".join(struct.pack("<H", len(f)) + f for f in frames_of(stream, name))
            (OUT / f"{name}-4-frames").write_bytes(bytes([byte]) + body)
            if name == "h264":
                (OUT / "h264-cut-short").write_bytes(bytes([byte]) + body[: len(body) // 2])


if __name__ == "__main__":
    main()
