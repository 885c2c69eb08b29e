#pragma once
// The file facility on the Linux host: symbolic links stand for both symbolic links and
// junctions, `open` keeps no lock (others may read, write and delete as on Windows with full
// sharing), exclusive creation is O_EXCL and the last-write time is the modification time.
#include <memory>

#include "platform/file_access.hpp"

namespace cv::platform::sim {

// Native build only: the Windows build has its own facility in platform-windows.
std::shared_ptr<FileAccess> make_host_file_access();

}  // namespace cv::platform::sim
