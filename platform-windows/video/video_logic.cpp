#include "platform-windows/video/video_logic.hpp"

#include <algorithm>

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

}  // namespace cv::platform::win::video
