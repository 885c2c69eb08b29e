#include "display/split_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace cv::display {

std::string SplitPlanError::display() const {
  if (kind == Kind::InvalidMode) return fmt::format("invalid monitor mode {}x{}@{}", mode.width, mode.height, mode.hz);
  return fmt::format("split width {} is too small", width);
}

std::uint32_t split_width(std::uint32_t width, SplitShare share, bool even) {
  std::uint64_t n = 1, d = 2;
  if (share == SplitShare::TwoThirds) n = 2, d = 3;
  if (share == SplitShare::OneThird) n = 1, d = 3;
  const std::uint64_t w = width;
  if (!even) return static_cast<std::uint32_t>((2 * n * w + d) / (2 * d));
  return static_cast<std::uint32_t>(2 * ((2 * (n * w + d)) / (4 * d)));
}

std::vector<Mode> build_split_modes(Mode monitor) {
  std::vector<Mode> out;
  auto add = [&](Mode m) {
    if (std::ranges::find(out, m) == out.end()) out.push_back(m);
  };
  for (std::uint32_t r : {monitor.hz, 120u, 60u}) add({monitor.width, monitor.height, r});
  for (auto share : {SplitShare::Half, SplitShare::TwoThirds, SplitShare::OneThird}) {
    for (bool even : {false, true}) {
      const auto s = split_width(monitor.width, share, even);
      if (s < 160 || s >= monitor.width) continue;
      add({s, monitor.height, monitor.hz});
      if (share == SplitShare::Half) add({s, monitor.height, 60});
    }
  }
  add({1920, 1080, 60});
  return out;
}

std::expected<FocusSplitPlan, SplitPlanError> plan_focus_split(Mode monitor, FocusSplitSide side, SplitShare share,
                                                               const FocusSplitOptions& o) {
  auto in = [](std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return v >= lo && v <= hi; };
  if (!in(monitor.width, 160, 16384) || !in(monitor.height, 160, 16384) || !in(monitor.hz, 1, 1000)) {
    return std::unexpected(SplitPlanError{SplitPlanError::Kind::InvalidMode, monitor, 0});
  }
  FocusSplitPlan p;
  p.monitor = monitor;
  p.side = side;
  p.share = share;
  if (side == FocusSplitSide::Whole) {
    p.picture = {0, 0, monitor.width, monitor.height};
    p.stream = monitor;
  } else {
    const auto s = split_width(monitor.width, share, o.even_widths);
    if (s < 160 || s >= monitor.width) return std::unexpected(SplitPlanError{SplitPlanError::Kind::SplitTooSmall, {}, s});
    const bool right = side == FocusSplitSide::Right;
    p.picture = {right ? monitor.width - s : 0, 0, s, monitor.height};
    p.rest = Rect{right ? 0 : s, 0, monitor.width - s, monitor.height};
    const std::uint32_t even_band = o.band_height & ~1u;
    if (o.band_present && o.band_height >= 160 &&
        std::uint64_t(o.band_top) + even_band <= monitor.height) {
      p.picture.y = o.band_top;
      p.picture.height = even_band;
    }
    p.stream = {s, p.picture.height, monitor.hz};
  }
  p.modes = build_split_modes(monitor);
  return p;
}

}  // namespace cv::display
