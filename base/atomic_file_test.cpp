#include "base/atomic_file.hpp"

#include "base/temp_dir_for_test.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

using cv::test::TempDir;

TEST(AtomicFile, TempSiblingReplacesExtension) {
  EXPECT_EQ(cv::atomic_temp_path("/a/config.toml"), fs::path("/a/config.tmp"));
  EXPECT_EQ(cv::atomic_temp_path("/a/peers"), fs::path("/a/peers.tmp"));
  EXPECT_EQ(cv::atomic_temp_path("/a/x.tmp"), fs::path("/a/x.tmp.tmp"));
}

TEST(AtomicFile, WritesCreatesParentAndReplaces) {
  TempDir dir;
  auto target = dir / "nested" / "config.toml";
  ASSERT_TRUE(cv::write_file_atomic(target, "first"));
  ASSERT_TRUE(cv::write_file_atomic(target, "second"));
  EXPECT_EQ(cv::read_file(target).value(), "second");
  EXPECT_FALSE(fs::exists(cv::atomic_temp_path(target)));
}

TEST(AtomicFile, FailureLeavesOldFile) {
  TempDir dir;
  auto target = dir / "config.toml";
  ASSERT_TRUE(cv::write_file_atomic(target, "keep"));
  // A folder where the temporary file must go makes the write fail.
  fs::create_directories(cv::atomic_temp_path(target) / "blocker");
  auto r = cv::write_file_atomic(target, "lost");
  EXPECT_FALSE(r);
  EXPECT_EQ(cv::read_file(target).value(), "keep");
}

TEST(AtomicFile, ReadMissingIsNotFound) {
  TempDir dir;
  auto r = cv::read_file(dir / "nothing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(AtomicFile, ReadFolderIsAnError) {
  TempDir dir;
  fs::create_directories(dir / "config.toml");
  auto r = cv::read_file(dir / "config.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::is_a_directory));
}
