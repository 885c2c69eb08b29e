#include <gtest/gtest.h>

#include "base/temp_dir_for_test.hpp"
#include "engine/metrics.hpp"
#include "engine/test_support.hpp"
#include "platform-sim/sim_facilities.hpp"

#include <fstream>

namespace cv::engine {
namespace {

using namespace std::chrono_literals;

TEST(ProcessUsage, PercentOfOneProcessorAndMebibytes) {
  const SteadyTime t0{std::chrono::seconds(10)};
  CpuSample s{1'000'000, t0};
  auto [cpu, rss] = process_usage(s, t0 + 2s, 1'000'000 + 5'000'000, 3ull << 20);
  EXPECT_FLOAT_EQ(cpu, 25.0f);
  EXPECT_FLOAT_EQ(rss, 3.0f);
  EXPECT_EQ(s.cpu_100ns, 6'000'000u);
  EXPECT_EQ(s.at, t0 + 2s);
  // The same instant divides by a millisecond, not by zero.
  auto [cpu2, rss2] = process_usage(s, t0 + 2s, 6'000'000 + 10'000, std::nullopt);
  EXPECT_FLOAT_EQ(cpu2, 100.0f);
  EXPECT_FLOAT_EQ(rss2, 0.0f);
  // A counter that went backwards counts as no time used.
  auto [cpu3, _] = process_usage(s, t0 + 3s, 0, std::nullopt);
  EXPECT_FLOAT_EQ(cpu3, 0.0f);
}

TEST(ProcessUsage, ThisProcessHasCountersInTheNativeBuild) {
  EXPECT_TRUE(process_cpu_time_100ns().has_value());
  auto rss = process_working_set_bytes();
  ASSERT_TRUE(rss.has_value());
  EXPECT_GT(*rss, 0u);
}

}  // namespace
}  // namespace cv::engine
