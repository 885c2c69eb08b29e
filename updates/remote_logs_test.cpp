#include "updates/remote_logs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/atomic_file.hpp"
#include "base/temp_dir_for_test.hpp"

namespace cv::updates {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file whose lines are numbered, with a modification time `age` before a fixed instant.
void write_log(const fs::path& p, std::size_t size, std::chrono::seconds age) {
  std::string bytes;
  for (int i = 0; bytes.size() < size; ++i) bytes += "line " + std::to_string(i) + "\n";
  bytes.resize(size);
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fs::last_write_time(p, fs::file_time_type::clock::now() - 1h - age);
}

std::string content_of(const fs::path& p) { return cv::read_file(p).value_or(""); }

TEST(GatherLogs, PerFileBoundAndPartialFirstLine) {
  test::TempDir t;
  write_log(t / "whole.log", 786432, 10s);
  write_log(t / "cut.log", 786433, 20s);
  const auto got = gather_logs("info", {{t.path(), ""}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (LogFile{"system-info.txt", "info", 4, false}));
  EXPECT_EQ(got[1].name, "whole.log");
  EXPECT_EQ(got[1].content, content_of(t / "whole.log"));
  EXPECT_FALSE(got[1].truncated);
  EXPECT_EQ(got[2].name, "cut.log");
  EXPECT_TRUE(got[2].truncated);
  EXPECT_EQ(got[2].size, 786433u);
  // From the second byte on, without the partial first line.
  const std::string tail = content_of(t / "cut.log").substr(1);
  EXPECT_EQ(got[2].content, tail.substr(tail.find('\n') + 1));
}

TEST(GatherLogs, TotalBudgetAndNewestFirst) {
  test::TempDir t;
  for (int i = 0; i < 7; ++i) write_log(t / ("a" + std::to_string(i) + ".log"), 1048576, std::chrono::seconds(i + 1));
  const auto got = gather_logs("", {{t.path(), ""}});
  ASSERT_EQ(got.size(), 7u);  // system-info and six files; the seventh finds no budget
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(got[i + 1].name, "a" + std::to_string(i) + ".log");
    EXPECT_TRUE(got[i + 1].truncated);
    EXPECT_EQ(got[i + 1].size, 1048576u);
  }
  const std::string whole = content_of(t / "a5.log");
  const std::string last = whole.substr(whole.size() - 262144);
  EXPECT_EQ(got[6].content, last.substr(last.find('\n') + 1));
}

TEST(GatherLogs, AtMostTenNamesAndLinksAreSkipped) {
  test::TempDir t;
  for (int i = 0; i < 12; ++i) write_log(t / ("f" + std::to_string(i + 10) + ".log"), 10, std::chrono::seconds(i + 1));
  write_log(t / "crash-17.txt", 10, 0s);
  write_log(t / "x.LOG", 10, 0s);
  write_log(t / "agent.log.2025-01-31", 10, 0s);
  fs::create_directory(t / "folder.log");
  test::TempDir outside;
  write_log(outside / "secret.txt", 10, 0s);
  fs::create_symlink(outside / "secret.txt", t / "x.log");
  const auto got = gather_logs("", {{t.path(), ""}});
  std::vector<std::string> names;
  for (const auto& f : got) names.push_back(f.name);
  std::vector<std::string> want{"system-info.txt", "agent.log.2025-01-31"};
  for (int i = 0; i < 9; ++i) want.push_back("f" + std::to_string(i + 10) + ".log");
  EXPECT_EQ(names, want);
}

TEST(GatherLogs, InvalidUtf8BecomesReplacementAndSourcesKeepOrder) {
  test::TempDir own, machine;
  std::ofstream(own / "a.log", std::ios::binary) << "ok \xff\xfe end";
  std::ofstream(machine / "b.log", std::ios::binary) << "";
  const auto t = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(own / "a.log", t);
  fs::last_write_time(machine / "b.log", t);
  const auto got = gather_logs("", {{own.path(), ""}, {machine.path(), "service/"}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].content, "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(got[2], (LogFile{"service/b.log", "", 0, false}));
}

TEST(LogSources, MachineFolderOnlyWhenSetAndDifferent) {
  EXPECT_EQ(log_sources("/d/logs", std::nullopt).size(), 1u);
  const auto two = log_sources("/d/logs", fs::path("/pd"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].folder, fs::path("/pd/velmora/Corvane/logs"));
  EXPECT_EQ(two[1].prefix, "service/");
  EXPECT_EQ(log_sources("/pd/velmora/Corvane/logs", fs::path("/pd")).size(), 1u);
}

TEST(SavePeerLogs, OddNamesStayInsideTheFolder) {
  test::TempDir t;
  const fs::path folder = t / "peer-logs" / "Laptop-1";
  const std::vector<LogFile> files{{"service/a.log", "A", 1, false}, {"../b.log", "B", 1, false}, {"c/", "C", 1, false}};
  ASSERT_TRUE(save_peer_logs(folder, files));
  EXPECT_EQ(content_of(folder / "service" / "a.log"), "A");
  EXPECT_EQ(content_of(folder / "_" / "b.log"), "B");
  EXPECT_EQ(content_of(folder / "c" / "_"), "C");
  EXPECT_FALSE(fs::exists(t / "peer-logs" / "b.log"));
  // The empty name is a file "_"; where a folder "_" already stands, saving stops there.
  const fs::path other = t / "peer-logs" / "Laptop-2";
  ASSERT_TRUE(save_peer_logs(other, {{"", "E", 1, false}}));
  EXPECT_EQ(content_of(other / "_"), "E");
  EXPECT_FALSE(save_peer_logs(folder, {{"", "E", 1, false}, {"later.log", "L", 1, false}}));
  EXPECT_FALSE(fs::exists(folder / "later.log"));
}

TEST(LogsRequestId, WrapsPastZero) {
  EXPECT_EQ(next_logs_request_id(0), 1u);
  EXPECT_EQ(next_logs_request_id(41), 42u);
  EXPECT_EQ(next_logs_request_id(4294967295u), 1u);
}

}  // namespace
}  // namespace cv::updates
