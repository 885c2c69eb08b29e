#pragma once
// The video back end video-probe drives: the build's own.
#include <memory>

#include "platform/video_backend.hpp"

namespace cv::video::probe {

std::shared_ptr<platform::VideoBackend> make_backend();

}  // namespace cv::video::probe
