#pragma once
// Pieces that every implementation of the audio facilities shares: the queue that carries the
// timer-clocked virtual microphone into the cable, the throttle of a warning that can recur many
// times a second, and how the local speakers are silenced so that their levels can be given back.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "platform/audio.hpp"

namespace cv::platform {

// Stereo samples queued by the writer, drained by a render stream; never waits.
class MicQueue final : public platform::PullSource {
public:
  static constexpr std::size_t kMaxSamples = 19200;  // 200 ms of stereo
  void fill(std::span<float> out) override;
  // Each mono sample becomes a left and a right one; the oldest beyond the limit are dropped.
  void push_mono(std::span<const float> mono);
  std::size_t size() const;

private:
  mutable std::mutex mu_;
  std::deque<float> q_;
};

// A warning that may recur many times a second: the first one goes out, then at most one a
// minute carrying how many were held back.
class WarnThrottle {
public:
  explicit WarnThrottle(std::chrono::seconds every = std::chrono::minutes(1)) : every_(every) {}
  // Whether to log now, and the count of occurrences since the last line (this one included).
  struct Verdict {
    bool log = false;
    std::uint64_t count = 0;
  };
  Verdict hit(std::chrono::steady_clock::time_point now);
  void reset() { started_ = false, held_ = 0; }

private:
  std::chrono::seconds every_;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t held_ = 0;
};

// Silences playback endpoints one by one: the volume to 0, then the mute off. A failing
// endpoint does not stop the others; the first failure is returned.
struct EndpointControl {
  std::function<std::expected<void, PlatformError>(const std::string& id, float volume)> set_volume;
  std::function<std::expected<void, PlatformError>(const std::string& id, bool muted)> set_mute;
};
std::expected<void, PlatformError> silence_endpoints(const std::vector<std::string>& ids, const EndpointControl& ctl);

}  // namespace cv::platform
