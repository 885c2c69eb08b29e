#include "platform-windows/win.hpp"

#include <sddl.h>

#include <fmt/format.h>

namespace cv::platform::win {

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::vector<wchar_t> to_wide_nul(std::string_view text) {
  const std::wstring w = to_wide(text);
  std::vector<wchar_t> out(w.begin(), w.end());
  out.push_back(L'\0');
  return out;
}

std::string from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string from_wide_buffer(const wchar_t* units, std::size_t max_units) {
  std::size_t n = 0;
  while (n < max_units && units[n] != 0) ++n;
  return from_wide(std::wstring_view(units, n));
}

std::int32_t hresult_from_win32(std::uint32_t error) {
  const auto e = static_cast<std::int32_t>(error);
  if (e <= 0) return e;
  return static_cast<std::int32_t>(0x80070000u | (error & 0xFFFFu));
}

std::string message_text(DWORD message_id, HMODULE module) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  const DWORD n = ::FormatMessageW(flags, module, message_id, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = from_wide(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  return text;
}

std::string system_message(std::int32_t hresult) {
  std::string text = message_text(static_cast<DWORD>(hresult));
  if (text.empty()) text = fmt::format("unknown error 0x{:08x}", static_cast<std::uint32_t>(hresult));
  return text;
}

PlatformError os_error(std::string_view call, std::uint32_t error) {
  const std::int32_t hr = hresult_from_win32(error);
  return PlatformError::os(static_cast<std::int64_t>(hr), fmt::format("{}: {}", call, system_message(hr)));
}

PlatformError last_os_error(std::string_view call) { return os_error(call, ::GetLastError()); }

bool is_elevated() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD got = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &got)) return false;
  return elevation.TokenIsElevated != 0;
}

namespace {

std::expected<std::string, PlatformError> token_user_sid(HANDLE token) {
  DWORD need = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  if (need == 0) return std::unexpected(last_os_error("GetTokenInformation"));
  std::vector<std::uint8_t> buf(need);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), need, &need)) return std::unexpected(last_os_error("GetTokenInformation"));
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return std::unexpected(last_os_error("ConvertSidToStringSidW"));
  std::string out = from_wide(text);
  ::LocalFree(text);
  return out;
}

}  // namespace

std::expected<std::string, PlatformError> own_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::unexpected(last_os_error("OpenProcessToken"));
  Handle token(raw);
  return token_user_sid(token.get());
}

std::expected<std::string, PlatformError> process_user_sid(std::uint32_t pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::unexpected(last_os_error("OpenProcess"));
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return std::unexpected(last_os_error("OpenProcessToken"));
  Handle token(raw);
  return token_user_sid(token.get());
}

std::string user_and_system_sddl(std::string_view user_sid) { return fmt::format("D:P(A;;GA;;;{})(A;;GA;;;SY)", user_sid); }

std::expected<SecurityDescriptor, PlatformError> SecurityDescriptor::from_sddl(std::string_view sddl) {
  const auto wide = to_wide_nul(sddl);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.data(), SDDL_REVISION_1, &sd, nullptr)) {
    return std::unexpected(last_os_error("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
  }
  return SecurityDescriptor(sd);
}

SecurityDescriptor::~SecurityDescriptor() {
  if (sd_) ::LocalFree(sd_);
}

}  // namespace cv::platform::win
