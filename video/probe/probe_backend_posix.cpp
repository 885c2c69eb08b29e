#include "platform-sim/video/sim_video.hpp"
#include "video/probe/probe_backend.hpp"

namespace cv::video::probe {

std::shared_ptr<platform::VideoBackend> make_backend() {
  return std::make_shared<platform::sim::SimCodecBackend>(platform::sim::SimVideoOptions{});
}

}  // namespace cv::video::probe
