#pragma once
// Records the largest single heap allocation while a probe is active. Include in exactly one
// source file of a test program: it replaces the global operator new and delete.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace cv::proto::testing {
inline std::atomic<bool> g_alloc_track{false};
inline std::atomic<std::size_t> g_alloc_largest{0};

struct AllocProbe {
  AllocProbe() {
    g_alloc_largest = 0;
    g_alloc_track = true;
  }
  ~AllocProbe() { g_alloc_track = false; }
  std::size_t largest() const { return g_alloc_largest.load(); }
};
}  // namespace cv::proto::testing

void* operator new(std::size_t n) {
  using namespace cv::proto::testing;
  if (g_alloc_track.load(std::memory_order_relaxed)) {
    std::size_t cur = g_alloc_largest.load();
    while (n > cur && !g_alloc_largest.compare_exchange_weak(cur, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
