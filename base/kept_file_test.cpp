#include "base/kept_file.hpp"

#include "base/atomic_file.hpp"
#include "base/temp_dir_for_test.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

using cv::test::TempDir;

namespace {
void put_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::set<std::string> kept_names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A kept copy made `age` ago.
void put_kept_copy(const fs::path& p, std::chrono::seconds age) {
  put_bytes(p, p.filename().string());
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}
}  // namespace

TEST(KeptFile, ReadCappedTakesUpToTheCapAndRefusesMore) {
  TempDir dir;
  const auto f = dir / "peers.toml";
  struct Case {
    std::size_t size;
    std::uint64_t cap;
    bool ok;
  };
  for (const auto& c : {Case{0, 0, true}, Case{99, 100, true}, Case{100, 100, true}, Case{101, 100, false},
                        Case{70000, 65536, false}}) {
    put_bytes(f, std::string(c.size, 'x'));
    auto r = cv::read_file_capped(f, c.cap);
    EXPECT_EQ(r.has_value(), c.ok) << c.size << " bytes, cap " << c.cap;
    if (r) {
      EXPECT_EQ(r->size(), c.size);
    } else {
      EXPECT_EQ(r.error(), std::errc::file_too_large);
    }
  }
}

TEST(KeptFile, ReadCappedTellsAbsentFromUnreadable) {
  TempDir dir;
  EXPECT_EQ(cv::read_file_capped(dir / "none", 10).error(), std::errc::no_such_file_or_directory);
  fs::create_directory(dir / "folder");
  EXPECT_EQ(cv::read_file_capped(dir / "folder", 10).error(), std::errc::is_a_directory);
  put_bytes(dir / "bom", "\xEF\xBB\xBFtext");
  EXPECT_EQ(cv::read_file_capped(dir / "bom", 10, true).value(), "text");
  EXPECT_EQ(cv::read_file_capped(dir / "bom", 10).value(), "\xEF\xBB\xBFtext");
}

TEST(KeptFile, ChainNamesInOrder) {
  TempDir dir;
  const auto f = dir / "peers.toml";
  EXPECT_EQ(cv::next_kept_name(f).value(), dir / "peers.toml.damaged");
  put_bytes(dir / "peers.toml.damaged", "1");
  EXPECT_EQ(cv::next_kept_name(f).value(), dir / "peers.toml.damaged-1");
  const cv::KeptChain stamped{"bad", "20261229T101500Z"};
  EXPECT_EQ(cv::next_kept_name(dir / "config.toml", stamped).value(), dir / "config.toml.bad-20261229T101500Z");
  put_bytes(dir / "config.toml.bad-20261229T101500Z", "1");
  EXPECT_EQ(cv::next_kept_name(dir / "config.toml", stamped).value(), dir / "config.toml.bad-20261229T101500Z-2");
}

TEST(KeptFile, FullChainGivesUpTheCopiesKeptLongestAgo) {
  TempDir dir;
  const auto f = dir / "peers.toml";
  // 1,001 copies as an older version left them, the lowest numbers the oldest; a file of the
  // user's whose name merely begins like one stays.
  put_kept_copy(dir / "peers.toml.damaged", std::chrono::seconds(5000));
  for (int n = 1; n <= 1000; ++n) put_kept_copy(dir / ("peers.toml.damaged-" + std::to_string(n)), std::chrono::seconds(5000 - n));
  put_bytes(dir / "peers.toml.damaged-notes.txt", "mine");
  put_bytes(f, "peer = []\n");
  auto moved = cv::move_aside(f);
  ASSERT_TRUE(moved) << moved.error().message();
  auto names = kept_names_in(dir.path());
  EXPECT_EQ(names.size(), cv::kKeptCopies + 1);  // the chain and the user's file
  EXPECT_TRUE(names.contains("peers.toml.damaged-notes.txt"));
  // The newest copies stay, and the one just kept.
  for (int n = 1000; n > 1000 - static_cast<int>(cv::kKeptCopies) + 1; --n)
    EXPECT_TRUE(names.contains("peers.toml.damaged-" + std::to_string(n))) << n;
  EXPECT_TRUE(names.contains(moved->filename().string()));
  EXPECT_EQ(cv::read_file(*moved).value(), "peer = []\n");
  EXPECT_FALSE(fs::exists(f));

  // The next copy gives up the oldest of those, and the one kept a moment ago stays.
  put_bytes(f, "again");
  auto next = cv::move_aside(f);
  ASSERT_TRUE(next);
  names = kept_names_in(dir.path());
  EXPECT_EQ(names.size(), cv::kKeptCopies + 1);
  EXPECT_TRUE(names.contains(moved->filename().string()));
  EXPECT_FALSE(names.contains("peers.toml.damaged-" + std::to_string(1000 - cv::kKeptCopies + 2)));
}

TEST(KeptFile, ReplaceKeepsTheOriginalAndWritesTheNewWhole) {
  TempDir dir;
  const auto f = dir / "peers.toml";
  put_bytes(f, "original");
  auto kept = cv::replace_keeping_original(f, "replacement");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, dir / "peers.toml.damaged");
  EXPECT_EQ(cv::read_file(f).value(), "replacement");
  EXPECT_EQ(cv::read_file(*kept).value(), "original");
  EXPECT_FALSE(fs::exists(cv::atomic_temp_path(f)));
}

TEST(KeptFile, ReplaceThatCannotWriteMovesNothing) {
  TempDir dir;
  const auto f = dir / "peers.toml";
  put_bytes(f, "original");
  // The temporary file cannot be made: as on a full or read-only disk, the write fails first.
  fs::create_directories(cv::atomic_temp_path(f) / "blocker");
  auto kept = cv::replace_keeping_original(f, "replacement");
  ASSERT_FALSE(kept);
  EXPECT_EQ(cv::read_file(f).value(), "original");
  EXPECT_EQ(kept_names_in(dir.path()), (std::set<std::string>{"peers.toml", "peers.tmp"}));
}

TEST(KeptFile, ReplaceMovesAFolderInTheFilesPlace) {
  TempDir dir;
  const auto f = dir / "identity.bin";
  fs::create_directories(f / "inside");
  auto kept = cv::replace_keeping_original(f, "sealed");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(fs::is_directory(*kept / "inside"));
  EXPECT_EQ(cv::read_file(f).value(), "sealed");
}
