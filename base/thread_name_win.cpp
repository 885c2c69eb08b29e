#include "base/thread_name.hpp"

#include <windows.h>

#include <string>

namespace cv {

void name_this_thread(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607 on; older systems keep the thread unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set) return;
  const std::wstring wide(name.begin(), name.end());  // ASCII
  set(::GetCurrentThread(), wide.c_str());
}

}  // namespace cv
