// The name rules on the Windows file system itself (run under wine).
#include <gtest/gtest.h>

#include <fstream>

#include "base/blake3.hpp"
#include "base/temp_dir_for_test.hpp"
#include "files/file_stream.hpp"
#include "files/host_files_for_test.hpp"
#include "files/names.hpp"

namespace cv::files {
namespace {

namespace fs = std::filesystem;

TEST(WinNames, ExclusiveCreateIgnoresCase) {
  cv::test::TempDir tmp;
  auto fa = host_file_access();
  ASSERT_TRUE(fa->create_exclusive(tmp.path() / "Bericht.txt").has_value());
  auto again = fa->create_exclusive(tmp.path() / "BERICHT.TXT");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, platform::FileError::Kind::Exists);
  std::ofstream(tmp.path() / "x.part") << "neu";
  auto got = unique_target_name(*fa, tmp.path() / "x.part", tmp.path() / "bericht.txt");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->filename(), fs::path("bericht (1).txt"));
}

TEST(WinNames, TheLongestSafeNameCanBeCreated) {
  cv::test::TempDir tmp;
  auto fa = host_file_access();
  const std::string longest = sanitize_file_name(std::string(300, 'x') + ".txt");
  EXPECT_TRUE(fa->create_exclusive(tmp.path() / path_from_utf8(longest)).has_value());
  EXPECT_TRUE(fa->create_exclusive(tmp.path() / path_from_utf8(numbered_name(longest, 1))).has_value());
  EXPECT_FALSE(fa->create_exclusive(tmp.path() / path_from_utf8(std::string(256, 'y'))).has_value());
}

TEST(WinNames, LastWriteTimeIsSetAlone) {
  cv::test::TempDir tmp;
  auto fa = host_file_access();
  auto f = fa->open(tmp.path() / "t.bin", platform::OpenMode::ReadWriteEmpty);
  ASSERT_TRUE(f.has_value());
  const std::byte b{1};
  ASSERT_TRUE((*f)->write(std::span(&b, 1)).has_value());
  ASSERT_TRUE((*f)->set_last_write_time(*filetime_of_unix_ms(1'600'000'000'123)).has_value());
  ASSERT_TRUE((*f)->close().has_value());
  EXPECT_EQ(*fa->last_write_unix_ms(tmp.path() / "t.bin"), 1'600'000'000'123);
  EXPECT_EQ(*filetime_of_unix_ms(1), 116'444'736'000'010'000);
}

// NTFS names are UTF-16 units, not checked text: a lone surrogate in a name read from a folder
// is shown as U+FFFD rather than failing the conversion.
TEST(WinNames, ALoneSurrogateBecomesTheReplacementCharacter) {
  EXPECT_EQ(path_to_utf8(fs::path(std::wstring{L'a', wchar_t(0xD800), L'b'})), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(path_to_utf8(fs::path(std::wstring{L'x', wchar_t(0xDC00)})), "x\xEF\xBF\xBD");
  EXPECT_EQ(path_to_utf8(fs::path(std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)})), "\xF0\x9F\x98\x80");
}

// The assembly BLAKE3 of the Windows build gives b3sum's digest.
TEST(WinBlake3, EqualsB3sum) {
  std::vector<std::uint8_t> data(1'000'003);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 31 + i / 7) & 0xFF);
  EXPECT_EQ(to_hex(blake3(data)), "cba55dd0962f0211761a150356db3a70b29cab1d87e3a2b2b713d1083fe4e87c");
}

}  // namespace
}  // namespace cv::files
