#include "files/host_files_for_test.hpp"
#include "platform-windows/file_access.hpp"

namespace cv::files {
std::shared_ptr<platform::FileAccess> host_file_access() { return std::make_shared<platform::win::WinFileAccess>(); }
}  // namespace cv::files
