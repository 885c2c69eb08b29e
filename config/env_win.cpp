#include "config/config.hpp"

#include <windows.h>

#include <string>

namespace cv::config {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const std::wstring wname(name.begin(), name.end());  // variable names are ASCII
    const DWORD need = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (need == 0) return std::nullopt;
    std::wstring value(need, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), need);
    if (got >= need) return std::nullopt;
    value.resize(got);
    if (value.empty()) return std::string();
    // Unpaired surrogates are not Unicode: such a value counts as unusable.
    const int bytes = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()),
                                            nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::nullopt;
    std::string out(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()), out.data(), bytes,
                          nullptr, nullptr);
    return out;
  };
}

}  // namespace cv::config
