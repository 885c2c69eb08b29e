#include "platform-windows/camera/media_foundation.hpp"

#include <optional>
#include <string>

namespace cv::platform::win::mf {

namespace {

// Only from the system folder: a DLL of that name beside the program or in the working folder
// is nothing of Windows'.
HMODULE system_library(const wchar_t* name) { return ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

template <class F>
bool look_up(HMODULE lib, const char* name, F& fn) {
  fn = lib ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(lib, name))) : nullptr;
  return fn != nullptr;
}

std::optional<Calls> load() {
  // Kept loaded for the life of the process: reader threads may still run when a caller is done.
  HMODULE plat = system_library(L"mfplat.dll");
  HMODULE core = system_library(L"mf.dll");
  HMODULE readwrite = system_library(L"mfreadwrite.dll");
  Calls c;
  const bool all = look_up(plat, "MFStartup", c.startup) && look_up(plat, "MFCreateAttributes", c.create_attributes) &&
                   look_up(plat, "MFCreateMediaType", c.create_media_type) &&
                   look_up(core, "MFEnumDeviceSources", c.enum_device_sources) &&
                   look_up(readwrite, "MFCreateSourceReaderFromMediaSource", c.create_source_reader);
  if (!all) return std::nullopt;
  return c;
}

}  // namespace

std::expected<const Calls*, PlatformError> calls() {
  static const std::optional<Calls> loaded = load();
  if (!loaded) return std::unexpected(PlatformError::other(std::string(kMissing)));
  return &*loaded;
}

bool platform_present() {
  static const bool present = system_library(L"mfplat.dll") != nullptr;
  return present;
}

}  // namespace cv::platform::win::mf
