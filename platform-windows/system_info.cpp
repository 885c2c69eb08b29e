#include "platform-windows/system_info.hpp"

#include <windows.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <fmt/format.h>

#include "platform/input_injector.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win {

bool is_call_client_image(std::string_view image) {
  return ascii_iequal(image, "teams.exe") || ascii_iequal(image, "ms-teams.exe");
}

std::uint32_t tick_difference(std::uint32_t now, std::uint32_t last_input) { return now - last_input; }

std::optional<std::chrono::milliseconds> WinSystemInfo::idle_ms() const {
  LASTINPUTINFO info{sizeof(LASTINPUTINFO), 0};
  if (!::GetLastInputInfo(&info)) return std::nullopt;
  return std::chrono::milliseconds(tick_difference(::GetTickCount(), info.dwTime));
}

std::expected<void, PlatformError> WinSystemInfo::nudge_input() {
  INPUT in[2]{};
  for (int i = 0; i < 2; ++i) {
    in[i].type = INPUT_KEYBOARD;
    in[i].ki.wVk = 0x7E;  // F15: no application reacts to it
    in[i].ki.dwExtraInfo = kCaptureMarker;
  }
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  const UINT sent = ::SendInput(2, in, sizeof(INPUT));
  if (sent < 2) {
    const auto hr = hresult_from_win32(::GetLastError());
    return std::unexpected(PlatformError::other(fmt::format("SendInput took {}/2 events: {}", sent, system_message(hr))));
  }
  return {};
}

bool WinSystemInfo::teams_running() const {
  DWORD own = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &own)) return false;
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snap.get(), &entry); more; more = ::Process32NextW(snap.get(), &entry)) {
    if (!is_call_client_image(from_wide_buffer(entry.szExeFile, MAX_PATH))) continue;
    DWORD session = 0;
    if (::ProcessIdToSessionId(entry.th32ProcessID, &session) && session == own) return true;
  }
  return false;
}

std::optional<std::string> session_user_name(std::uint32_t session) {
  const auto read = [&](WTS_INFO_CLASS cls) -> std::optional<std::string> {
    LPWSTR buf = nullptr;
    DWORD bytes = 0;
    if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, cls, &buf, &bytes) || !buf) {
      return std::nullopt;
    }
    std::string out = from_wide(buf);
    ::WTSFreeMemory(buf);
    return out;
  };
  auto user = read(WTSUserName);
  if (!user || user->empty()) return std::nullopt;
  return read(WTSDomainName).value_or("") + "\\" + *user;
}

std::optional<std::string> console_user_name() {
  const DWORD session = ::WTSGetActiveConsoleSessionId();
  if (session == 0 || session == 0xFFFFFFFFu) return std::nullopt;
  return session_user_name(session);
}

}  // namespace cv::platform::win
