#include "video/log_limit.hpp"

namespace cv::video {

bool LogLimiter::allow(std::uint64_t now_us, std::uint64_t& suppressed) {
  if (any_ && (now_us < last_us_ ? 0 : now_us - last_us_) < interval_) {
    ++held_;
    return false;
  }
  any_ = true;
  last_us_ = now_us;
  suppressed = held_;
  held_ = 0;
  return true;
}

}  // namespace cv::video
