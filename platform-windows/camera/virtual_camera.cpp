#include "platform-windows/camera/virtual_camera.hpp"

#include "camera/feed.hpp"
#include "camera/section.hpp"
#include "platform-windows/camera/consent_store.hpp"
#include "platform-windows/camera/registration.hpp"

namespace cv::platform::win {

WinVirtualCamera::WinVirtualCamera() {
  ::cv::camera::VirtualCameraFeed::Options o;
  // An agent that is not elevated may not create the global section; the feed then keeps
  // trying to open the one the service makes for this user.
  o.open = [] { return ::cv::camera::CameraSection::open_or_create(::cv::camera::default_section_name()); };
  // Windows records which app opened a camera; the feed asks only while the camera is in use.
  o.app_name = [] { return camera::camera_consumers(); };
  feed_ = ::cv::camera::VirtualCameraFeed::create(std::move(o));
}

WinVirtualCamera::~WinVirtualCamera() = default;

bool WinVirtualCamera::is_supported() const { return camera::virtual_camera_supported(); }
std::optional<std::string> WinVirtualCamera::setup_hint() const { return camera::virtual_camera_setup_hint(); }
std::expected<void, PlatformError> WinVirtualCamera::set_enabled(bool on) {
  return camera::set_virtual_camera_enabled(on);
}
void WinVirtualCamera::set_state(PictureState s) { feed_->set_state(s); }
void WinVirtualCamera::push_frame(const VideoFrame& f) { feed_->push_frame(f); }
CameraUse WinVirtualCamera::camera_use() const { return feed_->camera_use(); }
void WinVirtualCamera::watch_camera_use(Sink<CameraUse> sink) { feed_->watch_camera_use(std::move(sink)); }

}  // namespace cv::platform::win
