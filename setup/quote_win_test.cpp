// Arguments quoted for a command line come back unchanged through the system's own splitter,
// as the elevated copy and every tool the setup starts read them.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "setup/com_win.hpp"
#include "setup/dispatch.hpp"
#include "setup/text.hpp"

namespace cv::setup {
namespace {

TEST(SetupQuoteWin, ArgumentsRoundTripThroughCommandLineToArgvW) {
  const std::vector<std::string> args = {
      "install",
      "",
      "a\"b",
      "C:\\Program Files\\Corvane\\",
      "a\\\\b c",
      "x\\\\\"y",
      "tab\there",
      "C:\\no\\blank\\",
      "\"",
      "\\\"\\",
      "  ",
      "name=Corvane (UDP 47820 + mDNS)",
      "Corvane \xE2\x80\x93 Laptop senden.lnk",
      "--install-dir=D:\\Apps\\Co rvane\\\\",
  };
  // The program name is split by its own rule; a plain one keeps it out of the way.
  const std::string line = "corvane-setup.exe " + relaunch_parameters(args);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(to_wide(line).c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> back;
  for (int i = 1; i < argc; ++i) back.push_back(from_wide(argv[i]));
  LocalFree(argv);
  EXPECT_EQ(back, args) << line;
}

}  // namespace
}  // namespace cv::setup
