#pragma once
// The PC's webcams: their list, and a reader thread ("webcam") that delivers top-down BGRA
// pictures (stride width x 4) until its handle is dropped.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/sink.hpp"
#include "platform/video_backend.hpp"

namespace cv::platform {

struct CameraDevice {
  std::string id;    // what the configuration stores and open_webcam takes back
  std::string name;  // for the user
  bool operator==(const CameraDevice&) const = default;
};

// A running webcam. Dropping it asks the reader thread to end.
class WebcamHandle {
public:
  virtual ~WebcamHandle() = default;
  virtual bool is_running() const = 0;
};

struct OpenedWebcam {
  std::unique_ptr<WebcamHandle> handle;
  std::string description;  // the device, the chosen format and what was asked, for the log
};

class CameraCapture {
public:
  virtual ~CameraCapture() = default;
  // Blocking; never lists this system's own virtual camera.
  virtual std::expected<std::vector<CameraDevice>, PlatformError> list_cameras() const = 0;
  // Opens a webcam (the first one without an id) near width x height @ fps and starts its
  // reader; blocks until the reader has set it up (10 s at most). The sink gets each picture;
  // it answers false once nobody takes them, and the reader then ends.
  virtual std::expected<OpenedWebcam, PlatformError> open_webcam(const std::optional<std::string>& device,
                                                                 std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t fps, Sink<VideoFrame> pictures) = 0;
};

// One native format a webcam offers.
struct NativeVideoType {
  bool compressed = false;  // MJPEG
  std::uint32_t index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float fps = 30.0f;
};

// The format closest to what was asked: the aspect first, then big enough, fast enough,
// uncompressed, and nearest in area; the earliest wins a tie. None without types.
std::optional<NativeVideoType> choose_native_type(const std::vector<NativeVideoType>& types, std::uint32_t width,
                                                  std::uint32_t height, std::uint32_t fps);

// A webcam picture as top-down BGRA rows of width x 4 bytes. From a 2D-locked buffer (scan line 0
// and its pitch, negative for a bottom-up picture), or from a plainly locked one (bottom_up from
// the format's default stride). A buffer too small for the picture, or a pitch shorter than a
// row, gives none: the picture is dropped like an unreadable one rather than sent as black.
std::optional<std::vector<std::uint8_t>> copy_webcam_rows_2d(const std::uint8_t* scan0, std::int64_t pitch,
                                                             std::uint32_t width, std::uint32_t height);
std::optional<std::vector<std::uint8_t>> copy_webcam_rows(const std::uint8_t* data, std::size_t length,
                                                          std::uint32_t width, std::uint32_t height, bool bottom_up);

}  // namespace cv::platform
