#include "platform-windows/platform.hpp"

#include <windows.h>

#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform-windows/camera/virtual_camera.hpp"
#include "platform-windows/camera/webcam_capture.hpp"
#include "platform-windows/file_access.hpp"
#include "platform-windows/clipboard/clipboard_backend.hpp"
#include "platform-windows/input_capture.hpp"
#include "platform-windows/input_injector.hpp"
#include "platform-windows/screen_source.hpp"
#include "platform-windows/secret_store.hpp"
#include "platform-windows/system_info.hpp"
#include "platform-windows/system_services.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win {

void ensure_dpi_awareness() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Every coordinate of the input and screen facilities is in physical pixels because of this.
    if (!::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
      CV_LOG_DEBUG("corvane_platform_windows::input",
                   fmt::format("SetProcessDpiAwarenessContext: {} (probably already set)", system_message(hresult_from_win32(::GetLastError()))));
    }
  });
}

Platform build_win_platform() {
  ensure_dpi_awareness();
  Platform p;
  p.os_name = "Windows";
  p.input_capture = std::make_shared<WinInputCapture>();
  p.clipboard = make_clipboard_backend();
  p.input_injector = std::make_shared<WinInputInjector>();
  p.screens = std::make_shared<WinScreenSource>();
  p.secrets = std::make_shared<DpapiSecretStore>(false);
  p.system_services = std::make_shared<WinSystemServices>();
  p.files = std::make_shared<WinFileAccess>();
  p.system_info = std::make_shared<WinSystemInfo>();
  p.virtual_camera = std::make_shared<WinVirtualCamera>();
  p.camera_capture = std::make_shared<camera::WinCameraCapture>();
  return p;
}

}  // namespace cv::platform::win
