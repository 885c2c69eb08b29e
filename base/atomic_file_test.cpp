#include "base/atomic_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("cv-base-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::remove_all(path); }
  ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(AtomicFile, TempSiblingReplacesExtension) {
  EXPECT_EQ(cv::atomic_temp_path("/a/config.toml"), fs::path("/a/config.tmp"));
  EXPECT_EQ(cv::atomic_temp_path("/a/peers"), fs::path("/a/peers.tmp"));
  EXPECT_EQ(cv::atomic_temp_path("/a/x.tmp"), fs::path("/a/x.tmp.tmp"));
}

TEST(AtomicFile, WritesCreatesParentAndReplaces) {
  TempDir dir;
  auto target = dir.path / "nested" / "config.toml";
  ASSERT_TRUE(cv::write_file_atomic(target, "first"));
  ASSERT_TRUE(cv::write_file_atomic(target, "second"));
  EXPECT_EQ(cv::read_file(target).value(), "second");
  EXPECT_FALSE(fs::exists(cv::atomic_temp_path(target)));
}

TEST(AtomicFile, FailureLeavesOldFile) {
  TempDir dir;
  auto target = dir.path / "config.toml";
  ASSERT_TRUE(cv::write_file_atomic(target, "keep"));
  // A folder where the temporary file must go makes the write fail.
  fs::create_directories(cv::atomic_temp_path(target) / "blocker");
  auto r = cv::write_file_atomic(target, "lost");
  EXPECT_FALSE(r);
  EXPECT_EQ(cv::read_file(target).value(), "keep");
}

TEST(AtomicFile, ReadMissingIsNotFound) {
  TempDir dir;
  auto r = cv::read_file(dir.path / "nothing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(AtomicFile, ReadFolderIsAnError) {
  TempDir dir;
  fs::create_directories(dir.path / "config.toml");
  auto r = cv::read_file(dir.path / "config.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::is_a_directory));
}
