#include "agent/pipe_client.hpp"

#include <gtest/gtest.h>

#include "base/env_for_test.hpp"
#include "base/temp_dir_for_test.hpp"

#include <filesystem>
#include <fstream>

#include "agent/runtime.hpp"

namespace cv::agent {
namespace {

using cv::test::set_env;

TEST(PipeClient, RequestLines) {
  EXPECT_EQ(build_request_line(std::nullopt), "{\"id\":1,\"req\":{\"type\":\"shutdown_agent\"}}\n");
  EXPECT_EQ(build_request_line(std::vector<std::string>{"/a b", "rel\"q", "c:\\x"}),
            "{\"id\":1,\"req\":{\"paths\":[\"/a b\",\"rel\\\"q\",\"c:\\\\x\"],\"type\":\"send_files\"}}\n");
  EXPECT_EQ(build_request_line(std::vector<std::string>{"\xFF"}),
            "{\"id\":1,\"req\":{\"paths\":[\"\xEF\xBF\xBD\"],\"type\":\"send_files\"}}\n");
}

TEST(PipeClient, CanonicalArgumentsOrAsTyped) {
  namespace fs = std::filesystem;
  const cv::test::TempDir dir;
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "f.txt") << "x";
  const auto old = fs::current_path();
  fs::current_path(dir / "sub");
  EXPECT_EQ(canonical_argument("../f.txt"), fs::canonical(dir / "f.txt").string());
  EXPECT_EQ(canonical_argument("."), fs::canonical(dir / "sub").string());
  EXPECT_EQ(canonical_argument("missing/../x"), "missing/../x");
  fs::current_path(old);
}

TEST(PipeClient, ReplyLineTable) {
  struct Case {
    std::string line;
    std::optional<int> code;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"{\"push\":{\"type\":\"state\"}}", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {"[1,true]", std::nullopt, std::nullopt},
      {"{\"id\":2,\"ok\":true}", std::nullopt, std::nullopt},
      {"{\"id\":\"1\",\"ok\":true}", std::nullopt, std::nullopt},
      {"{\"id\":1.0,\"ok\":true}", std::nullopt, std::nullopt},
      {"{\"id\":1,\"ok\":true,\"data\":{\"ok\":true}}\r\n", 0, std::nullopt},
      {"{\"id\":1,\"ok\":false,\"error\":\"Nicht verbunden\"}", 1, "Nicht verbunden"},
      {"{\"id\":1,\"ok\":false}", 1, "error"},
      {"{\"id\":1,\"ok\":\"true\",\"error\":5}", 1, "error"},
      {std::string("{\"id\":1,\"ok\":true}\0{\"id\":1,\"ok\":false}", 38), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = judge_reply_line(c.line);
    ASSERT_EQ(r.has_value(), c.code.has_value()) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->code, *c.code) << c.line;
    EXPECT_EQ(r->message, c.message) << c.line;
  }
}

TEST(PipeClient, SendWithoutPathsIsAUsageErrorWithoutOpeningThePipe) {
  // No agent and no pipe folder: the usage error comes first all the same.
  set_env("CORVANE_PIPE", "cv-client-test-none");
  EXPECT_EQ(run_pipe_client(std::vector<std::string>{}), 2);
  EXPECT_EQ(run_pipe_client(std::nullopt), 1);  // nobody listens
  set_env("CORVANE_PIPE", nullptr);
}

TEST(Successor, ExitCodeTellsWhetherASuccessorRuns) {
  struct Case {
    bool elevated_asked;
    bool elevated;
    bool has_prompt;
    bool prompt_ok;
    bool plain_ok;
    bool exe_ok;
    int code;
    std::vector<std::string> plain_args;  // what the plain start was given, if called
  };
  const std::vector<Case> cases = {
      {false, false, false, false, true, true, 0, {"--after-pid", "77"}},
      {false, false, false, false, false, true, 1, {"--after-pid", "77"}},
      {true, true, true, true, true, true, 0, {"--after-pid", "77"}},   // already elevated: plain
      {true, false, true, true, true, true, 0, {}},                     // prompt accepted
      {true, false, true, false, true, true, 0, {"--after-pid", "77"}}, // declined: plain
      {true, false, true, false, false, true, 1, {"--after-pid", "77"}},
      {true, false, false, false, true, true, 0, {"--after-pid", "77"}},
      {false, false, false, false, true, false, 1, {}},                 // own executable unknown
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    std::string prompt_params;
    SuccessorSteps s;
    s.own_pid = 77;
    s.own_executable = [&]() -> std::expected<std::string, platform::PlatformError> {
      if (!c.exe_ok) return std::unexpected(platform::PlatformError::other("gone"));
      return std::string("/opt/corvane-agent");
    };
    s.is_elevated = [&] { return c.elevated; };
    if (c.has_prompt) {
      s.start_elevated = [&](const std::string& params) -> std::expected<std::uint32_t, platform::PlatformError> {
        prompt_params = params;
        if (!c.prompt_ok) return std::unexpected(platform::PlatformError::os(1223, "ShellExecuteExW: cancelled"));
        return 5u;
      };
    }
    s.start_plain = [&](const std::vector<std::string>& args) -> std::expected<std::uint32_t, platform::PlatformError> {
      got = args;
      if (!c.plain_ok) return std::unexpected(platform::PlatformError::other("no processes left"));
      return 6u;
    };
    EXPECT_EQ(start_successor(s, c.elevated_asked), c.code);
    EXPECT_EQ(got, c.plain_args);
    if (c.elevated_asked && !c.elevated && c.has_prompt) {
      EXPECT_EQ(prompt_params, "--after-pid 77");
    }
  }
}

}  // namespace
}  // namespace cv::agent
