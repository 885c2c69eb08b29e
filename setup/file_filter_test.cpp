#include "setup/file_filter.hpp"

#include <gtest/gtest.h>

namespace cv::setup {
namespace {

// The file log's filter: the variable's directives when they all parse, else "info"; the debug
// "start" event of the command line reaches the file only when the variable admits it.
TEST(SetupFileFilter, TheVariableDecidesWhenItParses) {
  struct Case {
    std::optional<std::string> env;
    bool start_debug, other_debug, info, trace;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false, true, false},
      {"", false, false, true, false},
      {"debug", true, true, true, false},
      {"corvane_setup=debug", true, false, false, false},
      {"info,corvane_setup=trace", true, false, true, true},
      {"warn", false, false, false, false},
      {"debug,corvane_setup=loud", false, false, true, false},  // one directive does not parse: "info"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    const auto f = setup_file_filter(c.env);
    EXPECT_EQ(file_admits(f, "corvane_setup", Level::Debug), c.start_debug);
    EXPECT_EQ(file_admits(f, "other", Level::Debug), c.other_debug);
    EXPECT_EQ(file_admits(f, "other", Level::Info), c.info);
    EXPECT_EQ(file_admits(f, "corvane_setup", Level::Trace), c.trace);
    EXPECT_TRUE(file_admits(f, "corvane_setup", Level::Error));
  }
}

}  // namespace
}  // namespace cv::setup
