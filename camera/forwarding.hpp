#pragma once
// The PC's decisions about forwarding its webcam, and the laptop's keyframe rules: the picture
// the laptop's app wants, the encoder bitrate, when a run that ended on a stream failure is
// tried again, and when the decoder may take pictures after a keyframe.
#include <chrono>
#include <cstdint>
#include <optional>

namespace cv::camera {

// The size and rate one forwarding run is started with.
struct WebcamWant {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t fps = 30;
  bool operator==(const WebcamWant&) const = default;
};

// What the laptop last said about its camera's use.
struct PartnerUse {
  bool in_use = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
};

struct WantDecision {
  WebcamWant want;
  bool laptop_uses = false;
};
// The app's size scaled to fit 1920 x 1080 (even, at least 2) and its rate (1..60); without a
// size 1280 x 720 at 30.
WantDecision webcam_want(const std::optional<PartnerUse>& use);

// The configured rate when not 0; otherwise about 0.09 bits a pixel, 500..8000 kbps.
std::uint32_t camera_bitrate_kbps(std::uint32_t configured_kbps, const WebcamWant& want);

// A run that ended on a stream failure while the laptop still wants pictures is decided again
// after 1 s, then 2, 4, 8 and 10 s at most; a run that delivered pictures resets the wait.
class SenderRetry {
public:
  using clock = std::chrono::steady_clock;
  // The run ended without an error text; returns when to decide again.
  clock::time_point failed(clock::time_point now);
  void reset() { next_wait_ = std::chrono::seconds(1), due_.reset(); }
  std::optional<clock::time_point> due() const { return due_; }
  // True once when the due time has come (and clears it).
  bool take_due(clock::time_point now);

private:
  std::chrono::seconds next_wait_{1};
  std::optional<clock::time_point> due_;
};

// The decoder thread's wait for a keyframe: only keyframes pass while waiting. A keyframe that
// decodes without error ends the wait even when the decoder gives its picture only later, so a
// decoder with output delay does not lose every following picture.
class KeyframeWait {
public:
  // Whether a record goes to the decoder.
  bool admits(bool keyframe) const { return !waiting_ || keyframe; }
  enum class Outcome { NoPictureYet, Error, Picture };
  void decoded(bool keyframe, Outcome outcome);
  bool waiting() const { return waiting_; }

private:
  bool waiting_ = true;
};

// At most one keyframe request per 500 ms from one requester.
class KeyframeRequestGate {
public:
  using clock = std::chrono::steady_clock;
  bool allow(clock::time_point now);

private:
  std::optional<clock::time_point> last_;
};

// The receive task's rule for one camera stream: once the decoder's queue was full only a
// keyframe is offered again. Every record dropped meanwhile asks for a keyframe (at most every
// 500 ms), so a keyframe that met a full queue too is followed by another one instead of the
// stream staying dark.
class StreamSkip {
public:
  using clock = std::chrono::steady_clock;
  bool admits(bool keyframe) const { return !skipping_ || keyframe; }
  bool skipping() const { return skipping_; }
  // A record that was not admitted; true when a keyframe request goes out now.
  bool dropped(clock::time_point now) { return gate_.allow(now); }
  // A record offered to the queue, taken or not; true when a keyframe request goes out now.
  bool offered(bool taken, clock::time_point now);

private:
  bool skipping_ = false;
  KeyframeRequestGate gate_;
};

}  // namespace cv::camera
