#include "base/serial_jobs.hpp"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <atomic>
#include <vector>

namespace cv {
namespace {

// On a pool of four threads the jobs still run one at a time and in the order given.
TEST(SerialJobs, RunOneAtATimeInTheirOrder) {
  asio::thread_pool pool(4);
  auto jobs = std::make_shared<SerialJobs>(pool.get_executor());
  std::vector<int> order;  // written only by the jobs: the sanitizer sees any overlap
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 200; ++i) {
    jobs->post([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  pool.join();
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

// What holds the queue may go after the pool (a loop destroys its frames last): destroying it
// then touches nothing of the pool's.
TEST(SerialJobs, OutlivesItsPool) {
  std::shared_ptr<SerialJobs> jobs;
  bool ran = false;
  {
    asio::thread_pool pool(1);
    jobs = std::make_shared<SerialJobs>(pool.get_executor());
    jobs->post([&] { ran = true; });
    pool.join();
  }
  EXPECT_TRUE(ran);
  jobs.reset();
}

}  // namespace
}  // namespace cv
