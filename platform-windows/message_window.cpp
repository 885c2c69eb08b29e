#include "platform-windows/message_window.hpp"

#include "platform-windows/win.hpp"

namespace cv::platform::win {

std::expected<HWND, PlatformError> create_message_window(std::string_view class_name, WNDPROC proc, void* param,
                                                         bool message_only) {
  const HINSTANCE module = ::GetModuleHandleW(nullptr);
  if (!module) return std::unexpected(last_os_error("GetModuleHandleW"));
  const auto name = to_wide_nul(class_name);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = module;
  wc.lpszClassName = name.data();
  if (!::RegisterClassExW(&wc)) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_CLASS_ALREADY_EXISTS) return std::unexpected(os_error("RegisterClassExW", err));
  }
  const HWND hwnd = ::CreateWindowExW(0, name.data(), name.data(), message_only ? 0 : WS_POPUP, 0, 0, 0, 0,
                                      message_only ? HWND_MESSAGE : nullptr, nullptr, module, param);
  if (!hwnd) return std::unexpected(last_os_error("CreateWindowExW"));
  return hwnd;
}

void run_message_loop() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace cv::platform::win
