#include "base/text.hpp"

#include <gtest/gtest.h>

TEST(Text, DebugQuotedEscapes) {
  struct Case {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string_view("\0x", 2), "\"\\0x\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"B\xc3\xbcro", "\"B\xc3\xbcro\""},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::debug_quoted(c.in), c.want);
}
