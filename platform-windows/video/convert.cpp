#include "platform-windows/video/convert.hpp"

#include <d3d11_1.h>
#include <fmt/format.h>

namespace cv::platform::win::video {
namespace {

PlatformError no_object(std::string_view call) { return PlatformError::os(0, std::string(call)); }

}  // namespace

std::string_view conversion_name(ColorConversion c) {
  return c == ColorConversion::BgraToNv12 ? "BgraToNv12" : "Nv12ToBgra";
}

std::expected<VideoProcessorConverter, PlatformError> create_video_processor(ID3D11Device* device,
                                                                            ID3D11DeviceContext* context,
                                                                            ColorConversion direction,
                                                                            std::uint32_t in_w, std::uint32_t in_h,
                                                                            std::uint32_t out_w, std::uint32_t out_h) {
  VideoProcessorConverter c;
  if (HRESULT hr = device->QueryInterface(__uuidof(ID3D11VideoDevice), reinterpret_cast<void**>(c.video_device.put()));
      FAILED(hr) || !c.video_device)
    return std::unexpected(hr_error("ID3D11VideoDevice (no video support)", FAILED(hr) ? hr : E_NOINTERFACE));
  if (HRESULT hr =
          context->QueryInterface(__uuidof(ID3D11VideoContext), reinterpret_cast<void**>(c.video_context.put()));
      FAILED(hr) || !c.video_context)
    return std::unexpected(hr_error("ID3D11VideoContext", FAILED(hr) ? hr : E_NOINTERFACE));
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC d{};
  d.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  d.InputFrameRate = {60, 1};
  d.InputWidth = in_w;
  d.InputHeight = in_h;
  d.OutputFrameRate = {60, 1};
  d.OutputWidth = out_w;
  d.OutputHeight = out_h;
  d.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
  if (HRESULT hr = c.video_device->CreateVideoProcessorEnumerator(&d, c.enumerator.put()); FAILED(hr))
    return std::unexpected(hr_error("CreateVideoProcessorEnumerator", hr));
  if (!c.enumerator) return std::unexpected(no_object("CreateVideoProcessorEnumerator"));
  const bool to_nv12 = direction == ColorConversion::BgraToNv12;
  const DXGI_FORMAT in = to_nv12 ? DXGI_FORMAT_B8G8R8A8_UNORM : DXGI_FORMAT_NV12;
  const DXGI_FORMAT out = to_nv12 ? DXGI_FORMAT_NV12 : DXGI_FORMAT_B8G8R8A8_UNORM;
  UINT in_flags = 0, out_flags = 0;
  if (HRESULT hr = c.enumerator->CheckVideoProcessorFormat(in, &in_flags); FAILED(hr))
    return std::unexpected(hr_error("CheckVideoProcessorFormat(in)", hr));
  if (HRESULT hr = c.enumerator->CheckVideoProcessorFormat(out, &out_flags); FAILED(hr))
    return std::unexpected(hr_error("CheckVideoProcessorFormat(out)", hr));
  if (!(in_flags & D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT) || !(out_flags & D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT))
    return std::unexpected(PlatformError::other(fmt::format("video processor does not support {} on this GPU (in={:x} out={:x})",
                                                            conversion_name(direction), in_flags, out_flags)));
  if (HRESULT hr = c.video_device->CreateVideoProcessor(c.enumerator.get(), 0, c.processor.put()); FAILED(hr))
    return std::unexpected(hr_error("CreateVideoProcessor", hr));
  if (!c.processor) return std::unexpected(no_object("CreateVideoProcessor"));
  if (auto vc1 = c.video_context.as<ID3D11VideoContext1>()) {
    const auto rgb = DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709, yuv = DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709;
    vc1->VideoProcessorSetStreamColorSpace1(c.processor.get(), 0, to_nv12 ? rgb : yuv);
    vc1->VideoProcessorSetOutputColorSpace1(c.processor.get(), to_nv12 ? yuv : rgb);
  }
  c.video_context->VideoProcessorSetStreamFrameFormat(c.processor.get(), 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
  D3D11_VIDEO_COLOR black{};
  if (to_nv12)
    black.YCbCr = {16.0f / 255, 128.0f / 255, 128.0f / 255, 1.0f};
  else
    black.RGBA = {0, 0, 0, 1.0f};
  c.video_context->VideoProcessorSetOutputBackgroundColor(c.processor.get(), to_nv12 ? TRUE : FALSE, &black);
  c.in_w = in_w, c.in_h = in_h, c.out_w = out_w, c.out_h = out_h;
  c.direction = direction;
  return c;
}

std::expected<void, PlatformError> video_processor_blt(VideoProcessorConverter& c, ID3D11Texture2D* input,
                                                       std::uint32_t input_slice, ID3D11Texture2D* output,
                                                       std::uint32_t output_slice,
                                                       std::optional<::cv::video::FitRect> target) {
  if (c.inputs_of.get() != input) {
    c.inputs.clear();
    input->AddRef();
    c.inputs_of = Com<ID3D11Texture2D>(input);
  }
  auto in = c.inputs.find(input_slice);
  if (in == c.inputs.end()) {
    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC d{};
    d.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
    d.Texture2D.ArraySlice = input_slice;
    Com<ID3D11VideoProcessorInputView> v;
    if (HRESULT hr = c.video_device->CreateVideoProcessorInputView(input, c.enumerator.get(), &d, v.put()); FAILED(hr))
      return std::unexpected(hr_error("CreateVideoProcessorInputView", hr));
    if (!v) return std::unexpected(PlatformError::other("no input view"));
    in = c.inputs.emplace(input_slice, std::move(v)).first;
  }
  if (c.outputs_of.get() != output) {
    c.outputs.clear();
    output->AddRef();
    c.outputs_of = Com<ID3D11Texture2D>(output);
  }
  auto out = c.outputs.find(output_slice);
  if (out == c.outputs.end()) {
    D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC d{};
    d.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2DARRAY;
    d.Texture2DArray.FirstArraySlice = output_slice;
    d.Texture2DArray.ArraySize = 1;
    Com<ID3D11VideoProcessorOutputView> v;
    if (HRESULT hr = c.video_device->CreateVideoProcessorOutputView(output, c.enumerator.get(), &d, v.put());
        FAILED(hr))
      return std::unexpected(hr_error("CreateVideoProcessorOutputView", hr));
    if (!v) return std::unexpected(PlatformError::other("no output view"));
    out = c.outputs.emplace(output_slice, std::move(v)).first;
  }
  const RECT src{0, 0, static_cast<LONG>(c.in_w), static_cast<LONG>(c.in_h)};
  const RECT whole{0, 0, static_cast<LONG>(c.out_w), static_cast<LONG>(c.out_h)};
  const RECT dst = target ? RECT{target->left, target->top, target->right, target->bottom} : whole;
  c.video_context->VideoProcessorSetStreamSourceRect(c.processor.get(), 0, TRUE, &src);
  c.video_context->VideoProcessorSetStreamDestRect(c.processor.get(), 0, TRUE, &dst);
  c.video_context->VideoProcessorSetOutputTargetRect(c.processor.get(), TRUE, &whole);
  D3D11_VIDEO_PROCESSOR_STREAM stream{};
  stream.Enable = TRUE;
  stream.pInputSurface = in->second.get();
  if (HRESULT hr = c.video_context->VideoProcessorBlt(c.processor.get(), out->second.get(), 0, 1, &stream); FAILED(hr))
    return std::unexpected(hr_error("VideoProcessorBlt", hr));
  return {};
}

}  // namespace cv::platform::win::video
