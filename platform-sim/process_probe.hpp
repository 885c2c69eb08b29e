#pragma once
// What this machine says about a process id, for the focus marker's owner check.
#include <cstdint>

#include "display/owner_check.hpp"

namespace cv::platform::sim {

display::ProcessFacts probe_process(std::uint32_t pid);
std::uint32_t current_process_id();

}  // namespace cv::platform::sim
