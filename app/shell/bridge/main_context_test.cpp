#include "app/shell/glib_main_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace cv::app {
namespace {

// Iterates the default context on this thread until `done` or about five seconds have passed.
template <class Done>
bool iterate_until(Done done) {
  for (int i = 0; i < 500 && !done(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!done()) g_usleep(10'000);
  }
  return done();
}

// Before the loop runs, nobody owns the default context: work handed over from another thread
// must still wait for the loop's thread, not run on the thread that handed it over.
TEST(MainContext, WorkFromAnotherThreadRunsOnTheLoopsThreadEvenWhileNobodyOwnsTheContext) {
  const auto loop_thread = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread other([&] { on_main_context([&] { ran_on = std::this_thread::get_id(); ran = true; }); });
  other.join();
  EXPECT_FALSE(ran.load()) << "ran on the calling thread";
  ASSERT_TRUE(iterate_until([&] { return ran.load(); }));
  EXPECT_EQ(ran_on, loop_thread);
}

TEST(MainContext, WorkFromTheLoopsOwnThreadRunsAtOnce) {
  GMainContext* ctx = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(ctx));
  bool ran = false;
  on_main_context([&] { ran = true; });
  EXPECT_TRUE(ran);
  g_main_context_release(ctx);
}

TEST(MainContext, WorkFromAnotherThreadKeepsItsOrder) {
  std::vector<int> order;
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) on_main_context([&order, i] { order.push_back(i); });
  });
  other.join();
  ASSERT_TRUE(iterate_until([&] { return order.size() == 20; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace cv::app
