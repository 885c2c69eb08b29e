#include "files/host_files_for_test.hpp"
#include "platform-sim/file_access_sim.hpp"

namespace cv::files {
std::shared_ptr<platform::FileAccess> host_file_access() { return platform::sim::make_host_file_access(); }
}  // namespace cv::files
