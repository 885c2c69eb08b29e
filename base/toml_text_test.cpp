#include "base/toml_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cv {
namespace {

struct Case {
  std::string text;
  std::optional<TomlTextFault> found;  // an empty reason: kNonAsciiOutsideStrings
};

TEST(TomlText, LettersBeyondAsciiAreFoundWhereTheParserWouldAskWhetherTheyAreBlanks) {
  const Case cases[] = {
      {"name = \"Bj\xC3\xB6rn\"\n", std::nullopt},
      {"name = 'Bj\xC3\xB6rn'\n", std::nullopt},
      {"# \xC2\xBD comment\nport = 1\n", std::nullopt},
      {"a = 1 # \xE2\x82\xAC\n", std::nullopt},
      {"s = \"\"\"\n\xC2\xBD\n\"\"\"\n", std::nullopt},
      {"s = '''\n\xC2\xBD\n'''\n", std::nullopt},
      // Escaped quotes do not end a string; quotes after the closing three belong to the content.
      {"s = \"a\\\"\xC2\xBD\"\n", std::nullopt},
      {"s = \"\"\"a\"\"\"\"\"\n\xC2\xBD = 1\n", TomlTextFault{2, 1}},
      {"schrsion\xC2\xBD 2\n", TomlTextFault{1, 9}},
      {"[device]\nname = \"PC\" \xCF\x80\n", TomlTextFault{2, 13}},
      {"a\xCE\xA9 = 1\n", TomlTextFault{1, 2}},
      {"x = \"\xC3\xA4\xC3\xB6\" \xE3\x80\x81\n", TomlTextFault{1, 10}},
      // A one-line string left open ends with its line; the next line is code again.
      {"s = \"open\n\xC2\xBD = 1\n", TomlTextFault{2, 1}},
      {"s = 'open\n\xC2\xBD = 1\n", TomlTextFault{2, 1}},
      {"s = \"\"\"never closed \xC2\xBD", std::nullopt},
      // Strings stand where keys and values begin.
      {"a = [\"\xD0\x91\", '\xD1\x8E']\nb = {k = \"\xD0\x91\"}\nc.\"\xD0\x91\" = 1\n[ \"\xD0\x91\" ]\nd = [\n  \"\xD0\x91\",\n]\n",
       std::nullopt},
      {"t = {a = 1, b=\"\xD0\x91\"}\na = [1, [2, \"\xD0\x91\"]]\n[[x.\"\xD0\x91\"]]\n", std::nullopt},
      // A quote that follows other code opens no string, nor one inside a bare value, which
      // toml++ scans to its end.
      {"name =4\"\xD0\x91\"h\n", TomlTextFault{1, 9}},
      {"h =c\"\"\"\xD0\x80\"\"\"\n", TomlTextFault{1, 8}},
      {"x = \"a\" \"\xD0\x91\"\n", TomlTextFault{1, 10}},
      {"d = 1979-05-27 \"\xD0\x91\"\n", TomlTextFault{1, 17}},
      {"a = [\"x\", 8[[[\"\xD0\x91\"]\n", TomlTextFault{1, 16}},
      // After a backslash in a multi-line string toml++ asks whether what follows is a blank.
      {"s = \"\"\"\\\n  \xC2\xBD\"\"\"\n", TomlTextFault{2, 3, kNonAsciiAfterBackslash}},
      {"s = \"\"\"a\\\xC2\xBD\"\"\"\n", TomlTextFault{1, 10, kNonAsciiAfterBackslash}},
      {"s = \"\"\"\\\n  x\xC2\xBD\\\"\"\"\"\n", std::nullopt},
      {"s = '''\\\xC2\xBD'''\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = find_non_ascii_outside_toml_strings(c.text);
    ASSERT_EQ(got.has_value(), c.found.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->line, c.found->line) << c.text;
      EXPECT_EQ(got->column, c.found->column) << c.text;
      EXPECT_EQ(got->what, c.found->what.empty() ? kNonAsciiOutsideStrings : c.found->what) << c.text;
    }
  }
}

TEST(TomlUtf8Repair, ReplacesEachInvalidSequenceAndTellsWhere) {
  // "# alt ä" as Latin-1, a name with FF FE, and a valid "ä" that stays.
  const std::string text = "# alt \xE4\nname = \"B\xFF\xFE\xC3\xA4\"\n";
  const auto r = repair_toml_utf8(text);
  EXPECT_EQ(r.text, "# alt \xEF\xBF\xBD\nname = \"B\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA4\"\n");
  ASSERT_EQ(r.replaced.size(), 3u);
  EXPECT_EQ(r.replaced[0], (TomlPlace{1, 7}));
  EXPECT_EQ(r.replaced[1], (TomlPlace{2, 10}));
  EXPECT_EQ(r.replaced[2], (TomlPlace{2, 11}));
  // The string's place on line 2 holds two of them, the comment's line one; a place after the
  // string none.
  EXPECT_TRUE(r.within({2, 8}, {2, 14}));
  EXPECT_TRUE(r.within({1, 1}, {1, 8}));
  EXPECT_FALSE(r.within({1, 8}, {2, 10}));
  EXPECT_FALSE(r.within({2, 12}, {3, 1}));
}

TEST(TomlUtf8Repair, LeavesValidTextAlone) {
  const std::string text = "name = \"B\xC3\xBCro \xEF\xBF\xBD\"\n";
  const auto r = repair_toml_utf8(text);
  EXPECT_EQ(r.text, text);
  EXPECT_TRUE(r.replaced.empty());
  EXPECT_FALSE(r.within({1, 1}, {9, 1}));
}

}  // namespace
}  // namespace cv
