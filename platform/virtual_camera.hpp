#pragma once
// The laptop's virtual camera: its registration and switch (is_supported, setup_hint,
// set_enabled), and its feed: the picture state the engine sets, the decoded pictures it
// pushes, and who uses the camera at what size and rate.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/sink.hpp"
#include "platform/video_backend.hpp"

namespace cv::platform {

// What the virtual camera shows: live pictures only while Streaming; the placeholder (with its
// waiting mark for Waiting) otherwise. The values are those the camera section carries.
enum class PictureState : std::uint32_t { Idle = 0, Waiting = 1, Streaming = 2, Unavailable = 3 };

// The use of the virtual camera by an app on this machine.
struct CameraUse {
  std::optional<std::string> app;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool in_use = false;
  bool operator==(const CameraUse&) const = default;
};

// Why switching the camera on is refused where the system has no virtual cameras.
inline constexpr char kVirtualCamerasNeedWindows11[] = "virtual cameras (needs Windows 11)";

// The German text for the user when the camera cannot work, from what the system reports: whether
// it has virtual cameras at all, the registered DLL (none when nothing is registered) and whether
// that file exists. None when the camera can work. The Windows camera and its stand-in share it.
std::optional<std::string> virtual_camera_hint(bool offered, const std::optional<std::string>& registered_dll,
                                               bool dll_exists);

class VirtualCamera {
public:
  virtual ~VirtualCamera() = default;
  // True when the system offers virtual cameras and the camera registration exists.
  virtual bool is_supported() const = 0;
  // A German text for the user when the camera cannot work, none when it can.
  virtual std::optional<std::string> setup_hint() const { return std::nullopt; }
  // Switches the registered camera on or off for the apps of this machine.
  virtual std::expected<void, PlatformError> set_enabled(bool) {
    return std::unexpected(PlatformError::unsupported("virtual cameras"));
  }
  // The feed. None of these blocks for long or fails: without the camera section pictures
  // and states are dropped and the use reads "not in use".
  virtual void set_state(PictureState) {}
  // A system-memory BGRA picture; a GPU picture is ignored.
  virtual void push_frame(const VideoFrame&) {}
  virtual CameraUse camera_use() const { return {}; }
  // The current use, if known yet, at once; then every change.
  virtual void watch_camera_use(Sink<CameraUse>) {}
};

}  // namespace cv::platform
