#pragma once
// Repeated warnings (FFmpeg's own lines, a failing frame after frame) are let through at most
// once per interval; the ones held back are counted and reported with the next one let through.
#include <cstdint>

namespace cv::video {

class LogLimiter {
public:
  explicit LogLimiter(std::uint64_t interval_us = 5'000'000) : interval_(interval_us) {}
  // Whether a line at now_us is written; when it is, `suppressed` is how many were held back
  // since the last written one.
  bool allow(std::uint64_t now_us, std::uint64_t& suppressed);

private:
  std::uint64_t interval_;
  bool any_ = false;
  std::uint64_t last_us_ = 0;
  std::uint64_t held_ = 0;
};

}  // namespace cv::video
