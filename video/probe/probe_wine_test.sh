#!/bin/bash
# video-probe.exe under wine: no GPU, so the hardware capabilities are empty and nothing
# crashes; encode and decode answer or fail with their texts.
# usage: probe_wine_test.sh WINE_RUN WINEPREFIX video-probe.exe
set -uo pipefail
run=$1 prefix=$2 probe=$3
source "$(dirname "$run")/probe_session.sh"

probe caps
((rc == 0)) || fail "caps ended with $rc: $err"
grep -q '^encode: \[\] max 0x0 fps 0 ' <<<"$out" || fail "hardware encode caps: $out"
grep -q '^decode: \[' <<<"$out" || fail "decode caps: $out"
echo "ok: caps"; echo "$out"

w="Z:${work//\//\\}"
# The Windows back end encodes on the GPU's encoders only; wine has none, so the encode may
# fail, but with its text: every candidate is tried (NVENC, Quick Sync, AMF, then Media
# Foundation's) and the error is the last vendor candidate's, whatever Media Foundation said.
probe encode h264 "$w\\s.h264" --frames 10 --size 320x240 --keyframes 0,5
if ((rc == 0)); then
  grep -qx 'keyframes: 0,5' <<<"$out" || fail "encode: $out"
  echo "ok: encode"; echo "$out"
  probe decode h264 "$w\\s.h264" "$w\\d.bgra" --size 320x240
  ((rc == 0)) && grep -qx 'pictures: 10' <<<"$out" || fail "decode: rc $rc $out $err"
  echo "ok: decode"; echo "$out"
else
  ((rc == 1)) && [[ $err == "video-probe: picture 0: device not found: FFmpeg encoder h264_amf" ]] ||
    fail "encode ended with $rc: $err"
  echo "ok: encode fails with its text: $err"
fi
# Bytes that are no stream: the software decoder takes them without a crash.
{ printf "\0\0\0\1\x65"; yes garbage | head -c 4096; } >"$work/junk.h264"
probe decode h264 "$w\\junk.h264" "$w\\junk.bgra" --size 320x240
((rc == 0 || rc == 1)) && grep -qx 'decoder: h264 (software)' <<<"$out" && grep -qx 'pictures: 0' <<<"$out" ||
  fail "decode of junk: rc $rc $out $err"
echo "ok: junk decodes to nothing"; echo "$out"
exit $failed
