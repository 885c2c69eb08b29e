#include "video/rate.hpp"

#include <algorithm>
#include <cmath>

namespace cv::video {
namespace {

std::uint32_t rounded(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(std::round(v));
}

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

RateController RateController::starting_at(std::uint32_t configured_kbps) {
  RateController c;
  c.kbps = std::clamp<double>(configured_kbps, c.min_kbps, c.max_kbps);
  return c;
}

RateDecision adapt_stream_rate(RateController& s, std::uint64_t now_ms, const RateReport& r) {
  const std::uint32_t before = rounded(s.kbps);
  if (r.rtt_ms > 0) s.min_rtt_ms = s.min_rtt_ms ? std::min(*s.min_rtt_ms, r.rtt_ms) : r.rtt_ms;
  bool slow = false;
  if (r.fps > 0) {
    const float limit = 0.95f * (1000.0f / static_cast<float>(r.fps));
    slow = r.encode_ms > limit || r.decode_ms > limit;
  }
  const bool heavy = r.loss_pct >= s.heavy_loss_pct;
  const bool light = r.loss_pct >= s.light_loss_pct;
  bool congested = heavy || light;
  if (!congested && r.rtt_ms > 0 && s.min_rtt_ms)
    congested = r.rtt_ms > *s.min_rtt_ms * s.rtt_factor + s.rtt_margin_ms;

  if (congested) {
    s.good_reports = 0;
    const bool recent = s.last_cut_ms && since(now_ms, *s.last_cut_ms) < s.cut_interval_ms;
    if (!recent) {
      s.kbps = std::max(s.kbps * (heavy ? s.heavy_cut : s.light_cut), static_cast<double>(s.min_kbps));
      s.last_cut_ms = now_ms;
      s.hold = std::min(s.hold + 2, s.max_hold);
    }
  } else {
    s.good_reports += 1;
    const bool may_raise =
        s.good_reports >= s.hold && since(now_ms, s.last_raise_ms) >= s.raise_interval_ms && !slow;
    if (may_raise) {
      s.kbps = std::min(s.kbps + s.raise_step * s.max_kbps, static_cast<double>(s.max_kbps));
      s.last_raise_ms = now_ms;
      if (s.good_reports >= 2 * s.hold) s.hold = std::max(s.hold - 1, s.min_hold);
    }
  }
  const std::uint32_t now_kbps = rounded(s.kbps);
  return {now_kbps, now_kbps != before};
}

}  // namespace cv::video
