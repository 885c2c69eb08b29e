#pragma once
// The Windows video facility: capabilities probed on the machine's GPUs, desktop capture through
// DXGI, FFmpeg encoders chosen by GPU vendor and FFmpeg decoders.
#include <memory>
#include <mutex>
#include <optional>

#include "platform/screen_source.hpp"
#include "platform/video_backend.hpp"

namespace cv::platform::win::video {

class WinVideoBackend final : public VideoBackend {
public:
  explicit WinVideoBackend(std::shared_ptr<const ScreenSource> screens) : screens_(std::move(screens)) {}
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

private:
  std::shared_ptr<const ScreenSource> screens_;
  std::mutex enc_mu_, dec_mu_;
  std::optional<CodecReport> enc_, dec_;
};

CodecReport probe_encoder_capabilities();
CodecReport probe_decoder_capabilities();

}  // namespace cv::platform::win::video
