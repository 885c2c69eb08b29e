#include "platform-windows/video/video_logic.hpp"

#include <algorithm>
#include <utility>

namespace cv::platform::win::video {

std::optional<PictureRect> viewer_device_preference(const ViewerPlacement& p) {
  if (p.kind > 1 || p.width <= 0 || p.height <= 0) return std::nullopt;
  return PictureRect{p.x, p.y, static_cast<std::uint32_t>(p.width), static_cast<std::uint32_t>(p.height)};
}

std::optional<::cv::video::OutputInfo> viewer_output(const std::vector<::cv::video::OutputInfo>& outputs,
                                                     const std::optional<PictureRect>& preferred) {
  if (preferred)
    if (auto o = ::cv::video::find_output_for_rect(outputs, preferred->x, preferred->y, preferred->width,
                                                   preferred->height))
      return o;
  auto it = std::ranges::find_if(outputs, [](const auto& o) { return o.attached && !o.software; });
  if (it == outputs.end()) return std::nullopt;
  return *it;
}

SceneRoute scene_route(std::uint32_t dxgi_format, bool same_device) {
  if (!same_device) return SceneRoute::OtherDevice;
  if (dxgi_format == kDxgiBgra) return SceneRoute::Copy;
  if (dxgi_format == kDxgiNv12) return SceneRoute::VideoProcessor;
  return SceneRoute::Unsupported;
}

std::uint32_t swap_chain_flags(bool tearing_allowed) {
  return kSwapChainFrameLatencyWaitable | (tearing_allowed ? kSwapChainAllowTearing : 0);
}

std::uint32_t present_flags(bool tearing_allowed) { return tearing_allowed ? kPresentAllowTearing : 0; }

bool swap_chain_resize_needed(std::uint32_t chain_w, std::uint32_t chain_h, bool has_target, std::uint32_t w,
                              std::uint32_t h) {
  return !has_target || chain_w != w || chain_h != h;
}

bool take_unforced_redraw(std::optional<std::chrono::steady_clock::time_point>& last,
                          std::chrono::steady_clock::time_point now) {
  if (last && (now < *last || now - *last < kUnforcedRedrawInterval)) return false;
  last = now;
  return true;
}

OverlayPanelSize overlay_panel_size(std::int32_t text_width, std::int32_t text_height) {
  const auto side = [](std::int32_t measured) {
    const std::int64_t v = std::int64_t{measured} + 2 * kOverlayMargin;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, kOverlayMinSide, kOverlayMaxSide));
  };
  return {side(text_width), side(text_height)};
}

void finish_overlay_pixels(std::span<std::uint32_t> pixels) {
  constexpr std::uint32_t colour = kOverlayPanelPixel & 0x00FFFFFF;
  for (auto& p : pixels) p = (p & 0x00FFFFFF) == colour ? kOverlayPanelPixel : (p | 0xFF000000);
}

bool set_overlay(OverlayState& state, bool shown, std::string_view text) {
  if (state.shown == shown && state.text == text) return false;
  state.shown = shown;
  state.text = text;
  state.dirty = true;
  return true;
}

OverlayTake take_overlay(OverlayState& state) {
  if (!state.shown) return {};
  return {state.text, std::exchange(state.dirty, false)};
}

}  // namespace cv::platform::win::video
