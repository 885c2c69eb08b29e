#include "base/json_input.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

using namespace std::string_view_literals;

TEST(JsonNulError, NamesTheFirstNulByItsLineAndColumn) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"a":1})"sv, std::nullopt},
      {""sv, std::nullopt},
      {"{\"a\":1}\0junk"sv, "a NUL byte at line 1 column 8"},
      {"\0"sv, "a NUL byte at line 1 column 1"},
      {"{\n  \"a\": \"x\0y\"\n}"sv, "a NUL byte at line 2 column 10"},
      {"[1,\n2]\n\0\0"sv, "a NUL byte at line 3 column 1"},
      {"\r\n\0"sv, "a NUL byte at line 2 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nul_error(c.text), c.want) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace cv
