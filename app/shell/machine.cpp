#include "app/shell/machine.hpp"

#include "config/paths.hpp"

namespace cv::app {

std::filesystem::path agent_updates_dir() { return config::updates_dir_path(config::resolve_agent_paths()); }

}  // namespace cv::app
