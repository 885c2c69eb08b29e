#pragma once
// For tests of the Windows facilities: what wine does not do is checked on real Windows only.
#include <windows.h>

#include <gtest/gtest.h>

namespace cv::platform::win {

inline bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Skips a test that needs what wine lacks, saying what.
#define CV_NEEDS_WINDOWS(what)                                                        \
  do {                                                                                \
    if (::cv::platform::win::running_under_wine()) GTEST_SKIP() << "needs Windows: " << what; \
  } while (0)

}  // namespace cv::platform::win
