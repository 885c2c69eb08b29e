#include "video/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cv::video {
namespace {

std::int32_t round_saturated(double v) {
  const double r = std::round(v);  // halves away from zero
  if (!(r == r)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::int32_t even_within(std::int32_t v, std::int32_t limit) {
  if (v < 2) return 2;
  return std::min(v, limit) & ~1;
}

std::uint32_t round_u32(float v) {
  const float r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

float fit_scale(float W, float H, float sw, float sh) {
  const float a = W / sw;
  const float b = H / sh;
  if (a != a) return b;
  return std::min(a, b);
}

}  // namespace

FitRect fit_rect(std::uint32_t sw, std::uint32_t sh, std::uint32_t tw, std::uint32_t th) {
  const double sw_d = sw == 0 ? 1.0 : sw;
  const double sh_d = sh == 0 ? 1.0 : sh;
  const double s = std::min(static_cast<double>(tw) / sw_d, static_cast<double>(th) / sh_d);
  const auto tw_i = static_cast<std::int32_t>(std::min<std::uint32_t>(tw, std::numeric_limits<std::int32_t>::max()));
  const auto th_i = static_cast<std::int32_t>(std::min<std::uint32_t>(th, std::numeric_limits<std::int32_t>::max()));
  const std::int32_t w = even_within(round_saturated(sw_d * s), tw_i);
  const std::int32_t h = even_within(round_saturated(sh_d * s), th_i);
  const std::int32_t left = ((tw_i - w) / 2) & ~1;
  const std::int32_t top = ((th_i - h) / 2) & ~1;
  return {left, top, left + w, top + h};
}

Letterbox letterbox(float W, float H, float sw, float sh) {
  const float s = fit_scale(W, H, sw, sh);
  const float w = std::round(sw * s);
  const float h = std::round(sh * s);
  return {std::floor((W - w) * 0.5f), std::floor((H - h) * 0.5f), w, h};
}

std::optional<platform::PictureRect> picture_rect_of(std::int32_t cx, std::int32_t cy, std::int32_t cw,
                                                     std::int32_t ch,
                                                     std::optional<std::pair<std::uint32_t, std::uint32_t>> scene) {
  if (cw <= 0 || ch <= 0) return std::nullopt;
  const auto W = static_cast<std::uint32_t>(cw);
  const auto H = static_cast<std::uint32_t>(ch);
  if (!scene || scene->first == 0 || scene->second == 0) return platform::PictureRect{cx, cy, W, H};
  const float s = fit_scale(static_cast<float>(W), static_cast<float>(H), static_cast<float>(scene->first),
                            static_cast<float>(scene->second));
  const std::uint32_t w = round_u32(static_cast<float>(scene->first) * s);
  const std::uint32_t h = round_u32(static_cast<float>(scene->second) * s);
  // The halving is an unsigned shift of the difference, as the renderer's bars are.
  const auto dx = static_cast<std::int32_t>((W > w ? W - w : 0) >> 1);
  const auto dy = static_cast<std::int32_t>((H > h ? H - h : 0) >> 1);
  return platform::PictureRect{cx + dx, cy + dy, w, h};
}

std::optional<OutputInfo> find_output_for_rect(const std::vector<OutputInfo>& outputs, std::int32_t x,
                                               std::int32_t y, std::uint32_t w, std::uint32_t h) {
  for (const auto& o : outputs)
    if (o.attached && !o.software && o.x == x && o.y == y && o.width == w && o.height == h) return o;
  std::optional<OutputInfo> best;
  std::int64_t best_area = 0;
  const std::int64_t r_l = x, r_t = y, r_r = std::int64_t{x} + w, r_b = std::int64_t{y} + h;
  for (const auto& o : outputs) {
    if (!o.attached || o.software) continue;
    const std::int64_t l = std::max<std::int64_t>(r_l, o.x), t = std::max<std::int64_t>(r_t, o.y);
    const std::int64_t r = std::min<std::int64_t>(r_r, std::int64_t{o.x} + o.width);
    const std::int64_t b = std::min<std::int64_t>(r_b, std::int64_t{o.y} + o.height);
    if (r <= l || b <= t) continue;
    const std::int64_t area = (r - l) * (b - t);
    if (area >= best_area) {
      best_area = area;
      best = o;
    }
  }
  return best;
}

std::optional<OutputInfo> rematch_output(const std::vector<OutputInfo>& outputs, const OutputInfo& target) {
  if (!target.device_name.empty())
    for (const auto& o : outputs)
      if (o.attached && o.device_name == target.device_name) return o;
  for (const auto& o : outputs)
    if (o.attached && o.adapter_luid == target.adapter_luid && o.x == target.x && o.y == target.y &&
        o.width == target.width && o.height == target.height)
      return o;
  std::optional<OutputInfo> only;
  int same_size = 0;
  for (const auto& o : outputs)
    if (o.attached && o.width == target.width && o.height == target.height) {
      ++same_size;
      only = o;
    }
  if (same_size == 1) return only;
  return std::nullopt;
}

std::optional<AppBarEdge> appbar_edge(const EdgeRect& r, const EdgeRect& m) {
  const std::int64_t left = r.left, right = r.right, ml = m.left, mr = m.right;
  if (left > ml + 1) {
    if (right >= mr - 1) return AppBarEdge::Right;
    return std::nullopt;
  }
  if (right < mr - 1) return AppBarEdge::Left;
  return std::nullopt;
}

}  // namespace cv::video
