// The paths of a shell drop as the drop target hands them to the page.
#include "app/shell/win/file_drop.hpp"

#include <shlobj.h>

#include <cstring>

#include <gtest/gtest.h>

namespace cv::app::win {
namespace {

// A CF_HDROP block as Explorer makes it: the header, then the wide paths, each ended by a 0,
// and one more 0 at the end (an empty list is two 0s).
HGLOBAL make_drop(const std::vector<std::wstring>& paths) {
  std::size_t chars = paths.empty() ? 2 : 1;
  for (const auto& p : paths) chars += p.size() + 1;
  HGLOBAL g = ::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(DROPFILES) + chars * sizeof(wchar_t));
  auto* d = static_cast<DROPFILES*>(::GlobalLock(g));
  d->pFiles = sizeof(DROPFILES);
  d->fWide = TRUE;
  auto* at = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(d) + sizeof(DROPFILES));
  for (const auto& p : paths) {
    std::memcpy(at, p.c_str(), (p.size() + 1) * sizeof(wchar_t));
    at += p.size() + 1;
  }
  ::GlobalUnlock(g);
  return g;
}

TEST(WinFileDrop, ADropGivesItsPathsInUtf8InTheirOrder) {
  const struct {
    std::vector<std::wstring> in;
    std::vector<std::string> out;
  } cases[] = {
      {{L"C:\\Users\\J\u00fcrgen\\Bericht.txt", L"D:\\Fotos"}, {"C:\\Users\\J\u00fcrgen\\Bericht.txt", "D:\\Fotos"}},
      {{L"\\\\server\\share\\\u65e5\u672c.bin"}, {"\\\\server\\share\\\u65e5\u672c.bin"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    HGLOBAL g = make_drop(c.in);
    auto* drop = static_cast<HDROP>(::GlobalLock(g));
    EXPECT_EQ(paths_of_drop(drop), c.out);
    ::GlobalUnlock(g);
    ::GlobalFree(g);
  }
}

}  // namespace
}  // namespace cv::app::win
