#include "video/gate.hpp"

namespace cv::video {

bool FrameGate::grant_request(std::uint64_t now_ms) {
  const bool granted =
      !last_request_ms || (now_ms > *last_request_ms ? now_ms - *last_request_ms : 0) >= request_interval_ms;
  if (granted) last_request_ms = now_ms;
  return granted;
}

GateResult gate_frame(FrameGate& g, std::uint32_t seq, bool keyframe, std::uint64_t now_ms) {
  g.window_frames += 1;
  if (!g.last_seq) {
    if (keyframe) {
      g.last_seq = seq;
      g.awaiting_keyframe = false;
      g.last_request_ms.reset();
      return {false, GateVerdict::Decode};
    }
    g.awaiting_keyframe = true;
  } else {
    // The distance modulo 2^32, read as signed, so the sequence may wrap.
    const auto d = static_cast<std::int32_t>(seq - *g.last_seq);
    if (d == 0) return {false, GateVerdict::Duplicate};
    if (d < 0) return {false, GateVerdict::Stale};
    const std::uint32_t gap = static_cast<std::uint32_t>(d) - 1;
    g.window_lost += gap;
    g.last_seq = seq;
    if (keyframe) {
      g.awaiting_keyframe = false;
      g.last_request_ms.reset();
      return {false, GateVerdict::Decode};
    }
    if (gap > 0) g.awaiting_keyframe = true;
    if (!g.awaiting_keyframe) return {false, GateVerdict::Decode};
  }
  return {g.grant_request(now_ms), GateVerdict::WaitKeyframe};
}

}  // namespace cv::video
