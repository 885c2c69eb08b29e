// The app's day files: names by UTC date, pruning to seven, console when no file can be had.
#include "app/shell/app_log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/env_for_test.hpp"
#include "base/temp_dir_for_test.hpp"

namespace cv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(AppLog, FileNameIsTheUtcDate) {
  const sys_days d = year{2026} / December / 14;
  EXPECT_EQ(app_log_file_name(d), "ui.2026-12-14.log");
  EXPECT_EQ(app_log_file_name(d + 23h + 59min + 59s), "ui.2026-12-14.log");
  EXPECT_EQ(app_log_file_name(d + 24h), "ui.2026-12-15.log");
}

void make(const fs::path& p, fs::file_time_type t) {
  std::ofstream(p) << "x\n";
  fs::last_write_time(p, t);
}

TEST(AppLog, PruneKeepsSixOfTheLogFilesAndLeavesOthersAlone) {
  cv::test::TempDir tmp;
  const auto base = fs::file_time_type::clock::now() - hours(24 * 30);
  for (int day = 1; day <= 8; ++day) make(tmp.path() / fmt::format("ui.2026-12-0{}.log", day), base + hours(24 * day));
  make(tmp.path() / "notes.txt", base);
  make(tmp.path() / "ui-notes.log", base + hours(12));  // counts, and is the oldest
  fs::create_directory(tmp.path() / "ui.dir.log");
  prune_app_logs(tmp.path());
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "ui.2026-12-03.log", "ui.2026-12-04.log", "ui.2026-12-05.log",
                                            "ui.2026-12-06.log", "ui.2026-12-07.log", "ui.2026-12-08.log", "ui.dir.log"}));
}

TEST(AppLog, StartUpPrunesThenOpensTodaysFileAndWritesTheLineFormat) {
  cv::test::TempDir tmp;
  const auto base = fs::file_time_type::clock::now() - hours(24 * 30);
  for (int day = 1; day <= 8; ++day) make(tmp.path() / fmt::format("ui.2026-11-0{}.log", day), base + hours(24 * day));
  cv::test::set_env("SPDLOG_LEVEL", "corvane_app=debug,=nonsense==");  // does not parse: info
  {
    auto guard = init_app_logging(tmp.path());
    ASSERT_TRUE(guard);
    applog::info(kIpcTarget, "connected to agent pipe");
    applog::debug(kIpcTarget, "unknown push type 5");
    applog::warn(kIpcTarget, "agent task failed", "code", 3);
  }
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(tmp.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 7u);
  std::ifstream f(tmp.path() / app_log_file_name(system_clock::now()));
  std::string a, b, c;
  std::getline(f, a);
  std::getline(f, b);
  EXPECT_FALSE(std::getline(f, c));
  EXPECT_TRUE(a.ends_with("Z  INFO corvane_app::ipc_client: connected to agent pipe")) << a;
  EXPECT_TRUE(b.ends_with(" WARN corvane_app::ipc_client: agent task failed code=3")) << b;
  EXPECT_EQ(a.size(), std::string("2026-12-14T19:10:00.123456Z  INFO corvane_app::ipc_client: connected to agent pipe").size());
}

TEST(AppLog, AnUnwritableFolderMeansConsoleLogging) {
  cv::test::TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_FALSE(init_app_logging(tmp.path() / "file" / "logs"));
  EXPECT_FALSE(init_app_logging(std::nullopt));
}

}  // namespace
}  // namespace cv::app
