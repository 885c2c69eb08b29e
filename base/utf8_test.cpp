#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace cv {
namespace {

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

}  // namespace
}  // namespace cv
