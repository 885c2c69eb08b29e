#pragma once
// Simulated webcams for the PC: each has a mode list (chosen through the same choose_native_type
// as the real reader) and a "webcam" thread that sends a moving BGRA pattern carrying its frame
// number and capture time in pixel blocks, with switchable faults.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/camera_capture.hpp"

namespace cv::platform::sim {

struct SimWebcamFault {
  enum class Kind { None, NoPictures, StopAfter, NotFound, AccessDenied, SlowOpen };
  Kind kind = Kind::None;
  std::uint32_t count = 0;  // StopAfter: pictures before the stream ends
  std::chrono::milliseconds delay{0};  // SlowOpen
};

struct SimWebcam {
  CameraDevice device;
  std::vector<NativeVideoType> modes;
};

// The pattern's code: a 32 x 18 grid of blocks over the picture; block row 0 holds the frame
// number, row 1 the low 32 bits of the capture time in milliseconds (tick_ms), most significant
// bit first, white for 1 and black for 0; below them a bar moves one block a frame.
inline constexpr std::uint32_t kPatternColumns = 32;
inline constexpr std::uint32_t kPatternRows = 18;
void draw_webcam_pattern(std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h, std::uint32_t frame,
                         std::uint32_t time_ms);
// Reads the two numbers back from a luma plane of any size (for tests and benches).
struct PatternCode {
  std::uint32_t frame = 0;
  std::uint32_t time_ms = 0;
};
PatternCode read_webcam_pattern(const std::uint8_t* luma, std::uint32_t w, std::uint32_t h, std::uint64_t stride);

class SimCameraCapture final : public CameraCapture {
public:
  explicit SimCameraCapture(std::vector<SimWebcam> cams);
  // One webcam, "Simulierte Webcam", with 1280x720, 640x360 and an MJPEG 1920x1080, all at 30.
  static std::vector<SimWebcam> default_webcams();

  void set_fault(SimWebcamFault f);
  // Openings so far (a test sees when the PC reads its webcam).
  std::uint32_t open_count() const { return opens_.load(); }
  std::uint32_t running() const;

  std::expected<std::vector<CameraDevice>, PlatformError> list_cameras() const override;
  std::expected<OpenedWebcam, PlatformError> open_webcam(const std::optional<std::string>& device,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t fps, Sink<VideoFrame> pictures) override;

private:
  std::vector<SimWebcam> cams_;
  mutable std::mutex mu_;
  SimWebcamFault fault_;
  std::atomic<std::uint32_t> opens_{0};
  std::shared_ptr<std::atomic<std::uint32_t>> running_ = std::make_shared<std::atomic<std::uint32_t>>(0);
};

}  // namespace cv::platform::sim
