#pragma once
// BGRA <-> NV12 on the GPU with the Direct3D 11 video processor, scaling on the way: captured
// pictures towards a hardware encoder, decoded pictures towards the viewer's scene.
#include <d3d11.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>

#include "platform-windows/video/dxgi.hpp"
#include "video/geometry.hpp"

namespace cv::platform::win::video {

enum class ColorConversion : std::uint8_t { BgraToNv12 = 0, Nv12ToBgra = 1 };
std::string_view conversion_name(ColorConversion c);

// One direction, one input and one output size, on one device; used by one thread at a time.
struct VideoProcessorConverter {
  Com<ID3D11VideoContext> video_context;
  Com<ID3D11VideoProcessorEnumerator> enumerator;
  Com<ID3D11VideoDevice> video_device;
  Com<ID3D11VideoProcessor> processor;
  // Views are made once per texture and slice: a decoder's texture array comes back slice by
  // slice, frame after frame.
  std::map<std::uint32_t, Com<ID3D11VideoProcessorInputView>> inputs;
  Com<ID3D11Texture2D> inputs_of;
  std::map<std::uint32_t, Com<ID3D11VideoProcessorOutputView>> outputs;
  Com<ID3D11Texture2D> outputs_of;
  std::uint32_t in_w = 0, in_h = 0, out_w = 0, out_h = 0;
  ColorConversion direction = ColorConversion::BgraToNv12;
};

std::expected<VideoProcessorConverter, PlatformError> create_video_processor(ID3D11Device* device,
                                                                            ID3D11DeviceContext* context,
                                                                            ColorConversion direction,
                                                                            std::uint32_t in_w, std::uint32_t in_h,
                                                                            std::uint32_t out_w, std::uint32_t out_h);

// The whole input picture into `target` of the output (the whole output without one); the rest
// of the output gets the background: black.
std::expected<void, PlatformError> video_processor_blt(VideoProcessorConverter& c, ID3D11Texture2D* input,
                                                       std::uint32_t input_slice, ID3D11Texture2D* output,
                                                       std::uint32_t output_slice,
                                                       std::optional<::cv::video::FitRect> target = std::nullopt);

}  // namespace cv::platform::win::video
