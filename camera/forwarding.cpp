#include "camera/forwarding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cv::camera {

namespace {
std::uint32_t cut_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}
std::uint32_t even_side(double v) {
  std::uint32_t s = cut_u32(v);
  if (s < 3) s = 2;
  return s & ~1u;
}
}  // namespace

WantDecision webcam_want(const std::optional<PartnerUse>& use) {
  WantDecision d;
  if (use && use->in_use && use->width != 0 && use->height != 0) {
    const double s = std::min({1920.0 / use->width, 1080.0 / use->height, 1.0});
    d.want.width = even_side(use->width * s);
    d.want.height = even_side(use->height * s);
    d.want.fps = std::min<std::uint32_t>(use->fps, 60);
    if (d.want.fps == 0) d.want.fps = 1;
    d.laptop_uses = true;
    return d;
  }
  d.laptop_uses = use && use->in_use;
  return d;
}

std::uint32_t camera_bitrate_kbps(std::uint32_t configured_kbps, const WebcamWant& want) {
  if (configured_kbps != 0) return configured_kbps;
  const double bits = double(want.width) * want.height * std::max<std::uint32_t>(want.fps, 1) * 0.09 / 1000.0;
  std::uint32_t kbps = cut_u32(bits);
  if (kbps <= 500) kbps = 500;
  if (kbps > 8000) kbps = 8000;
  return kbps;
}

SenderRetry::clock::time_point SenderRetry::failed(clock::time_point now) {
  due_ = now + next_wait_;
  next_wait_ = std::min<std::chrono::seconds>(next_wait_ * 2, std::chrono::seconds(10));
  return *due_;
}

bool SenderRetry::take_due(clock::time_point now) {
  if (!due_ || now < *due_) return false;
  due_.reset();
  return true;
}

void KeyframeWait::decoded(bool keyframe, Outcome outcome) {
  switch (outcome) {
    case Outcome::Error: waiting_ = true; break;
    case Outcome::Picture: waiting_ = false; break;
    case Outcome::NoPictureYet:
      if (keyframe) waiting_ = false;
      break;
  }
}

bool KeyframeRequestGate::allow(clock::time_point now) {
  if (last_ && now - *last_ <= std::chrono::milliseconds(500)) return false;
  last_ = now;
  return true;
}

bool StreamSkip::offered(bool taken, clock::time_point now) {
  skipping_ = !taken;
  return !taken && gate_.allow(now);
}

}  // namespace cv::camera
