#pragma once
// One captured local input as the engine's LocalInput event carries it.
#include "platform/input_capture.hpp"

namespace cv::input {

struct CapturedInput {
  platform::LocalInput input;
};

}  // namespace cv::input
