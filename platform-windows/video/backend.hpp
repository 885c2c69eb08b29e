#pragma once
// The Windows video facility: capabilities probed on the machine's GPUs, desktop capture through
// DXGI, FFmpeg encoders chosen by GPU vendor and FFmpeg decoders.
#include <memory>
#include <mutex>
#include <optional>

#include "platform-windows/video/dxgi.hpp"
#include "platform/screen_source.hpp"
#include "platform/video_backend.hpp"

namespace cv::video::ff {
class EncoderGpuHook;
class DecoderHwHook;
}  // namespace cv::video::ff

namespace cv::service {
class SecureCapture;
}

namespace cv::platform::win::video {

class WinVideoBackend final : public VideoBackend {
public:
  // `secure`: the helper's capture of the secure desktop, handed to every desktop capture.
  explicit WinVideoBackend(std::shared_ptr<const ScreenSource> screens,
                           std::shared_ptr<service::SecureCapture> secure = nullptr)
      : screens_(std::move(screens)), secure_(std::move(secure)) {}
  CodecReport encoder_capabilities() override;
  CodecReport decoder_capabilities() override;
  std::expected<std::unique_ptr<VideoCapture>, PlatformError> create_capture() override;
  std::expected<std::unique_ptr<VideoEncoder>, PlatformError> create_encoder(const StreamParams& params,
                                                                             std::string_view adapter_name) override;
  std::expected<std::unique_ptr<VideoDecoder>, PlatformError> create_decoder(const StreamParams& params) override;
  std::expected<std::unique_ptr<VideoPresenter>, PlatformError> create_presenter(
      const ViewerPlacement& placement) override;
  std::expected<std::unique_ptr<VideoEncoder>, PlatformError> create_memory_encoder(
      const StreamParams& params) override;
  std::expected<std::unique_ptr<VideoDecoder>, PlatformError> create_software_decoder(
      const StreamParams& params) override;
  void release_device() override;

  // The device the viewer's decoder and presenter share, so that decoded textures are shown
  // without a copy: made on the first request (on the adapter of the preferred monitor when
  // given), the same one after that until Windows reports it removed.
  std::expected<D3dDevice, PlatformError> shared_d3d11_device(const std::optional<PictureRect>& preferred);

private:
  std::shared_ptr<const ScreenSource> screens_;
  std::shared_ptr<service::SecureCapture> secure_;
  std::mutex enc_mu_, dec_mu_, device_mu_;
  std::optional<CodecReport> enc_, dec_;
  std::optional<D3dDevice> viewer_device_;
};

// The D3D11 halves of the FFmpeg encoder and decoder.
std::shared_ptr<::cv::video::ff::EncoderGpuHook> make_d3d11_encoder_hook();
std::shared_ptr<::cv::video::ff::DecoderHwHook> make_d3d11va_decoder_hook(D3dDevice device);

CodecReport probe_encoder_capabilities();
CodecReport probe_decoder_capabilities();

}  // namespace cv::platform::win::video
