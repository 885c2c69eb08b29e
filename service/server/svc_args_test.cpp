#include "service/server/svc_args.hpp"

#include <gtest/gtest.h>

#include "service/server/svc_access.hpp"

namespace cv::service {
namespace {

using Args = std::vector<std::string>;

TEST(ServiceArgs, FirstArgumentChoosesTheMode) {
  struct Case {
    Args args;
    std::variant<ServiceMode, std::string> want;
  } cases[] = {
      {{}, mode::Service{}},
      {{"--help", "anything"}, mode::Help{}},
      {{"/?"}, mode::Help{}},
      {{"-h"}, mode::Help{}},
      {{"--version", "extra"}, mode::Version{}},
      {{"-V"}, mode::Version{}},
      {{"--Console"}, std::string("unknown argument '--Console'")},
      {{"-v"}, std::string("unknown argument '-v'")},
      {{"--console"}, mode::Console{}},
      {{"--console", "--no-sas", "--no-sas"}, mode::Console{true, false, false}},
      {{"--console", "--no-helper", "--no-agent"}, mode::Console{false, true, true}},
      {{"--console", "--help"}, std::string("unknown option '--help'")},
      {{"--console", "--no-sas", "x", "--bad"}, std::string("unknown option 'x'")},
      {{"--helper", "--pipe", "p"}, mode::Helper{{"--pipe", "p"}}},
  };
  for (const auto& c : cases) {
    const auto got = scan_service_args(c.args);
    if (const auto* mode = std::get_if<ServiceMode>(&c.want)) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *mode);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), std::get<std::string>(c.want));
    }
  }
}

TEST(ServiceArgs, UsageHasNineLinesWithTheSecondColumnAligned) {
  const auto text = service_usage_text();
  EXPECT_NE(text.back(), '\n');
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "corvane-service.exe                    run as Windows service (started by the SCM)");
  EXPECT_EQ(lines[3], "    --no-sas                           never call SendSAS (Ctrl+Alt+Del requests are refused)");
  EXPECT_EQ(lines[6], "corvane-service.exe --helper [--user-sid S-1-5-...] [--parent-pid N] [--pipe NAME]");
  EXPECT_EQ(lines[8], "corvane-service.exe --version | --help");
  for (const int i : {0, 1, 2, 3, 4, 5, 7}) {
    ASSERT_GT(lines[i].size(), 39u);
    EXPECT_NE(lines[i][39], ' ') << i;
    EXPECT_EQ(lines[i][38], ' ') << i;
  }
  EXPECT_EQ(lines[2].substr(0, 39), std::string(39, ' '));
  EXPECT_EQ(service_version_text(), "corvane-service 0.2.1\n");
}

TEST(HelperArgs, TheRefusalTable) {
  const std::string sid124 = "S-1-" + std::string(120, '1');
  struct Case {
    Args args;
    std::variant<HelperArgs, std::string> want;
  } cases[] = {
      {{}, HelperArgs{}},
      {{"--user-sid", "S-1-5-18", "--parent-pid", "+42", "--pipe", "p"}, HelperArgs{"p", "S-1-5-18", 42}},
      {{"--pipe", "p", "--parent-pid", "42", "--user-sid", "S-1-5-18"}, HelperArgs{"p", "S-1-5-18", 42}},
      {{"--pipe", "a", "--pipe", "b"}, HelperArgs{"b", std::nullopt, std::nullopt}},
      {{"--pipe", "--user-sid"}, HelperArgs{"--user-sid", std::nullopt, std::nullopt}},
      {{"--pipe", ""}, HelperArgs{"", std::nullopt, std::nullopt}},
      {{"--user-sid", sid124}, HelperArgs{std::string(kDefaultHelperPipe), sid124, std::nullopt}},
      {{"--user-sid", sid124 + "1"}, "invalid SID '" + sid124 + "1'"},
      {{"--user-sid", "S-1-5-"}, std::string("invalid SID 'S-1-5-'")},
      {{"--user-sid", "S-1-5--21"}, std::string("invalid SID 'S-1-5--21'")},
      {{"--user-sid", "s-1-5-18"}, std::string("invalid SID 's-1-5-18'")},
      {{"--user-sid", "S-1-5-x"}, std::string("invalid SID 'S-1-5-x'")},
      {{"--parent-pid", "-1"}, std::string("invalid pid '-1'")},
      {{"--parent-pid", "4294967296"}, std::string("invalid pid '4294967296'")},
      {{"--parent-pid", "4294967295"}, HelperArgs{std::string(kDefaultHelperPipe), std::nullopt, 4294967295u}},
      {{"--parent-pid", ""}, std::string("invalid pid ''")},
      {{"--parent-pid", "+"}, std::string("invalid pid '+'")},
      {{"--parent-pid", "12a"}, std::string("invalid pid '12a'")},
      {{"--pipe"}, std::string("--pipe needs a value")},
      {{"--user-sid"}, std::string("--user-sid needs a value")},
      {{"--parent-pid"}, std::string("--parent-pid needs a value")},
      {{"42"}, std::string("unknown helper argument '42'")},
      {{"--PIPE", "x"}, std::string("unknown helper argument '--PIPE'")},
      {{"--parent-pid", "x", "--bogus"}, std::string("invalid pid 'x'")},  // the first fault wins
  };
  for (const auto& c : cases) {
    const auto got = parse_helper_args(c.args);
    if (const auto* want = std::get_if<HelperArgs>(&c.want)) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), std::get<std::string>(c.want));
    }
  }
}

TEST(PipeSddl, OnlyAPlainSidGetsAnEntry) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "D:P(A;;GA;;;SY)"},
      {"S-1-5-18", "D:P(A;;GA;;;SY)(A;;GA;;;S-1-5-18)"},
      {"S-1-5-21-", "D:P(A;;GA;;;SY)"},
      {"S-1-5-2a", "D:P(A;;GA;;;SY)"},
      {"s-1-5-18", "D:P(A;;GA;;;SY)"},
      {"S-1-" + std::string(121, '2'), "D:P(A;;GA;;;SY)"},
      // Text that would add its own entries to the descriptor.
      {"S-1-5-18)(A;;GA;;;WD", "D:P(A;;GA;;;SY)"},
  };
  for (const auto& [sid, want] : cases) {
    EXPECT_EQ(build_pipe_sddl({sid, false}), want);
    EXPECT_EQ(build_pipe_sddl({sid, true}), want + "S:(ML;;NW;;;HI)");
  }
}

}  // namespace
}  // namespace cv::service
