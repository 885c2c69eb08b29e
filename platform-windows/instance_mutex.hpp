#pragma once
// The named kernel mutex that keeps a second agent of a kind from running. Only its existence
// counts; it is created unowned, with an access list that gives other users no right to it, so
// they can neither take nor hold it.
#include <expected>
#include <string>

#include "platform-windows/win.hpp"

namespace cv::platform::win {

struct MutexError {
  bool already_running = false;  // the mutex existed; otherwise it could not be created
  PlatformError error;
};

std::expected<Handle, MutexError> acquire_instance_mutex(const std::string& name);

}  // namespace cv::platform::win
