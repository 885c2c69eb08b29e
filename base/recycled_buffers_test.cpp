#include "base/recycled_buffers.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace cv {
namespace {

using Pool = RecycledBuffers<int, 2>;

TEST(RecycledBuffers, AHeldBufferIsNeverHandedOutAgainAndALetGoOneIsReused) {
  auto pool = std::make_shared<Pool>();
  auto a = pool->take(8);
  auto b = pool->take(8);
  ASSERT_NE(a.get(), b.get());
  (*a)[0] = 7;
  auto* where = a.get();
  auto copy = a;  // a second holder: the buffer comes back only when both let go
  a.reset();
  auto c = pool->take(8);
  EXPECT_NE(c.get(), where);
  EXPECT_NE(c.get(), b.get());
  copy.reset();
  auto d = pool->take(4);
  EXPECT_EQ(d.get(), where);
  EXPECT_EQ((*d)[0], 7);  // contents are kept, and a larger buffer is not cut down
  EXPECT_EQ(d->size(), 8u);
  EXPECT_EQ(pool->take(16)->size(), 16u);
}

TEST(RecycledBuffers, KeepsAtMostItsSpareCount) {
  auto pool = std::make_shared<Pool>();
  {
    std::vector<std::shared_ptr<Pool::Buffer>> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool->take(1));
  }
  EXPECT_EQ(pool->spare(), 2u);
}

TEST(RecycledBuffers, ABufferOutlivingItsPoolsOwnerComesBackSafely) {
  auto pool = std::make_shared<Pool>();
  auto a = pool->take(1);
  std::weak_ptr<Pool> seen = pool;
  pool.reset();
  EXPECT_FALSE(seen.expired());  // the buffer keeps its pool
  a.reset();
  EXPECT_TRUE(seen.expired());
}

TEST(RecycledBuffers, BuffersLetGoOnOtherThreadsAreNeverSharedBetweenHolders) {
  auto pool = std::make_shared<RecycledBuffers<int, 4>>();
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> ts;
  std::atomic<int> clashes{0};
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto b = pool->take(1);
        (*b)[0] = t;
        std::this_thread::yield();
        if ((*b)[0] != t) ++clashes;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_LE(pool->spare(), 4u);
}

}  // namespace
}  // namespace cv
