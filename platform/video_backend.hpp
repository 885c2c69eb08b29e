#pragma once
// The video facility: what this machine can encode and decode, and the capture, encoder,
// decoder and presenter objects of a stream. The records here travel between those objects.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/sink.hpp"

namespace cv::platform {

// Values are the wire codec numbers (0 is "unspecified" and never produced here).
enum class VideoCodec : std::uint8_t { H264 = 1, Hevc = 2, Av1 = 3 };

// "H264", "Hevc", "Av1": the names log and error texts use.
std::string_view codec_printed_name(VideoCodec c);
// "h264", "hevc", "av1": the base of FFmpeg's codec and encoder names.
std::string_view codec_ffmpeg_name(VideoCodec c);
// The codec of a wire number, none outside 1..3.
std::optional<VideoCodec> codec_from_wire(std::uint32_t wire);

// What one side can encode (or decode): the codecs in order of preference and the limits.
// A maximum of 0 sets no limit.
struct CodecReport {
  std::vector<VideoCodec> codecs;
  bool yuv444 = false;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint32_t max_fps = 0;
  std::string name;  // the encoder that opened and its adapter; empty for decoders
  bool operator==(const CodecReport&) const = default;
};

struct StreamParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  VideoCodec codec = VideoCodec::H264;
  bool yuv444 = false;
  bool operator==(const StreamParams&) const = default;
};

enum class EncoderFramePath : std::uint8_t { ZeroCopy = 0, SystemMemory = 1 };
std::string_view frame_path_name(EncoderFramePath p);  // "ZeroCopy", "SystemMemory"

// A picture that lives on a GPU. Consumers find out its kind at run time (the Windows back
// end's D3D11 texture derives from it) and refuse kinds they do not know.
struct GpuPicture {
  virtual ~GpuPicture() = default;
};

// BGRA rows in system memory. Shared so that a producer's buffer pool gets the buffer back when
// the last holder lets go.
using BgraBuffer = std::shared_ptr<const std::vector<std::uint8_t>>;

struct VideoFrame {
  std::variant<BgraBuffer, std::shared_ptr<GpuPicture>> data;
  std::uint64_t stride = 0;     // bytes per row of a BGRA picture
  std::uint64_t timestamp = 0;  // chosen by the producer; passed through as the encoded frame's time
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  const std::vector<std::uint8_t>* bgra() const {
    auto* b = std::get_if<BgraBuffer>(&data);
    return b && *b ? b->get() : nullptr;
  }
  GpuPicture* gpu() const {
    auto* g = std::get_if<std::shared_ptr<GpuPicture>>(&data);
    return g ? g->get() : nullptr;
  }
};

struct EncodedFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t timestamp = 0;
  std::uint32_t encode_us = 0;
  bool keyframe = false;
};

// A change of the captured pointer. Positions are fractions (0..1) of the picture.
struct CursorShapeImage {
  std::vector<std::uint8_t> rgba;  // straight alpha, rows of 4 x width bytes without gaps
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  bool operator==(const CursorShapeImage&) const = default;
};
struct CursorUpdate {
  std::optional<CursorShapeImage> shape;  // present only with a new serial
  float x = 0;
  float y = 0;
  std::uint32_t serial = 0;
  bool visible = false;
};

struct CaptureFrame {
  VideoFrame frame;
};
// Capturing is interrupted (a text for the user) or works again (no text).
struct CaptureStatus {
  std::optional<std::string> problem;
};
using CaptureEvent = std::variant<CaptureFrame, CursorUpdate, CaptureStatus>;

// One desktop capture. Dropping it stops its thread and waits for it.
class VideoCapture {
public:
  virtual ~VideoCapture() = default;
  // Stops a running capture first; returns once the new capture thread has reported its set-up.
  virtual std::expected<void, PlatformError> start_desktop_capture(std::uint32_t screen_id, std::uint32_t fps,
                                                                   Sink<CaptureEvent> events) = 0;
  // Sets the stop flag and joins the thread; the sink gets nothing afterwards.
  virtual void stop_capture() = 0;
  virtual std::string capture_adapter_name() const = 0;
  // The thread re-creates its capture at its next turn; returns at once.
  virtual void request_capture_reset() = 0;
};

// Where the viewer window goes. Kinds 0 (full screen) and 1 (a strip of a monitor, `appbar`
// docks it to the edge) use x, y, width, height in desktop pixels; kind 2 (a window) takes its
// client width and height from x and y.
struct ViewerPlacement {
  std::uint8_t kind = 0;
  bool appbar = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ViewerPlacement&) const = default;
};

struct PictureRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureRect&) const = default;
};

// The viewer window. Dropping it closes the window (unless the user did) and joins its thread.
class VideoPresenter {
public:
  virtual ~VideoPresenter() = default;
  virtual std::expected<void, PlatformError> present_frame(const VideoFrame& frame) = 0;
  virtual void set_cursor(const CursorUpdate& update) = 0;
  virtual void close() = 0;
  // Closes the window from any thread without waiting; harmless once it is closed.
  virtual std::function<void()> close_handle() = 0;
  virtual std::optional<PictureRect> picture_rect() = 0;
  virtual void set_overlay_text(bool shown, std::string_view text) = 0;
  virtual bool is_closed() const = 0;
  virtual std::uint32_t presenter_status() const = 0;
};

// Owned by one task at a time; may move between threads.
class VideoEncoder {
public:
  virtual ~VideoEncoder() = default;
  virtual std::expected<std::vector<EncodedFrame>, PlatformError> encode_frame(const VideoFrame& frame,
                                                                               bool force_keyframe) = 0;
  // Applies from the next encode_frame.
  virtual void set_bitrate(std::uint32_t kbps) = 0;
  virtual std::string encoder_name() const = 0;
  virtual std::string frame_path_description() const = 0;
};

class VideoDecoder {
public:
  virtual ~VideoDecoder() = default;
  // One complete encoded frame in; the newest picture it produced, or none.
  virtual std::expected<std::optional<VideoFrame>, PlatformError> decode(std::span<const std::uint8_t> packet) = 0;
  // decode, then the picture's timestamp is the tag.
  std::expected<std::optional<VideoFrame>, PlatformError> decode_tagged(std::span<const std::uint8_t> packet,
                                                                        std::uint64_t tag) {
    auto r = decode(packet);
    if (r && *r) (*r)->timestamp = tag;
    return r;
  }
  virtual std::string decoder_name() const = 0;
};

// Shared and thread-safe. The capability reports are probed once, on first use.
class VideoBackend {
public:
  virtual ~VideoBackend() = default;
  virtual CodecReport encoder_capabilities() = 0;
  virtual CodecReport decoder_capabilities() = 0;
  virtual std::expected<std::unique_ptr<VideoCapture>, PlatformError> create_capture() {
    return std::unexpected(PlatformError::unsupported("video capture"));
  }
  // adapter_name only goes into the log line.
  virtual std::expected<std::unique_ptr<VideoEncoder>, PlatformError> create_encoder(const StreamParams& params,
                                                                                     std::string_view adapter_name) {
    (void)params;
    (void)adapter_name;
    return std::unexpected(PlatformError::unsupported("video encoding"));
  }
  virtual std::expected<std::unique_ptr<VideoDecoder>, PlatformError> create_decoder(const StreamParams& params) {
    (void)params;
    return std::unexpected(PlatformError::unsupported("video decoding"));
  }
  virtual std::expected<std::unique_ptr<VideoPresenter>, PlatformError> create_presenter(
      const ViewerPlacement& placement) {
    (void)placement;
    return std::unexpected(PlatformError::unsupported("video presenter"));
  }
  // Forgets the cached viewer device; objects that hold it keep working.
  virtual void release_device() {}
  virtual std::expected<std::unique_ptr<VideoEncoder>, PlatformError> create_memory_encoder(
      const StreamParams& params) {
    (void)params;
    return std::unexpected(PlatformError::unsupported("video encoding"));
  }
  virtual std::expected<std::unique_ptr<VideoDecoder>, PlatformError> create_software_decoder(
      const StreamParams& params) {
    (void)params;
    return std::unexpected(PlatformError::unsupported("video decoding"));
  }
};

}  // namespace cv::platform
