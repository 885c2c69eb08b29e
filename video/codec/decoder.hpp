#pragma once
// The FFmpeg video decoder. A hardware decoder (through a hook the Windows back end fills)
// replaces itself by the software decoder when it fails before its first picture; software
// pictures come out as BGRA.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/video_backend.hpp"

struct AVCodecContext;
struct AVFrame;

namespace cv::video::ff {

using platform::PlatformError;

// The hardware half of the decoder (D3D11VA on Windows).
class DecoderHwHook {
public:
  virtual ~DecoderHwHook() = default;
  // Attaches the hardware device context and the format callback to a context about to open.
  virtual std::expected<void, PlatformError> attach(AVCodecContext* ctx) = 0;
  // Whether a decoded frame is in the hook's hardware format.
  virtual bool is_hw_frame(const AVFrame* frame) const = 0;
  // Wraps a hardware frame (its contents are moved out) into a GPU picture.
  virtual std::expected<std::shared_ptr<platform::GpuPicture>, PlatformError> take_picture(AVFrame* frame) = 0;
  // "d3d11va on <adapter>", for the decoder's name.
  virtual std::string description() const = 0;
};

class FfmpegDecoder final : public platform::VideoDecoder {
public:
  // Software decoding of the codec. Pictures larger than the stream (when its size is given)
  // are refused before conversion.
  static std::expected<std::unique_ptr<FfmpegDecoder>, PlatformError> open_software(
      const platform::StreamParams& params);
  // Hardware decoding through the hook; falls back to software by itself when it cannot open.
  static std::expected<std::unique_ptr<FfmpegDecoder>, PlatformError> open_hardware(
      const platform::StreamParams& params, std::shared_ptr<DecoderHwHook> hook);
  ~FfmpegDecoder() override;

  std::expected<std::optional<platform::VideoFrame>, PlatformError> decode(std::span<const std::uint8_t> packet) override;
  std::string decoder_name() const override;
  bool is_hardware() const;

private:
  struct State;
  explicit FfmpegDecoder(std::unique_ptr<State> st);
  static std::expected<std::unique_ptr<State>, PlatformError> open_sw_state(const platform::StreamParams& params);
  std::expected<std::optional<platform::VideoFrame>, PlatformError> decode_packet(std::span<const std::uint8_t> packet);

  std::unique_ptr<State> st_;
};

}  // namespace cv::video::ff
