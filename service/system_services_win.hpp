#pragma once
// Windows only: the agent's system services put together from the machine's network facts
// (Network List Manager, IP helper) and its elevation test, with the service pipe for everything
// the agent may not do itself.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/system_services.hpp"
#include "service/helper_client.hpp"

namespace cv::service {

// The object behind the bundle's `system_services`: connects to the service pipe on first use.
std::shared_ptr<platform::SystemServices> make_win_system_services();

}  // namespace cv::service
