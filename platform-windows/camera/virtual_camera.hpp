#pragma once
// The laptop's virtual camera on Windows: the switch and state of the registered "Corvane Kamera"
// and the feed over the camera section that corvane_vcam.dll reads.
#include <memory>

#include "platform/virtual_camera.hpp"

namespace cv::camera {
class VirtualCameraFeed;
}

namespace cv::platform::win {

class WinVirtualCamera final : public VirtualCamera {
public:
  WinVirtualCamera();
  ~WinVirtualCamera() override;

  bool is_supported() const override;
  std::optional<std::string> setup_hint() const override;
  std::expected<void, PlatformError> set_enabled(bool on) override;
  void set_state(PictureState s) override;
  void push_frame(const VideoFrame& f) override;
  CameraUse camera_use() const override;
  void watch_camera_use(Sink<CameraUse> sink) override;

private:
  std::shared_ptr<::cv::camera::VirtualCameraFeed> feed_;
};

}  // namespace cv::platform::win
