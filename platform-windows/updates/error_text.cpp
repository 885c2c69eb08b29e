#include "platform-windows/updates/error_text.hpp"

#include <fmt/format.h>

#include "platform-windows/win.hpp"

namespace cv::platform::win {

std::string described_error(DWORD message_id, std::int32_t hresult, HMODULE module) {
  const std::string text = message_text(message_id, module);
  const std::string code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hresult));
  return text.empty() ? code : fmt::format("{} ({})", text, code);
}

}  // namespace cv::platform::win
