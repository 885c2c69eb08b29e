#pragma once
// A text buffer over fixed storage for the crash handlers: it never allocates, so it can be
// used where the heap may be broken.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cv::log::detail {

struct CrashBuf {
  char* p;
  std::size_t cap;
  std::size_t len = 0;
  void put(std::string_view s) {
    for (char c : s)
      if (len + 1 < cap) p[len++] = c;
    p[len] = '\0';
  }
  void num(std::uint64_t v, unsigned base = 10) {
    char tmp[24];
    std::size_t i = sizeof tmp;
    do {
      tmp[--i] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v);
    put(std::string_view(tmp + i, sizeof tmp - i));
  }
};

}  // namespace cv::log::detail
