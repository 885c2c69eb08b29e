#include "service/server/svc_logging.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/temp_dir_for_test.hpp"

namespace cv::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void touch(const fs::path& p, fs::file_time_type when) {
  std::ofstream(p) << "x\n";
  fs::last_write_time(p, when);
}

TEST(ServiceLogging, CleansOnlyTheOwnPrefixAfterFourteenDays) {
  cv::test::TempDir dir;
  const auto logs = dir.path() / "logs";
  fs::create_directories(logs);
  const auto now = fs::file_time_type::clock::now();
  const std::pair<std::string, bool> files[] = {
      {"service.log.2026-01-01", false},  // 20 days: deleted
      {"service.log.2026-01-08", true},   // 13 days: kept
      {"service-helper.log.2026-01-01", true},
      {"service-console.log.2026-01-01", true},
      {"service.log", true},
      {"service.txt", true},
  };
  for (const auto& [name, kept] : files) {
    touch(logs / name, name.ends_with("08") ? now - std::chrono::hours(24 * 13) : now - std::chrono::hours(24 * 20));
  }
  {
    auto g = init_service_logging("service", true, false, {dir.path(), nullptr, nullptr});
    ASSERT_TRUE(g.has_value());
    CV_LOG_INFO("corvane_service::winsvc", "service stopped");
  }
  for (const auto& [name, kept] : files) EXPECT_EQ(fs::exists(logs / name), kept) << name;
  // Today's file holds the line, with its target.
  bool found = false;
  for (const auto& e : fs::directory_iterator(logs)) {
    const auto n = e.path().filename().string();
    if (!n.starts_with("service.log.") || n == "service.log.2026-01-08") continue;
    std::ifstream in(e.path());
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find(" INFO corvane_service::winsvc: service stopped"), std::string::npos) << line;
    found = true;
  }
  EXPECT_TRUE(found);
}

TEST(ServiceLogging, AnUntrustedFolderGetsNoFileAndConsoleModeWritesNone) {
  cv::test::TempDir dir;
  auto g = init_service_logging("service", true, false,
                                {dir.path(),
                                 [](const fs::path&, const fs::path& f) -> std::expected<void, std::string> {
                                   return std::unexpected(f.string() + " is a link");
                                 },
                                 nullptr});
  EXPECT_FALSE(g.has_value());
  EXPECT_TRUE(fs::is_empty(dir.path() / "logs"));
  cv::test::TempDir dir2;
  auto c = init_service_logging("service-console", false, true, {dir2.path(), nullptr, nullptr});
  EXPECT_TRUE(c.has_value());
  EXPECT_FALSE(fs::exists(dir2.path() / "logs"));
}

}  // namespace
}  // namespace cv::service
