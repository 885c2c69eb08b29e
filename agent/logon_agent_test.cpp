// The logon-screen agent's outcomes, one start each, over a played system: what it logs, its
// exit code, whether it held the mutex, which owners it asked and whether it read the settings.
#include "agent/logon_agent.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "base/temp_dir_for_test.hpp"
#include "files/names.hpp"

namespace cv::agent {
namespace {

namespace fs = std::filesystem;

struct Played {
  fs::path base = "/pd/velmora/Corvane";
  config::AgentPaths profile = config::paths_from_root(base / "logon");
  bool identity_is_file = true;
  std::optional<fs::path> foreign;                 // the path whose owner is an ordinary user
  std::optional<fs::path> unreadable_owner;        // the path whose owner cannot be read
  bool other_agent = false;
  std::optional<std::string> config_error;
  bool logon_screen = true;
  int runtime_code = 0;

  std::vector<fs::path> asked;
  int held = 0, max_held = 0, config_reads = 0, runs = 0;
  bool held_while_running = false;
};

class HeldMutex final : public os::InstanceGuard {
public:
  explicit HeldMutex(int& held) : held_(held) { ++held_; }
  ~HeldMutex() override { --held_; }

private:
  int& held_;
};

LogonAgentSystem system_of(Played& p) {
  LogonAgentSystem s;
  s.machine_data_dir = p.base;
  s.is_regular_file = [&p](const fs::path& f) { return f == config::identity_file_path(p.profile) && p.identity_is_file; };
  s.refuse_links = [](const fs::path&, const fs::path&) -> std::expected<void, std::string> { return {}; };
  s.owned_by_system_or_admins = [&p](const fs::path& f) -> std::expected<bool, std::string> {
    p.asked.push_back(f);
    if (p.unreadable_owner == f) return std::unexpected(std::string("The system cannot find the file specified."));
    return p.foreign != f;
  };
  s.acquire_mutex = [&p](const std::string& name) -> std::expected<std::unique_ptr<os::InstanceGuard>, os::GuardError> {
    EXPECT_EQ(name, "Global\\velmora-corvane-logon-agent");
    if (p.other_agent) return std::unexpected(os::GuardError{true, "exists"});
    auto g = std::make_unique<HeldMutex>(p.held);
    p.max_held = std::max(p.max_held, p.held);
    return g;
  };
  s.load_config = [&p](const fs::path& f) -> std::expected<config::Config, std::string> {
    EXPECT_EQ(f, config::config_file_path(p.profile));
    ++p.config_reads;
    if (p.config_error) return std::unexpected(*p.config_error);
    config::Config c;
    c.general.logon_screen = p.logon_screen;
    return c;
  };
  s.prepare_desktop = [] {};
  s.run = [&p](config::AgentPaths profile, config::Config) {
    EXPECT_EQ(profile.config_dir, p.profile.config_dir);
    ++p.runs;
    p.held_while_running = p.held == 1;
    return p.runtime_code;
  };
  return s;
}

TEST(LogonScreenAgent, OutcomeTable) {
  test::TempDir logs;
  auto guard = log::init_logging(logs.path(), "logon-agent", "info");
  ASSERT_TRUE(guard && guard->active());
  std::size_t seen = 0;
  // The lines logged since the last call, without their time stamps.
  auto new_lines = [&]() {
    guard->release();  // writes what is queued
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(logs.path())) {
      std::ifstream in(e.path());
      std::string line;
      std::size_t n = 0;
      while (std::getline(in, line)) {
        if (n++ < seen) continue;
        out.push_back(line.substr(line.find(' ') + 1));
      }
      seen = n;
    }
    guard = log::init_logging(logs.path(), "logon-agent", "info");
    return out;
  };

  const Played base;
  const auto peers = config::peers_file_path(base.profile);
  const auto cfg = config::config_file_path(base.profile);
  struct Case {
    const char* what;
    std::function<void(Played&)> set;
    std::string line;  // after "logon-screen agent starting"
    int code;
    int max_held;
    std::size_t owners_asked;
    int config_reads;
    int runs;
  };
  const std::string reject = "ERROR corvane_agent: logon-screen profile rejected: ";
  const std::vector<Case> cases = {
      {"no profile", [](Played& p) { p.identity_is_file = false; },
       " INFO corvane_agent: no logon-screen profile (the user's agent has not written one yet)", 0, 0, 0, 0, 0},
      {"peers.toml of an ordinary user", [&](Played& p) { p.foreign = peers; },
       reject + files::path_to_utf8(peers) + " is not owned by SYSTEM or Administrators", 0, 0, 4, 0, 0},
      {"config.toml missing", [&](Played& p) { p.unreadable_owner = cfg; },
       reject + files::path_to_utf8(cfg) + ": The system cannot find the file specified.", 0, 0, 5, 0, 0},
      {"another logon-screen agent", [](Played& p) { p.other_agent = true; },
       " INFO corvane_agent: logon-screen agent already running", 0, 0, 5, 0, 0},
      {"settings of a newer schema", [](Played& p) { p.config_error = "config schema_version 9 is newer than this build (1)"; },
       "ERROR corvane_agent: logon-screen config unreadable: config schema_version 9 is newer than this build (1)", 0, 1, 5,
       1, 0},
      {"switched off", [](Played& p) { p.logon_screen = false; },
       " INFO corvane_agent: control at the logon screen is switched off", 0, 1, 5, 1, 0},
      {"runs", [](Played& p) { p.runtime_code = 0; }, "", 0, 1, 5, 1, 1},
      {"the runtime fails", [](Played& p) { p.runtime_code = 1; }, "", 1, 1, 5, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Played p;
    c.set(p);
    EXPECT_EQ(run_logon_agent_on(system_of(p)), c.code);
    const auto lines = new_lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(" INFO corvane_agent: logon-screen agent starting version=")) << lines[0];
    if (c.line.empty()) {
      EXPECT_EQ(lines.size(), 1u);
    } else {
      EXPECT_EQ(lines, (std::vector<std::string>{lines[0], c.line}));
    }
    EXPECT_EQ(p.max_held, c.max_held);
    EXPECT_EQ(p.held, 0) << "the mutex is closed at the end";
    ASSERT_EQ(p.asked.size(), c.owners_asked);
    // The owners in their order: root, configuration folder, identity, peers, settings.
    const std::vector<fs::path> order = {base.profile.config_dir.parent_path(), base.profile.config_dir,
                                         config::identity_file_path(base.profile), peers, cfg};
    EXPECT_EQ(p.asked, std::vector<fs::path>(order.begin(), order.begin() + static_cast<long>(c.owners_asked)));
    EXPECT_EQ(p.config_reads, c.config_reads);
    EXPECT_EQ(p.runs, c.runs);
    if (c.runs) {
      EXPECT_TRUE(p.held_while_running);
    }
  }
}

}  // namespace
}  // namespace cv::agent
