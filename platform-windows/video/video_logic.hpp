#pragma once
// The decisions of the Windows video path that need no Windows: which monitor's adapter the
// viewer device is made on, and how the renderer takes a GPU picture. The native build tests
// them too.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/video_backend.hpp"
#include "video/geometry.hpp"

namespace cv::platform::win::video {

// The monitor rectangle the viewer device prefers: the target of a full-screen or strip
// placement; none for a window, whose monitor is not known before it opens.
std::optional<PictureRect> viewer_device_preference(const ViewerPlacement& placement);

// The output whose adapter the viewer device is made on: the one showing the preferred
// rectangle, else the first attached output of a hardware adapter; none: the system's default.
std::optional<::cv::video::OutputInfo> viewer_output(const std::vector<::cv::video::OutputInfo>& outputs,
                                                     const std::optional<PictureRect>& preferred);

// How the renderer takes a GPU picture into its scene.
enum class SceneRoute : std::uint8_t {
  Copy,            // BGRA: copied as it is
  VideoProcessor,  // NV12 (the decoder's pictures): converted by the D3D11 video processor
  OtherDevice,     // made on another device: the presenter and the decoder must share one
  Unsupported,
};
SceneRoute scene_route(std::uint32_t dxgi_format, bool same_device);

inline constexpr std::uint32_t kDxgiBgra = 87;  // DXGI_FORMAT_B8G8R8A8_UNORM
inline constexpr std::uint32_t kDxgiNv12 = 103;  // DXGI_FORMAT_NV12
// The decoder's texture pool: decoder output that the renderer can also read.
inline constexpr std::uint32_t kDecoderBindFlags = 0x200 | 0x8;  // D3D11_BIND_DECODER | _SHADER_RESOURCE
// NVENC's frame pool: the video processor renders the captured picture into it.
inline constexpr std::uint32_t kEncoderPoolBindFlags = 0x20 | 0x8;  // D3D11_BIND_RENDER_TARGET | _SHADER_RESOURCE

}  // namespace cv::platform::win::video
