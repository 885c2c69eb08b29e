#pragma once
// The FFmpeg video encoder: opens itself on the first picture, converts BGRA pictures with
// libswscale and hands out one packet per picture. GPU pictures go through a hook that the
// Windows back end fills; without one they are refused.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/video_backend.hpp"
#include "video/encoder_config.hpp"

struct AVCodecContext;
struct AVFrame;
struct AVBufferRef;

namespace cv::video::ff {

using platform::PlatformError;

// What became of a GPU picture converted before its read-back, when that is no error: the frame
// holds the picture, or no converter can be made on the picture's device (`unavailable` says
// why) and the frame was left alone.
struct GpuConversion {
  std::optional<PlatformError> unavailable;
};

// The GPU half of the encoder (D3D11 on Windows).
class EncoderGpuHook {
public:
  virtual ~EncoderGpuHook() = default;
  // The picture's device, or null when the picture is not of the hook's kind.
  virtual const void* device_of(const platform::GpuPicture& picture) const = 0;
  // The PCI vendor of a device, 0 when it cannot be read.
  virtual std::uint32_t vendor_of(const void* device) const = 0;
  // Attaches the hardware contexts of the zero-copy path to a context being opened on `device`.
  virtual std::expected<void, PlatformError> prepare_zero_copy(AVCodecContext* ctx, const void* device) = 0;
  // For encoders that take their pictures from system memory: converts a GPU picture to
  // `frame`'s size and format (NV12 or planar YUV 4:2:0, buffers given) on the GPU, letterboxed
  // as on the zero-copy route, and reads it into `frame`: 1.5 bytes a pixel come back instead of
  // 4, and no CPU converts them.
  virtual std::expected<GpuConversion, PlatformError> read_back_converted(const platform::GpuPicture& picture,
                                                                          AVFrame* frame) = 0;
  // Copies a GPU picture into system memory as BGRA of its own size: the read-back of a device
  // that cannot convert.
  virtual std::expected<platform::VideoFrame, PlatformError> read_back(const platform::GpuPicture& picture) = 0;
  // Fills `frame` (of the encoder's size and format) from a GPU picture on the zero-copy path.
  virtual std::expected<void, PlatformError> fill_frame(AVCodecContext* ctx, AVFrame* frame,
                                                        const platform::GpuPicture& picture, std::uint32_t width,
                                                        std::uint32_t height, platform::EncoderFramePath path) = 0;
  // The opened state was dropped: converters and contexts go with it.
  virtual void reset() = 0;
  // Why this system cannot run the FFmpeg encoder of that name at all (a part of the system it
  // needs is missing), said before FFmpeg tries it; none when nothing is known to be missing.
  virtual std::optional<PlatformError> missing_for(const std::string& /*encoder*/) const { return std::nullopt; }
};

// How a picture reaches the encoder's frame: a BGRA buffer through the scaler, a GPU picture of
// the hook's kind read back (system-memory encoders: converted on the GPU first, or scaled after
// where the device cannot convert) or converted on the GPU (zero-copy), anything else refused.
enum class PictureRoute : std::uint8_t { Scale, ReadBack, ZeroCopy, Refused };
PictureRoute picture_route(bool bgra, bool gpu_of_hook, platform::EncoderFramePath path);

class FfmpegEncoder final : public platform::VideoEncoder {
public:
  // Checks the parameters; opens nothing yet.
  static std::expected<std::unique_ptr<FfmpegEncoder>, PlatformError> create(
      const platform::StreamParams& params, EncoderOptions options, std::shared_ptr<EncoderGpuHook> hook = nullptr);
  ~FfmpegEncoder() override;

  std::expected<std::vector<platform::EncodedFrame>, PlatformError> encode_frame(const platform::VideoFrame& frame,
                                                                                 bool force_keyframe) override;
  void set_bitrate(std::uint32_t kbps) override;
  std::string encoder_name() const override;
  std::string frame_path_description() const override;

  // Chooses, configures and opens the FFmpeg encoder, on `device` when given.
  std::expected<void, PlatformError> open(const void* device);
  bool is_open() const { return static_cast<bool>(state_); }
  std::uint32_t bitrate_kbps() const { return bitrate_kbps_; }
  // The names tried by the last open, in order (for the log and for tests).
  const std::vector<std::string>& tried() const { return tried_; }
  // The context settings of the opened encoder.
  const AVCodecContext* context() const;

private:
  struct State;
  FfmpegEncoder(const platform::StreamParams& params, EncoderOptions options, std::shared_ptr<EncoderGpuHook> hook);
  std::expected<std::unique_ptr<State>, PlatformError> open_candidate(const std::string& name, const void* device);
  // `fit`: the picture keeps its aspect ratio inside black bars (the GPU routes) rather than being
  // stretched to the encoder's size.
  std::expected<void, PlatformError> fill_from_bgra(const platform::VideoFrame& frame, bool fit);
  // A GPU picture on the system-memory path, converted on the GPU while the device can.
  std::expected<void, PlatformError> fill_from_read_back(const platform::GpuPicture& picture);
  // The opened frame with buffers of the encoder's size and format, those of the last picture
  // again unless the encoder still holds them.
  std::expected<void, PlatformError> frame_buffer();

  platform::StreamParams params_;
  EncoderOptions options_;
  std::shared_ptr<EncoderGpuHook> hook_;
  std::unique_ptr<State> state_;
  std::string name_;
  std::uint32_t bitrate_kbps_;
  bool bitrate_pending_ = false;
  std::vector<std::string> tried_;
};

}  // namespace cv::video::ff
