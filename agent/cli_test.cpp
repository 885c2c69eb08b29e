#include "agent/cli.hpp"

#include <gtest/gtest.h>

#include <map>

#include "agent/runtime.hpp"

namespace cv::agent {
namespace {

using Args = std::vector<std::string>;

TEST(AgentModes, FirstArgumentSelectsByteForByte) {
  struct Case {
    Args args;
    Mode mode;
  };
  const std::vector<Case> cases = {
      {{}, Mode::Run},
      {{"--bogus"}, Mode::Run},
      {{"-V"}, Mode::Version},
      {{"--version"}, Mode::Version},
      {{"-v"}, Mode::Run},
      {{"--VERSION"}, Mode::Run},
      {{"--version", "extra"}, Mode::Version},
      {{"--help"}, Mode::Help},
      {{"-h", "x"}, Mode::Help},
      {{"/?"}, Mode::Help},
      {{"--HELP"}, Mode::Run},
      {{"send"}, Mode::Send},
      {{"SEND", "x"}, Mode::Run},
      {{"stop"}, Mode::Stop},
      {{"--stop"}, Mode::Stop},
      {{"Stop"}, Mode::Run},
      {{"--after-pid"}, Mode::AfterPid},
      {{"--logon-screen"}, Mode::LogonScreen},
      {{"--register-camera", "word"}, Mode::RegisterCamera},
      {{"--unregister-camera"}, Mode::UnregisterCamera},
      {{""}, Mode::Run},
      {{"x", "send"}, Mode::Run},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_mode(c.args).mode, c.mode) << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

TEST(AgentModes, SendTakesEveryFurtherArgumentAfterPidTheSecond) {
  auto send = select_mode({"send", "a", "--stop", "b c"});
  EXPECT_EQ(send.paths, (Args{"a", "--stop", "b c"}));
  EXPECT_TRUE(select_mode({"send"}).paths.empty());

  EXPECT_EQ(select_mode({"--after-pid", "+42", "99"}).pid, 42u);
  for (const char* bad : {"abc", "-5", "4294967296"}) {
    EXPECT_EQ(select_mode({"--after-pid", bad}).pid, std::nullopt) << bad;
  }
  EXPECT_EQ(select_mode({"--after-pid"}).pid, std::nullopt);
}

TEST(AgentPid, ParseTable) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"0", 0u},
      {"42", 42u},
      {"+42", 42u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"00000000000000000004294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"++5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5a", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_pid(text), want) << '"' << text << '"';
}

config::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AgentEnvironment, PortOverrideTable) {
  const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases = {
      {"47821", 47821}, {"+47820", 47820}, {"0", 0},         {"00080", 80},      {"65535", 65535},
      {"65536", 1234},  {"-1", 1234},      {" 47820", 1234}, {"47820 ", 1234},   {"", 1234},
      {"+", 1234},      {"4e4", 1234},     {std::nullopt, 1234},
  };
  for (const auto& [value, want] : cases) {
    config::Config c;
    c.network.port = 1234;
    std::map<std::string, std::string> vars;
    if (value) vars["CORVANE_PORT"] = *value;
    apply_port_override(c, env_of(vars));
    EXPECT_EQ(c.network.port, want) << (value ? *value : "(unset)");
  }
}

TEST(AgentEnvironment, PipeNameAndInstanceNameTable) {
  struct Case {
    std::optional<std::string> value;
    std::string pipe;
    std::string mutex;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "\\\\.\\pipe\\corvane-ui", "Global\\velmora-corvane-agent"},
      {"", "\\\\.\\pipe\\corvane-ui", "Global\\velmora-corvane-agent"},
      {"corvane-ui", "\\\\.\\pipe\\corvane-ui", "Global\\velmora-corvane-agent"},
      {"corvane-test", "\\\\.\\pipe\\corvane-test", "Global\\velmora-corvane-agent-pipecorvanetest"},
      {"t1", "\\\\.\\pipe\\t1", "Global\\velmora-corvane-agent-pipet1"},
      {"\\\\.\\pipe\\own", "\\\\.\\pipe\\own", "Global\\velmora-corvane-agent-pipeown"},
      {"\\", "\\\\.\\pipe\\\\", "Global\\velmora-corvane-agent-pipe"},
      {"\\\\", "\\\\", "Global\\velmora-corvane-agent-"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["CORVANE_PIPE"] = *c.value;
    const auto pipe = ui_pipe_name(env_of(vars));
    EXPECT_EQ(pipe, c.pipe) << (c.value ? *c.value : "(unset)");
    EXPECT_EQ(instance_mutex_name(pipe), c.mutex) << pipe;
  }
}

TEST(AgentEnvironment, DataRootChoosesTheFolders) {
  auto root = choose_agent_paths(env_of({{"CORVANE_DATA_ROOT", "/srv/cv"}, {"HOME", "/home/u"}}));
  EXPECT_FALSE(root.default_folders);
  EXPECT_EQ(root.paths.config_dir, std::filesystem::path("/srv/cv/config"));
  EXPECT_EQ(root.paths.data_dir, std::filesystem::path("/srv/cv/data"));

  for (auto vars : {std::map<std::string, std::string>{{"CORVANE_DATA_ROOT", ""}, {"HOME", "/home/u"}},
                    std::map<std::string, std::string>{{"HOME", "/home/u"}}}) {
    auto chosen = choose_agent_paths(env_of(vars));
    EXPECT_TRUE(chosen.default_folders);
    EXPECT_EQ(chosen.paths, config::default_agent_paths(env_of(vars)));
  }
}

TEST(AgentListenAddress, BindAddressTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "0.0.0.0"},        {"  192.168.1.5 \t", "192.168.1.5"}, {"::1", "::1"}, {" ::1 ", "::1"},
      {"localhost", "0.0.0.0"}, {"1.2.3", "0.0.0.0"},
      {"256.1.1.1", "0.0.0.0"},
  };
  for (const auto& [text, want] : cases) {
    config::Config c;
    c.network.bind_address = text;
    c.network.port = 40001;
    auto ep = engine_listen_address(c);
    EXPECT_EQ(ep.address().to_string(), want) << text;
    EXPECT_EQ(ep.port(), 40001);
  }
}

TEST(AgentListenAddress, UsesThePortAsTheEngineCorrectsIt) {
  // What the body binds: the corrected settings' port, which is also the one saved.
  config::Config c;
  c.network.port = 80;
  config::correct_config(c, config::CorrectionPoint::Start, "host");
  EXPECT_EQ(engine_listen_address(c).port(), 47820);
}

}  // namespace
}  // namespace cv::agent
