#include "video/pacing.hpp"

namespace cv::video {

std::uint64_t ticks_to_us(std::uint64_t ticks, std::uint64_t frequency) {
  if (frequency == 0) return 0;
  const std::uint64_t whole = ticks / frequency;
  const std::uint64_t part = ticks % frequency;
  // The remainder is below the frequency, so its product fits 128 bits for any frequency.
  __extension__ using u128 = unsigned __int128;
  return whole * 1'000'000 + static_cast<std::uint64_t>(static_cast<u128>(part) * 1'000'000 / frequency);
}

std::uint64_t frame_interval_us(std::uint32_t fps) { return 1'000'000 / (fps == 0 ? 1 : fps); }

void FramePacer::delivered(std::uint64_t now_us) {
  if (now_us > next_due_us_ && now_us - next_due_us_ > interval_)
    next_due_us_ = now_us + interval_;
  else
    next_due_us_ += interval_;
}

}  // namespace cv::video
