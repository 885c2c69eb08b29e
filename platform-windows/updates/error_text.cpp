#include "platform-windows/updates/error_text.hpp"

#include <fmt/format.h>

#include "platform-windows/win.hpp"

namespace cv::platform::win {

std::string described_error(DWORD message_id, std::int32_t hresult, HMODULE module) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  const DWORD n = ::FormatMessageW(flags, module, message_id, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = from_wide(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  const std::string code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hresult));
  return text.empty() ? code : fmt::format("{} ({})", text, code);
}

}  // namespace cv::platform::win
