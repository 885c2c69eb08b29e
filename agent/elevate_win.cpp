#include "agent/elevate_win.hpp"

#include "platform-windows/win.hpp"

namespace cv::agent {

std::expected<std::uint32_t, platform::PlatformError> start_elevated_through(const ShellExecuteCall& shell,
                                                                             const std::wstring& exe,
                                                                             const std::string& params) {
  const std::wstring wparams = platform::win::to_wide(params);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = exe.c_str();
  info.lpParameters = wparams.c_str();
  info.lpDirectory = nullptr;
  info.nShow = SW_HIDE;
  if (!shell(&info)) return std::unexpected(platform::win::last_os_error("ShellExecuteExW"));
  std::uint32_t pid = 0;
  if (info.hProcess) {
    pid = static_cast<std::uint32_t>(::GetProcessId(info.hProcess));
    ::CloseHandle(info.hProcess);
  }
  return pid;
}

}  // namespace cv::agent
