#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz program (fuzz/corpus/<target>/): a few valid inputs
and a few that are nearly valid. Run from anywhere; protoc encodes the wire messages. Inputs
added later (each a finding's regression case) are kept: only the seeds named here are
rewritten."""
import pathlib
import struct
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"


def put(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (folder / name).write_bytes(data)


def protoc_encode(message, text):
    return subprocess.run(
        ["protoc", "-I", str(ROOT / "proto"), f"--encode={message}", "corvane/v1/control.proto",
         "corvane/v1/input.proto", "corvane/v1/files.proto", "corvane/v1/clipboard.proto"],
        input=text.encode(), capture_output=True, check=True).stdout


def frame(body):
    return struct.pack("<I", len(body)) + body


# Wire frames and Control.
hello = protoc_encode("corvane.v1.Control", """hello { device_id: "0190a6e2-7b3c-7def-8123-456789abcdef"
  name: "Laptop" os: "windows" app_version: "0.2.1" proto_version: 1
  screens { id: 1 x: 0 y: 0 w: 1920 h: 1080 dpi: 96 refresh_mhz: 60000 primary: true name: "DISPLAY1" } }""")
ping = protoc_encode("corvane.v1.Control", "ping { t0_us: 1234567 }")
layout = protoc_encode("corvane.v1.Control", "layout { revision: 7 }")
error = protoc_encode("corvane.v1.Control", 'error { code: 3 message: "busy" }')
key = protoc_encode("corvane.v1.InputEvent", "ts_us: 99 key { }")
put("frame", "hello", frame(hello))
put("frame", "ping-pong-stream", frame(ping) + frame(layout) + frame(error))
put("frame", "bare-hello", hello)
put("frame", "input-event", frame(key))
put("frame", "cut-short", frame(hello)[:-5])
put("frame", "huge-length", struct.pack("<I", 0xFFFFFFF0) + ping)


# mDNS packets.
def name(dotted):
    out = b""
    for label in dotted.strip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def record(rname, rtype, rdata, ttl=120):
    return rname + struct.pack(">HHIH", rtype, 0x8001, ttl, len(rdata)) + rdata


service = name("_corvane._udp.local.")
instance = name("Laptop._corvane._udp.local.")
host = name("laptop.local.")
def txt_strings(*entries):
    return b"".join(bytes([len(e.encode())]) + e.encode() for e in entries)


txt = txt_strings("id=0190a6e2", "proto=1.0.0", "name=Büro")
answer = (struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, 3)
          + record(service, 12, instance)
          + record(instance, 33, struct.pack(">HHH", 0, 0, 47820) + host)
          + record(instance, 16, txt)
          + record(host, 1, bytes([192, 168, 1, 5])))
query = struct.pack(">HHHHHH", 0, 0, 1, 0, 0, 0) + service + struct.pack(">HH", 12, 0x8001)
compressed = (struct.pack(">HHHHHH", 0, 0x8400, 0, 2, 0, 0)
              + record(service, 12, b"\x06Laptop\xc0\x0c")
              + record(b"\xc0\x0c", 12, b"\x02PC\xc0\x0c"))
put("mdns", "query", query)
put("mdns", "answer", answer)
put("mdns", "compressed", compressed)
put("mdns", "pointer-forward", struct.pack(">HHHHHH", 0, 0, 1, 0, 0, 0) + b"\xc0\x20" + struct.pack(">HH", 12, 1))
put("mdns", "cut-short", answer[:40])

# UI pipe lines.
put("ui_line", "requests", "\n".join([
    '{"id":0,"req":{"type":"get_state"}}',
    '[1,{"type":"pair_with","device_id":null,"address":"192.168.1.5","code":"123456"}]',
    '{"id":2,"req":{"type":"set_layout","placements":[]}}',
    '{"id":3,"req":{"type":"set_feature","feature":"mic","enabled":true}}',
    '{"id":4,"req":{"type":"send_files","paths":["C:\\\\Users\\\\a.txt"]}}\r',
    "",
]))
put("ui_line", "set-config", '{"id":5,"req":{"type":"set_config","config":{"device":{"name":"PC"}},"config_revision":3}}\n')
put("ui_line", "bad-lines", '{"id":6,"req":{"type":"nope"}}\n{"id":7,"req":\n  \t\n[8]\n{"id":9,"req":{"type":"ping"}} x\n')
put("ui_line", "reply", '{"id":1,"data":{"ok":true}}\n{"id":2,"error":"no such peer"}\n{"type":"event","event":{}}\n')
put("ui_line", "unterminated", '{"id":10,"req":{"type":"rename_peer","device_id":"x","name":"n"}}')


# Service pipe frames.
def sframe(payload):
    return struct.pack("<H", len(payload)) + payload


put("service_codec", "requests", sframe(b"\x01") + sframe(b"\x07" + struct.pack("<iiII", -1920, 0, 1920, 1080))
    + sframe(b"\x10" + struct.pack("<H", 4) + b"\x01") + sframe(b"\x13\x01\x00") + sframe(b"\x14" + struct.pack("<ii", 0, -120)))
put("service_codec", "answers", sframe(b"\x80" + struct.pack("<HI", 1, 4242)) + sframe(b"\x82" + struct.pack("<H", 5) + b"\x06failed")
    + sframe(b"\x85" + struct.pack("<IB", 3, 8) + b"Global\\x" + struct.pack("<IIiiBB", 1920, 1080, 5, 6, 1, 0)))
put("service_codec", "bad", sframe(b"\x04\x02\x00") + sframe(b"\x13\x06\x00") + b"\x00\x01\xff")

# config.toml.
put("config_toml", "testdata", (ROOT / "config" / "testdata" / "config.toml").read_bytes())
put("config_toml", "small", 'schema_version = 1\n[device]\nname = "Бюро"\n[network]\nport = 47820\nmanual_hosts = ["10.0.0.2"]\n')
put("config_toml", "newer", "schema_version = 2\n")
put("config_toml", "unclosed-quote", '[device]\nname = "PC\n')
put("config_toml", "wrong-type", "[input]\nswitch_delay_ms = \"soon\"\n")
# Settings over their bounds, which the reader cuts: too many entries, unknown hotkey actions,
# texts too long.
put("config_toml", "over-bounds",
    "[network]\nmanual_hosts = [" + ",".join(f'"10.0.0.{i}"' for i in range(20)) + ', "' + "h" * 300 + '"]\n'
    '[hotkeys]\nmic_mute = "Ctrl+M"\nnot_an_action = "Ctrl+Q"\n[files]\ntarget_dir = "' + "\u00fc" * 300 + '"\n'
    + "".join(f'[[layout.placement]]\ndevice_id = "{"d" * (40 if i == 3 else 36)}"\nscreen_id = {i}\nx = 0\ny = 0\n'
              for i in range(70)))
# What a Windows editor and a newer version leave: a byte order mark, a name too long for the
# Hello, a hotkey of an action this version does not know, texts with control characters.
# Saved in a code page (Latin-1): a comment, a device name, a manual host, a hotkey's action
# and a placement's device each with a byte that is no UTF-8.
put("config_toml", "latin1-bytes",
    b'# Einstellungen f\xfcr das B\xfcro\n[device]\nname = "Caf\xe9" # \xe4\n[network]\nmanual_hosts = ["a", "h\xe4st"]\n'
    b'[hotkeys]\n"m\xe4" = "Ctrl+M"\njump_other = "Ctrl+Alt+J"\n[[layout.placement]]\ndevice_id = "d\xe4"\nscreen_id = 1\n'
    b'x = 0\ny = 0\n[[layout.placement]]\ndevice_id = "e"\nscreen_id = 2\nx = 1\ny = 2\n')
put("config_toml", "bom-and-kept",
    "\ufeff" + '[device]\nname = "' + "n" * 100 + '"\n[hotkeys]\nfuture_action = "Ctrl+Alt+Q"\nmic_mute = "Ctrl+\\u0007"\n'
    '[files]\ntarget_dir = "C:\\\\x\\u0000y"\n[network]\nmanual_hosts = ["10.0.0.1", "h\\nx"]\n')

# peers.toml.
fp = "ab" * 32
put("peers_toml", "two", f'[[peer]]\nid = "0190a6e2-7b3c-7def-8123-456789abcdef"\nname = "Бюро \\"PC\\""\nfingerprint = "{fp}"\n\n'
    f'[[peer]]\nid = "0190a6e2-7b3c-7def-8123-456789abcd00"\nname = "Laptop"\nfingerprint = "{"01" * 32}"\n'
    'last_ip = "192.168.1.5"\nlast_port = 47820\n')
put("peers_toml", "empty", "")
put("peers_toml", "bad-uuid", '[[peer]]\nid = "nope"\nname = "n"\nfingerprint = "x"\n')
put("peers_toml", "not-a-list", "peer = 5\n")
# A file of which some peers cannot be read (each is left out, the others kept), one id twice,
# a name with control characters and too long, behind a byte order mark.
put("peers_toml", "odd-peers", "\ufeff" + f'[[peer]]\nid = "0190a6e2-7b3c-7def-8123-456789abcdef"\nname = "A"\nfingerprint = "{fp}"\n\n'
    f'[[peer]]\nid = "0190a6e2-7b3c-7def-8123-456789abcd01"\nname = 5\nfingerprint = "{fp}"\n\n'
    f'[[peer]]\nid = "kein-uuid"\nname = "B"\nfingerprint = "{fp}"\n\n'
    f'[[peer]]\nid = "0190a6e2-7b3c-7def-8123-456789abcd02"\nname = "C"\nfingerprint = "{fp}"\nlast_port = 70000\n\n'
    f'[[peer]]\nid = "0190a6e2-7b3c-7def-8123-456789abcd03"\nname = "D"\nfingerprint = "kurz"\nlast_ip = "nirgendwo"\n\n'
    f'[[peer]]\nid = "0190a6e2-7b3c-7def-8123-456789abcdef"\nname = "A again"\nfingerprint = "{fp}"\n\n'
    f'[[peer]]\nid = "0190a6e2-7b3c-7def-8123-456789abcd04"\nname = "E\\u0000\\n{"e" * 80}"\nfingerprint = "{fp}"\n'
    'last_ip = "fe80::1%eth0"\nlast_port = 1\n')

# Saved in a code page: a comment, a name and an id with bytes that are no UTF-8, one inline.
put("peers_toml", "latin1-bytes",
    b"# alte Liste \xe4\xf6\xfc\n" + f'[[peer]]\nid = "0190a6e2-7b3c-7def-8123-456789abcdef"\nname = "B'.encode() +
    b'\xfcro\xff\xfe"\nfingerprint = "' + fp.encode() + b'"\n\n[[peer]]\nid = "0190a6e2-7b3c-7def-8123-4567890000\xe4"\n'
    b'name = "X"\nfingerprint = "' + fp.encode() + b'"\n\npeer2 = [["0190a6e2-7b3c-7def-8123-456789abcd00", "\xe9", "x"]]\n')

# File streams (after the kind byte): preface, header frame, blocks, end marker, trailer.
def file_stream(tid, idx, header_text, blocks, trailer_text):
    out = struct.pack("<QI", tid, idx) + frame(protoc_encode("corvane.v1.FileHeader", header_text))
    for b in blocks:
        out += struct.pack("<I", len(b)) + b
    return out + struct.pack("<I", 0) + frame(protoc_encode("corvane.v1.FileTrailer", trailer_text))


def b3(data):
    return subprocess.run(["b3sum", "--no-names", "--raw"], input=data, capture_output=True, check=True).stdout


def octal(b):
    return "".join(f"\\{c:03o}" for c in b)


hello = b"hallo welt"
put("file_stream", "file", file_stream(7, 0, 'transfer_id: 7 entry { rel_path: "a/b.txt" size: 10 mtime_unix_ms: 1600000000000 }',
                                       [hello[:4], hello[4:]], f'blake3: "{octal(b3(hello))}" ok: true'))
put("file_stream", "directory", file_stream(7, 1, 'transfer_id: 7 index: 1 entry { rel_path: "a/c" is_dir: true }', [], "ok: true"))
put("file_stream", "resume-past-end", file_stream(7, 2, 'entry { rel_path: "x" size: 3 } offset: 4', [b"abc"], "ok: true"))
put("file_stream", "sender-failed", struct.pack("<QI", 7, 3) + frame(protoc_encode("corvane.v1.FileHeader", 'entry { rel_path: "y" size: 9 }'))
    + struct.pack("<I", 3) + b"abc" + bytes(8))
put("file_stream", "unsafe-path", file_stream(7, 4, 'entry { rel_path: "../z" size: 1 }', [b"z"], "ok: true"))
put("file_stream", "preface-only", struct.pack("<QI", 7, 5)[:11])
longest = "x" * 251 + ".txt"  # no room left for ".part"
deep = "a/" * 30000  # one level each, which the receiver must not hold all at once
put("file_stream", "deep-path", file_stream(7, 7, f'entry {{ rel_path: "{deep}f" size: 5 }}', [hello[:5]],
                                            f'blake3: "{octal(b3(hello[:5]))}" ok: true'))
put("file_stream", "longest-name", file_stream(7, 6, f'entry {{ rel_path: "{longest}" size: 10 }}', [hello],
                                               f'blake3: "{octal(b3(hello))}" ok: true'))

# transfers.json.
put("transfers_json", "history", (
    '[\n  {\n    "id": 5,\n    "direction": "receive",\n    "name": "Fotos",\n    "files": 2,\n    "total_bytes": 100,\n'
    '    "done_bytes": 40,\n    "status": "running",\n    "path": "/tmp/x",\n    "started_unix_ms": 1,\n    "speed_bps": 0,\n'
    '    "error": null\n  }\n]'))
put("transfers_json", "arrays", '[[1,"send","a",1,1,1,"done",null,0],[2,"send","b",1,1,1,"failed",null,0,0,"x"]]')
put("transfers_json", "duplicate-key", '[{"id":1,"id":2}]')
put("transfers_json", "empty", "[]")
# One entry that is no transfer among sound ones, a key twice in another, and nesting past any
# entry's.
put("transfers_json", "odd-entries",
    '[{"id":1,"direction":"send","name":"a","files":1,"total_bytes":1,"done_bytes":1,"status":"done",'
    '"started_unix_ms":0},{"id":"x"},{"id":3,"id":3},[4,"send","' + "n" * 2000 + '",1,1,1,"running",null,0]]')
put("transfers_json", "deep", "[" + "[" * 20 + "]" * 20 + "]")

# The audio records a start reads: the written forms, an older form, an id past its bound and
# a control character.
put("audio_records", "speakers", '{"devices":[{"id":"{0.0.0.00000000}.{a}","prev":false,"volume":0.5},'
    '{"id":"b","prev":true,"volume":null}]}')
put("audio_records", "older-form", '{"id":"hp","prev":false,"volume":0.25}')
put("audio_records", "mics", '{"communications":null,"console":"{0.0.1.00000000}.{c}"}')
put("audio_records", "over-bounds", '{"devices":[{"id":"' + "x" * 600 + '","prev":true},{"id":"a\\u0001","prev":true}],'
    '"console":"' + "y" * 600 + '","communications":"c"}')

# Audio datagrams into a receiver: records of [op u8][length u16 LE][bytes]; op bit 0 pushes
# the bytes as a datagram, bit 1 pulls 2 x (length % 1024) samples, the rest moves the clock.
def audio_op(op, data=b""):
    return struct.pack("<BH", op, len(data)) + data


def audio_dgram(seq, flags, payload, ts=0, stream=1):
    return struct.pack("<BBHQ", stream, flags, seq & 0xFFFF, ts) + payload


pcm_frame = struct.pack("<480h", *([8000, -8000] * 240))
put("receiver_push", "pcm-in-order", b"".join(audio_op(0x51, audio_dgram(s, 0, pcm_frame, s * 5000)) for s in range(12))
    + audio_op(0xA2, b"\x00" * 0) + audio_op(0x52))
put("receiver_push", "reorder-dup-late", b"".join(audio_op(0x21, audio_dgram(s, 0, pcm_frame, s * 5000)) for s in (5, 7, 6, 6, 1, 300, 301, 302))
    + audio_op(0x12))
put("receiver_push", "silence-and-mono", audio_op(0x31, audio_dgram(0, 6, b"")) + audio_op(0x31, audio_dgram(1, 4, struct.pack("<240h", *range(240))))
    + audio_op(0x42))
put("receiver_push", "bad-opus", audio_op(0x11, audio_dgram(0, 1, b"\x03\x42")) + audio_op(0x11, audio_dgram(1, 1, b"\xf8" + b"\x55" * 60))
    + audio_op(0x11, audio_dgram(2, 3, b"\x00" * 10)) + audio_op(0x11, b"\x01\x00\x00") + audio_op(0x72))
# Clipboard: bitmaps, PNGs, "HTML Format" blocks, drop lists and relative file names.
import zlib  # noqa: E402


def png_bytes(w, h, ctype, rows, extra=b""):
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, ctype, 0, 0, 0)) + extra +
            chunk(b"IDAT", zlib.compress(b"".join(b"\0" + r for r in rows))) + chunk(b"IEND", b""))


def dib(header, w, h, bits, compression, rest, used=0):
    head = struct.pack("<IiiHHIIiiII", header, w, h, 1, bits, compression, 0, 0, 0, used, 0)
    return head + b"\0" * (header - len(head)) + rest


put("decode_dib", "rgb24", dib(40, 2, 2, 24, 0, bytes(range(16))))
put("decode_dib", "v5-alpha", dib(124, 1, 1, 32, 0, b"\x01\x02\x03\x80"))
put("decode_dib", "bitfields565", dib(40, 1, 1, 16, 3, struct.pack("<III", 0xF800, 0x7E0, 0x1F) + b"\xe0\x07\0\0"))
put("decode_dib", "palette4", dib(40, 3, -1, 4, 0, struct.pack("<II", 0x112233, 0xAABBCC) + b"\x01\x50\0\0", used=2))
put("decode_dib", "embedded-png", dib(40, 1, 1, 0, 5, png_bytes(1, 1, 2, [b"\1\2\3"])))
put("decode_dib", "truncated", dib(40, 4, 4, 24, 0, b"\0" * 20))
put("png_to_dibv5", "rgba", png_bytes(2, 1, 6, [bytes(8)]))
put("png_to_dibv5", "grey-trns", png_bytes(2, 1, 0, [b"\x07\xc8"], extra=b"\0\0\0\x02tRNS\0\x07" + struct.pack(">I", zlib.crc32(b"tRNS\0\x07"))))
put("png_to_dibv5", "palette", png_bytes(2, 1, 3, [b"\1\0"], extra=b"\0\0\0\x06PLTE\1\2\3\4\5\6" + struct.pack(">I", zlib.crc32(b"PLTE\1\2\3\4\5\6"))))
put("png_to_dibv5", "not-png", b"GIF89a")
put("read_cf_html", "built", "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000181\r\nStartFragment:0000000139\r\n"
    "EndFragment:0000000147\r\n<html><body>\r\n<!--StartFragment--><b>x</b><!--EndFragment-->\r\n</body></html>\0")
put("read_cf_html", "fragment-only", "Version:0.9\r\nStartFragment:50\r\nEndFragment:55\r\n<p>hello</p>")
put("read_cf_html", "offsets-past-end", "StartHTML:-1\r\nEndHTML:99999999999999999999\r\nStartFragment:3\r\nEndFragment:2\r\n<p>")
put("parse_drop_files", "wide", struct.pack("<IiiII", 20, 0, 0, 0, 1) + "C:\\A B\\ü.txt\0\\\\srv\\s\\a\0\0".encode("utf-16-le"))
put("parse_drop_files", "narrow", struct.pack("<IiiII", 20, 0, 0, 0, 0) + b"C:\\x.txt\0\0")
put("parse_drop_files", "pfiles-beyond", struct.pack("<IiiII", 200, 0, 0, 0, 1))
put("check_relative_path", "nested", "docs/sub/a.txt")
put("check_relative_path", "dotdot", "a/../b")
put("check_relative_path", "absolute", "/etc/passwd")
put("check_relative_path", "drive", "c:x")


# Clipboard answer streams: the header's length (little-endian), the data header, the body.
def clip_answer(header_text, body=b""):
    h = protoc_encode("corvane.v1.ClipboardDataHeader", header_text)
    return struct.pack("<I", len(h)) + h + body


put("clipboard_stream", "text", clip_answer('id: 1 mime: "text/plain;charset=utf-8" size: 5 found: true', b"hallo"))
put("clipboard_stream", "html", clip_answer('id: 2 mime: "text/html" size: 12 found: true', b"<b>fett</b>!"))
put("clipboard_stream", "not-found", clip_answer('id: 3 mime: "image/png" found: false'))
put("clipboard_stream", "longer-than-announced", clip_answer('id: 2 mime: "text/html" size: 2 found: true', b"abc"))
put("clipboard_stream", "over-the-limit", clip_answer('id: 3 mime: "image/png" size: 70000 found: true', b"\x89PNG"))
put("clipboard_stream", "unasked", clip_answer('id: 9 mime: "text/html" size: 1 found: true', b"x"))
put("clipboard_stream", "header-too-long", struct.pack("<I", 5000) + b"\0" * 16)
