#pragma once
// Desktop capture through DXGI desktop duplication, one thread per started capture.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/screen_source.hpp"
#include "platform/video_backend.hpp"
#include "video/cursor.hpp"

namespace cv::service {
class SecureCapture;
}

namespace cv::platform::win::video {

class DxgiCapture final : public VideoCapture {
public:
  // `secure`: the service helper's capture of the secure desktop (lock screen, elevation
  // prompts), shown while the desktop cannot be duplicated; none: the capture waits it out.
  explicit DxgiCapture(std::shared_ptr<const ScreenSource> screens,
                       std::shared_ptr<service::SecureCapture> secure = nullptr)
      : screens_(std::move(screens)), secure_(std::move(secure)) {}
  ~DxgiCapture() override { stop_capture(); }

  std::expected<void, PlatformError> start_desktop_capture(std::uint32_t screen_id, std::uint32_t fps,
                                                           Sink<CaptureEvent> events) override;
  void stop_capture() override;
  std::string capture_adapter_name() const override;
  void request_capture_reset() override { reset_->store(true); }

private:
  std::shared_ptr<const ScreenSource> screens_;
  std::shared_ptr<service::SecureCapture> secure_;
  mutable std::mutex name_mu_;
  std::string adapter_name_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> reset_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
  // Pointer serials run over the object's whole life, so a re-opened or restarted capture
  // never sends a serial the partner already holds a different shape under.
  ::cv::video::CursorTracker cursor_;
};

}  // namespace cv::platform::win::video
