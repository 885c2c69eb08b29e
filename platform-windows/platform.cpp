#include "platform-windows/platform.hpp"

#include "platform-windows/secret_store.hpp"
#include "platform-windows/system_info.hpp"
#include "platform-windows/system_services.hpp"

namespace cv::platform::win {

Platform build_win_platform() {
  Platform p;
  p.os_name = "Windows";
  p.secrets = std::make_shared<DpapiSecretStore>(false);
  p.system_services = std::make_shared<WinSystemServices>();
  p.system_info = std::make_shared<WinSystemInfo>();
  return p;
}

}  // namespace cv::platform::win
