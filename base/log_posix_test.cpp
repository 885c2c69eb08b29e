// Releasing the log guard with a limit does not wait for a writer that cannot finish: here the
// day's log file is a named pipe whose reader reads nothing, so the writer blocks once the pipe
// is full.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/temp_dir_for_test.hpp"

namespace {

using namespace std::chrono;

TEST(LoggingRelease, AStuckWriterHoldsTheReleaseAtMostItsLimit) {
  std::signal(SIGPIPE, SIG_IGN);
  cv::test::TempDir dir;
  cv::ManualClock clock(sys_days{2026y / 12 / 14} + hours(8));
  const auto fifo = dir.path() / cv::log::log_file_name("service", clock.wall());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  cv::log::LogSetup s;
  s.folder = dir.path();
  s.stem = "service";
  s.level_text = "info";
  s.clock = &clock;
  s.to_stderr = false;
  s.env_filter = std::string();
  s.release_limit = milliseconds(1000);
  auto g = cv::log::init_logging(s);
  ASSERT_TRUE(g && g->active()) << (g ? "" : g.error().display());
  // Far more than the pipe holds: the writer blocks in its write.
  const std::string filler(1000, 'x');
  for (int i = 0; i < 2000; ++i) CV_LOG_INFO("corvane_service", filler, "i", i);
  std::this_thread::sleep_for(milliseconds(200));

  const auto start = steady_clock::now();
  auto released = std::async(std::launch::async, [&] { g->release(); });
  ASSERT_EQ(released.wait_for(seconds(5)), std::future_status::ready) << "the release waited for the writer";
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, cv::log::kStopHandOver + milliseconds(1000) + milliseconds(500));
  // The writer gives up once nobody reads any more.
  ::close(reader);
}

}  // namespace
