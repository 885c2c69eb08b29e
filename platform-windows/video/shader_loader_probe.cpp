// Compiles the viewer's vertex shader as the viewer does and says which shader compiler did it:
// the full path of the loaded d3dcompiler_47.dll (or "none") on the first line, the compile's
// outcome on the second. For shader_loader_wine_test.sh.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform-windows/video/shaders.hpp"
#include "platform-windows/win.hpp"

int main() {
  const auto code = cv::platform::win::video::compile_viewer_shaders("vs_main", "vs_5_0");
  std::string loaded = "none";
  if (HMODULE m = ::GetModuleHandleW(L"d3dcompiler_47.dll")) {
    wchar_t path[MAX_PATH] = {};
    if (::GetModuleFileNameW(m, path, MAX_PATH)) loaded = cv::platform::win::from_wide(path);
  }
  std::printf("loaded %s\n", loaded.c_str());
  std::printf("compiled %s\n", code ? "ok" : code.error().display().c_str());
  return 0;
}
