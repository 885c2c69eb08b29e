#pragma once
// Capture timing: counter ticks to microseconds, and the delivery cadence of captured pictures
// (the newest picture waits for its slot; a late delivery restarts the cadence).
#include <cstdint>

namespace cv::video {

// ticks x 1,000,000 / frequency without overflow for any tick count (a 10 MHz counter passes
// 2^64 / 10^6 ticks after about 21 days).
std::uint64_t ticks_to_us(std::uint64_t ticks, std::uint64_t frequency);

// 1,000,000 / fps, fps 0 counting as 1.
std::uint64_t frame_interval_us(std::uint32_t fps);

class FramePacer {
public:
  explicit FramePacer(std::uint32_t fps) : interval_(frame_interval_us(fps)) {}
  bool due(std::uint64_t now_us) const { return now_us >= next_due_us_; }
  // A picture was delivered at now_us.
  void delivered(std::uint64_t now_us);
  std::uint64_t next_due_us() const { return next_due_us_; }
  std::uint64_t interval_us() const { return interval_; }

private:
  std::uint64_t interval_;
  std::uint64_t next_due_us_ = 0;
};

}  // namespace cv::video
