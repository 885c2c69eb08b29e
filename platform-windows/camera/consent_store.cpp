#include "platform-windows/camera/consent_store.hpp"

#include <vector>

#include "platform-windows/camera/consent_logic.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win::camera {

namespace {

// The names of the key's sub-keys; none when it cannot be opened. A name longer than the
// buffer is passed over.
std::vector<std::wstring> sub_keys(const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  std::vector<std::wstring> out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[512];
    DWORD len = 512;
    const LSTATUS s = RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (s == ERROR_NO_MORE_ITEMS) break;
    if (s == ERROR_SUCCESS) out.emplace_back(name, len);
    else if (s != ERROR_MORE_DATA) break;
  }
  RegCloseKey(key);
  return out;
}

std::optional<std::uint64_t> qword(const std::wstring& path, const wchar_t* value) {
  ULONGLONG v = 0;
  DWORD size = sizeof v;
  if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), value, RRF_RT_REG_QWORD, nullptr, &v, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::vector<ConsentEntry> entries(const std::wstring& path) {
  std::vector<ConsentEntry> out;
  for (const auto& name : sub_keys(path)) {
    const std::wstring key = path + L"\\" + name;
    out.push_back({from_wide(name), qword(key, L"LastUsedTimeStart"), qword(key, L"LastUsedTimeStop")});
  }
  return out;
}

}  // namespace

std::optional<std::string> camera_consumers() {
  const std::wstring base = kWebcamConsentKey;
  return camera_consumer(entries(base), entries(base + L"\\" + to_wide(kNonPackagedKey)));
}

}  // namespace cv::platform::win::camera
