#include <gtest/gtest.h>

#include "proto/files.hpp"
#include "proto/streams.hpp"
#include "proto/utf8.hpp"

namespace cv::proto {
namespace {

TEST(RelPath, SafeAndUnsafePaths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a/b.txt", true},
      {"Fotos", true},
      {"Fotos/Urlaub 2026/IMG_0001.jpg", true},
      {".bashrc", true},
      {"a..b/c", true},
      {"\xC3\xA4rger.txt", true},
      {"", false},
      {"/etc/passwd", false},
      {"\\x", false},
      {"C:x", false},
      {"c:/x", false},
      {"../x", false},
      {"a/../b", false},
      {"a/./b", false},
      {"a//b", false},
      {"a/", false},
      {std::string("a\0b", 3), false},
      {"a\\b", false},
      {"a/b:stream", false},
      {"a/b\x01", false},
      {"a\tb", false},
      {"a/\x7F", false},
      {"name.", false},
      {"folder /x", false},
      {"a/b ", false},
  };
  for (const auto& [path, ok] : cases) {
    EXPECT_EQ(check_rel_path(path).has_value(), ok) << path;
  }
  EXPECT_EQ(check_rel_path("a//b").error(), "empty component: \"a//b\"");
}

TEST(Utf8, ValidityAndReplacement) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xBF\xBF"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\x80"));
  EXPECT_EQ(to_valid_utf8("a\xE2\x9C" "b"), "a\xEF\xBF\xBD" "b");  // one U+FFFD for the cut sequence
  EXPECT_EQ(to_valid_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  EXPECT_TRUE(is_valid_utf8(to_valid_utf8("\xFF\xC0\xED\xA0\x80\xF5")));
}

TEST(Utf8, CutsOnCharacterBoundaries) {
  const std::string text = "ab\xE2\x9C\x93" "cd";  // a b ✓ c d
  EXPECT_EQ(utf8_tail(text, 5), "\xE2\x9C\x93" "cd");
  EXPECT_EQ(utf8_tail(text, 4), "cd");
  EXPECT_EQ(utf8_tail(text, 100), text);
  EXPECT_EQ(utf8_head(text, 4), "ab");
  EXPECT_EQ(utf8_head(text, 5), "ab\xE2\x9C\x93");
  for (std::size_t n = 0; n <= text.size(); ++n) {
    EXPECT_TRUE(is_valid_utf8(utf8_tail(text, n))) << n;
    EXPECT_TRUE(is_valid_utf8(utf8_head(text, n))) << n;
  }
}

TEST(Streams, PrefaceAndKindBytes) {
  EXPECT_TRUE(is_input_stream_preface(std::byte{0x49}));
  EXPECT_FALSE(is_input_stream_preface(std::byte{0x48}));
  EXPECT_EQ(stream_kind_from_byte(std::byte{1}), StreamKind::ClipboardData);
  EXPECT_EQ(stream_kind_from_byte(std::byte{2}), StreamKind::FileData);
  EXPECT_EQ(stream_kind_from_byte(std::byte{3}), StreamKind::FocusVideo);
  EXPECT_EQ(stream_kind_from_byte(std::byte{4}), StreamKind::CameraVideo);
  EXPECT_EQ(stream_kind_from_byte(std::byte{0}), std::nullopt);
  EXPECT_EQ(stream_kind_from_byte(std::byte{5}), std::nullopt);
  EXPECT_EQ(stream_kind_byte(StreamKind::CameraVideo), std::byte{4});
}

}  // namespace
}  // namespace cv::proto
