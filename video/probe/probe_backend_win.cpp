#include "platform-windows/screen_source.hpp"
#include "platform-windows/video/backend.hpp"
#include "video/probe/probe_backend.hpp"

namespace cv::video::probe {

std::shared_ptr<platform::VideoBackend> make_backend() {
  return std::make_shared<platform::win::video::WinVideoBackend>(std::make_shared<platform::win::WinScreenSource>());
}

}  // namespace cv::video::probe
