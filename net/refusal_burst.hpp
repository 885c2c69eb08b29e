#pragma once
// Refusals come in bursts when a stranger keeps connecting. They are reported once per burst,
// with their count, rather than once each: a log that a stranger can fill at will hides the
// lines that matter.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace cv::net {

// Refusals closer together than this are one burst, reported once.
inline constexpr std::chrono::seconds kRefusalBurstGap{10};
// A burst that goes on is reported again after this long, with its count.
inline constexpr std::chrono::seconds kRefusalReportEvery{60};

// Not locked: its owner keeps it under its own lock or on one thread.
class RefusalBurst {
public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Notes one refusal at `now`. When this one is to be reported (the first of a burst, or one a
  // minute into a burst that goes on): the count of refusals since the last report, this one
  // included. Else nothing.
  std::optional<std::uint64_t> note(TimePoint now) {
    const bool new_burst = !last_ || now - *last_ >= kRefusalBurstGap;
    last_ = now;
    ++unreported_;
    if (!new_burst && now - last_report_ < kRefusalReportEvery) return std::nullopt;
    last_report_ = now;
    return std::exchange(unreported_, 0);
  }

  // The burst has ended (no refusal for kRefusalBurstGap) with refusals counted since the last
  // report: their count, which is then reported. Else nothing.
  std::optional<std::uint64_t> end(TimePoint now) {
    if (!last_ || now - *last_ < kRefusalBurstGap || unreported_ == 0) return std::nullopt;
    return std::exchange(unreported_, 0);
  }
  // When the burst going on ends unless another refusal comes.
  std::optional<TimePoint> ends_at() const {
    if (!last_) return std::nullopt;
    return *last_ + kRefusalBurstGap;
  }

private:
  std::optional<TimePoint> last_;
  TimePoint last_report_{};
  std::uint64_t unreported_ = 0;
};

}  // namespace cv::net
