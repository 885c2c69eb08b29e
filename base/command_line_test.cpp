#include "base/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv {
namespace {

// The documented splitting of the arguments after the program name: 2n backslashes before a
// quote give n and the quote opens or closes a quoted part, 2n+1 give n and a literal quote,
// backslashes elsewhere stay, a doubled quote inside a quoted part is one literal quote.
std::vector<std::string> split_arguments(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < s.size()) {
      const char c = s[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < s.size() && s[i] == '\\') ++n, ++i;
        if (i < s.size() && s[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(std::move(arg));
  }
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"--logon-screen", "--logon-screen"},
      {"C:\\dir\\file", "C:\\dir\\file"},        // backslashes without a quote stay single
      {"", "\"\""},                              // an empty argument must not vanish
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},             // a\"b: the backslash before the quote doubled
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // a trailing backslash would eat the quote
      {"x\\\\", "x\\\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(split_arguments(c.quoted), std::vector<std::string>{c.arg}) << c.quoted;
  }
}

TEST(WindowsCommandLine, ArgumentListsComeBackUnchanged) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"--helper", "--parent-pid", "4242", "--user-sid", "S-1-5-21-1-2-3-1001"},
      {"", "", "x"},
      {"\\\\server\\share\\", "\"", "\\\"", "a\\\\\"b c", " lead", "trail "},
  };
  for (const auto& args : lists) {
    const auto line = build_windows_command_line("C:\\Program Files\\Corvane\\corvane-agent.exe", args);
    ASSERT_TRUE(line.starts_with("\"C:\\Program Files\\Corvane\\corvane-agent.exe\""));
    const auto rest = line.substr(std::string("\"C:\\Program Files\\Corvane\\corvane-agent.exe\"").size());
    EXPECT_EQ(split_arguments(rest), args) << line;
  }
}

}  // namespace
}  // namespace cv
