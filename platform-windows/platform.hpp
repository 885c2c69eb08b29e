#pragma once
// The Windows facilities, assembled into the bundle the engine owns. Building opens no pipe,
// starts no thread and opens no device: each facility starts idle.
#include "platform/platform.hpp"

namespace cv::platform::win {

Platform build_win_platform();

}  // namespace cv::platform::win
