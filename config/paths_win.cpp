#include "config/paths.hpp"

#include <windows.h>
#include <shlobj.h>
#include <knownfolders.h>

namespace cv::config {
namespace fs = std::filesystem;

namespace {
std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
  std::optional<fs::path> out;
  if (SUCCEEDED(hr) && raw != nullptr) out = fs::path(raw);
  ::CoTaskMemFree(raw);
  return out;
}

fs::path temp_folder() {
  // GetTempPath2W where the system has it (it gives SYSTEM its own folder), else GetTempPathW.
  using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = 0;
  if (HMODULE k32 = ::GetModuleHandleW(L"kernel32.dll")) {
    if (auto fn = reinterpret_cast<GetTempPath2Fn>(reinterpret_cast<void*>(::GetProcAddress(k32, "GetTempPath2W"))))
      n = fn(MAX_PATH + 1, buf);
  }
  if (n == 0) n = ::GetTempPathW(MAX_PATH + 1, buf);
  return fs::path(std::wstring(buf, n));
}
}  // namespace

AgentPaths default_agent_paths(const EnvLookup&) {
  auto local = known_folder(FOLDERID_LocalAppData);
  auto roaming = known_folder(FOLDERID_RoamingAppData);
  if (!local || !roaming) {
    fs::path both = temp_folder() / "velmora" / "Corvane";
    return {both, both};
  }
  return {*roaming / "velmora" / "Corvane", *local / "velmora" / "Corvane"};
}

}  // namespace cv::config
