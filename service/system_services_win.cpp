#include "service/system_services_win.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "platform-windows/system_services.hpp"
#include "platform-windows/win.hpp"

namespace cv::service {

std::shared_ptr<platform::SystemServices> make_win_system_services() {
  LocalSystem local;
  local.is_elevated = [] { return platform::win::is_elevated(); };
  local.set_network_private_local = [] { return platform::win::set_network_private_local(); };
  return std::make_shared<HelperSystemServices>(std::make_shared<platform::win::WinSystemServices>(), std::move(local));
}

}  // namespace cv::service
