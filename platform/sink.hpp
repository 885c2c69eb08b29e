#pragma once
// How a facility thread hands its notifications to whoever watches it: it calls the sink with
// each item, in order. A sink answers false once its receiver is gone; the facility then stops
// sending (it may stop watching altogether).
#include <functional>

namespace cv::platform {

template <class T>
using Sink = std::function<bool(T)>;

}  // namespace cv::platform
