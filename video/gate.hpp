#pragma once
// The viewer's frame gate: after a gap in the sequence every frame waits for a keyframe, and
// the caller is told when to ask the sender for one, at most once per request interval.
#include <cstdint>
#include <optional>

namespace cv::video {

enum class GateVerdict { Stale, Duplicate, WaitKeyframe, Decode };

struct FrameGate {
  std::optional<std::uint64_t> last_request_ms;
  std::optional<std::uint32_t> last_seq;
  std::uint64_t request_interval_ms = 250;
  std::uint64_t window_frames = 0;
  std::uint64_t window_lost = 0;
  bool awaiting_keyframe = false;

  // The rate-limit test of a keyframe request; a granted request is recorded.
  bool grant_request(std::uint64_t now_ms);
};

struct GateResult {
  bool request_keyframe = false;
  GateVerdict verdict = GateVerdict::Decode;
  bool operator==(const GateResult&) const = default;
};

GateResult gate_frame(FrameGate& gate, std::uint32_t seq, bool keyframe, std::uint64_t now_ms);

}  // namespace cv::video
