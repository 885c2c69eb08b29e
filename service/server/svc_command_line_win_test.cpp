// The system's own splitter reverses the command lines the service builds for its children.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/command_line.hpp"
#include "platform-windows/win.hpp"

namespace cv {
namespace {

TEST(WindowsCommandLineOracle, CommandLineToArgvWGivesTheListBack) {
  const std::vector<std::vector<std::string>> lists = {
      {"--logon-screen"},
      {"--helper", "--parent-pid", "4242", "--user-sid", "S-1-5-21-1-2-3-1001"},
      {"", "a b", "tab\there", "say \"hi\"", "a\\\"b", "C:\\Program Files\\", "\\\\server\\share\\", "\\", "\"\""},
  };
  for (const auto& args : lists) {
    const std::string program = "C:\\Program Files\\Corvane\\corvane-agent.exe";
    const auto wide = platform::win::to_wide_nul(build_windows_command_line(program, args));
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(wide.data(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < argc; ++i) got.push_back(platform::win::from_wide(argv[i]));
    ::LocalFree(argv);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], program);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), args);
  }
}

}  // namespace
}  // namespace cv
