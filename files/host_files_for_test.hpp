#pragma once
// Tests only: the file facility of the machine the tests run on.
#include <memory>

#include "platform/file_access.hpp"

namespace cv::files {
std::shared_ptr<platform::FileAccess> host_file_access();
}
