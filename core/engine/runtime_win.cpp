#include <windows.h>

#include <string>

#include "core/engine/runtime_thread_name.hpp"

namespace cv::engine {

// SetThreadDescription exists from Windows 10 1607 on; older systems go without thread names.
void name_this_thread(const char* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  if (!set) return;
  const std::string narrow(name);
  const std::wstring wide(narrow.begin(), narrow.end());  // ASCII
  set(::GetCurrentThread(), wide.c_str());
}

}  // namespace cv::engine
