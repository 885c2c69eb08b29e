#pragma once
// The simulated laptop's virtual camera: the real feed over the POSIX camera section, with the
// registration kept in a JSON file ({"dll": path, "enabled": bool}) in place of the registry.
#include <filesystem>
#include <memory>
#include <string>

#include "camera/feed.hpp"
#include "platform/virtual_camera.hpp"

namespace cv::platform::sim {

class SimFeedVirtualCamera final : public VirtualCamera {
public:
  // `offered`: the simulated system has virtual cameras at all. `app`: the program that the
  // simulated system's privacy records name as using a webcam (none: they name none).
  SimFeedVirtualCamera(bool offered, std::filesystem::path registration, std::string section_name,
                       std::optional<std::string> app = std::nullopt);

  bool is_supported() const override;
  std::optional<std::string> setup_hint() const override;
  std::expected<void, PlatformError> set_enabled(bool on) override;
  void set_state(PictureState s) override { feed_->set_state(s); }
  void push_frame(const VideoFrame& f) override { feed_->push_frame(f); }
  CameraUse camera_use() const override { return feed_->camera_use(); }
  void watch_camera_use(Sink<CameraUse> sink) override { feed_->watch_camera_use(std::move(sink)); }

  // Writes the registration file as the elevated set-up would.
  static bool write_registration(const std::filesystem::path& file, const std::filesystem::path& dll, bool enabled);

private:
  std::optional<std::filesystem::path> registered_dll() const;

  bool offered_;
  std::filesystem::path registration_;
  std::shared_ptr<camera::VirtualCameraFeed> feed_;
};

// The section name of this machine: CORVANE_CAMERA_SECTION when set (tests run several
// machines side by side), else the system's.
std::string sim_camera_section_name();

// The program the simulated machine's privacy records name as using a webcam while an app reads
// the virtual camera: CORVANE_SIM_CAMERA_APP when set and not empty, else none.
inline constexpr const char* kSimCameraAppVariable = "CORVANE_SIM_CAMERA_APP";
std::optional<std::string> sim_camera_app_name();

}  // namespace cv::platform::sim
