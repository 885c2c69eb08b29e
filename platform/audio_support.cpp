#include "platform/audio_support.hpp"

namespace cv::platform {

void MicQueue::fill(std::span<float> out) {
  std::lock_guard lk(mu_);
  for (float& x : out) {
    if (q_.empty()) {
      x = 0;
    } else {
      x = q_.front();
      q_.pop_front();
    }
  }
}

void MicQueue::push_mono(std::span<const float> mono) {
  std::lock_guard lk(mu_);
  for (float s : mono) {
    q_.push_back(s);
    q_.push_back(s);
  }
  while (q_.size() > kMaxSamples) q_.pop_front();
}

std::size_t MicQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

WarnThrottle::Verdict WarnThrottle::hit(std::chrono::steady_clock::time_point now) {
  ++held_;
  if (!started_ || now - last_ >= every_) {
    started_ = true;
    last_ = now;
    const auto n = held_;
    held_ = 0;
    return {true, n};
  }
  return {false, held_};
}

std::expected<void, PlatformError> silence_endpoints(const std::vector<std::string>& ids, const EndpointControl& ctl) {
  std::optional<PlatformError> first;
  for (const auto& id : ids) {
    auto r = ctl.set_volume(id, 0.0f);
    if (r) r = ctl.set_mute(id, false);
    if (!r && !first) first = r.error();
  }
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace cv::platform
