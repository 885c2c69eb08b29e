#include "service/system_services_win.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "platform-windows/system_services.hpp"
#include "platform-windows/win.hpp"

namespace cv::service {

namespace {

std::string os_error_text(DWORD err) {
  return fmt::format("{} (os error {})", platform::win::system_message(platform::win::hresult_from_win32(err)), err);
}

}  // namespace

std::expected<std::uint32_t, std::string> run_cmd_hidden(const CmdRun& run) {
  // The system folder's cmd.exe, never one that a search of the working folder or PATH finds.
  wchar_t system_dir[MAX_PATH]{};
  const UINT n = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::unexpected(os_error_text(::GetLastError()));
  const std::wstring exe = std::wstring(system_dir, n) + L"\\cmd.exe";
  std::wstring line = L"\"" + exe + L"\" " + platform::win::to_wide(run.arguments);
  line.push_back(L'\0');
  std::vector<wchar_t> dir;
  if (run.working_dir) dir = platform::win::to_wide_nul(*run.working_dir);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        run.working_dir ? dir.data() : nullptr, &si, &pi)) {
    return std::unexpected(os_error_text(::GetLastError()));
  }
  platform::win::Handle process(pi.hProcess);
  platform::win::Handle thread(pi.hThread);
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return std::unexpected(os_error_text(::GetLastError()));
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return std::unexpected(os_error_text(::GetLastError()));
  return static_cast<std::uint32_t>(code);
}

std::shared_ptr<platform::SystemServices> make_win_system_services() {
  LocalSystem local;
  local.is_elevated = [] { return platform::win::is_elevated(); };
  local.set_network_private_local = [] { return platform::win::set_network_private_local(); };
  local.run_cmd = run_cmd_hidden;
  return std::make_shared<HelperSystemServices>(std::make_shared<platform::win::WinSystemServices>(), std::move(local));
}

}  // namespace cv::service
