#include "base/detached_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace cv {
namespace {

using namespace std::chrono_literals;

// Short threads started one after another, from several threads at once, each waited for by
// its starter as a caller with a time limit does: every one runs, with what it was given, and
// lets go of it when it ends. With std::thread detached at once, under wine on a busy machine,
// the program crashed within a few hundred (a thread started on a record cleared by the exit
// of the one before).
TEST(DetachedThread, EveryThreadRunsWithWhatItHoldsAndReleasesIt) {
  constexpr int kStarters = 4, kEach = 100;
  std::atomic<int> ran{0}, missing{0}, kept{0};
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        auto held = std::make_shared<int>(s * kEach + i);
        std::weak_ptr<int> watch = held;
        std::promise<int> seen;
        auto got = seen.get_future();
        auto moved_in = std::make_unique<std::promise<int>>(std::move(seen));
        start_detached_thread([held = std::move(held), p = std::move(moved_in), &ran]() mutable {
          ++ran;
          p->set_value(*held);
        });
        if (got.wait_for(60s) != std::future_status::ready) {
          ++missing;
          continue;
        }
        if (got.get() != s * kEach + i) ++missing;
        // The thread drops the callable right after setting the value.
        for (int k = 0; k < 60'000 && !watch.expired(); ++k) std::this_thread::sleep_for(1ms);
        if (!watch.expired()) ++kept;
      }
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(missing.load(), 0) << "threads that did not run within a minute, or ran with the wrong capture";
  EXPECT_EQ(kept.load(), 0) << "threads that kept their callable after they ended";
  EXPECT_EQ(ran.load(), kStarters * kEach);
}

}  // namespace
}  // namespace cv
