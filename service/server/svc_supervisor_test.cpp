#include "service/server/svc_supervisor.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

namespace cv::service {
namespace {

using namespace std::chrono_literals;

struct FakeProc final : ChildHandle {
  explicit FakeProc(std::uint32_t p) : pid(p) {}
  std::uint32_t pid;
};

struct Launch {
  std::string kind;  // "agent" or "winlogon"
  std::uint32_t session;
  std::string program;
  std::vector<std::string> args;
  std::uint32_t pid;
  std::vector<std::string> sections;  // SIDs of the camera sections held at the launch
};

class FakeOs final : public SupervisorOs {
public:
  std::uint32_t console = 0;
  std::map<std::uint32_t, std::string> users, sids;
  std::map<std::uint32_t, std::optional<std::uint32_t>> exit_codes;  // pid -> code once ended
  std::vector<Launch> launches;
  std::vector<std::uint32_t> terminated;
  std::set<std::string> mutexes, files;
  std::optional<std::uint32_t> running_agent;  // found by name in the console session
  bool open_ok = true;
  bool launch_fails = false;
  bool section_fails = false;
  std::vector<std::string> section_requests;  // SIDs, in order
  std::vector<std::string> held_sections;     // SIDs of the sections held now
  int attempts = 0;
  std::uint32_t next_pid = 100;

  std::uint32_t active_console_session() override { return console; }
  std::optional<std::string> session_user_name(std::uint32_t s) override {
    if (auto it = users.find(s); it != users.end()) return it->second;
    return std::nullopt;
  }
  std::optional<std::string> session_user_sid(std::uint32_t s) override {
    if (auto it = sids.find(s); it != sids.end()) return it->second;
    return std::nullopt;
  }
  std::expected<LaunchedChild, std::string> start(std::string kind, std::uint32_t s, const std::filesystem::path& p,
                                                  std::vector<std::string> args) {
    ++attempts;
    if (launch_fails) return std::unexpected("Access is denied. (0x80070005)");
    const auto pid = next_pid++;
    launches.push_back({std::move(kind), s, p.string(), std::move(args), pid, held_sections});
    exit_codes[pid] = std::nullopt;
    return LaunchedChild{std::make_unique<FakeProc>(pid), pid};
  }
  std::expected<LaunchedAgent, std::string> launch_agent_in_session(std::uint32_t s,
                                                                   const std::filesystem::path& p) override {
    auto r = start("agent", s, p, {});
    if (!r) return std::unexpected(r.error());
    return LaunchedAgent{std::move(*r), true};
  }
  std::expected<LaunchedChild, std::string> launch_on_winlogon(std::uint32_t s, const std::filesystem::path& p,
                                                              const std::vector<std::string>& a) override {
    return start("winlogon", s, p, a);
  }
  std::optional<std::uint32_t> find_agent_in_session(std::string_view image, std::uint32_t s) override {
    EXPECT_EQ(image, "corvane-agent.exe");
    return s == console ? running_agent : std::nullopt;
  }
  ChildPtr open_process(std::uint32_t pid) override {
    if (!open_ok) return nullptr;
    exit_codes.try_emplace(pid, std::nullopt);
    return std::make_unique<FakeProc>(pid);
  }
  bool mutex_exists(std::string_view n) override { return mutexes.contains(std::string(n)); }
  bool file_exists(const std::filesystem::path& p) override { return files.contains(p.string()); }
  std::expected<std::filesystem::path, std::string> own_executable() override {
    return std::filesystem::path("/svc/corvane-service.exe");
  }
  std::uint32_t own_pid() override { return 42; }
  std::optional<std::uint32_t> exit_code(ChildHandle& c) override { return exit_codes[static_cast<FakeProc&>(c).pid]; }
  void terminate(ChildHandle& c, std::uint32_t code) override {
    const auto pid = static_cast<FakeProc&>(c).pid;
    terminated.push_back(pid);
    exit_codes[pid] = code;
  }
  void wait(ChildHandle&, std::chrono::milliseconds) override {}
  struct HeldSection final : HeldObject {
    HeldSection(FakeOs& os, std::string sid) : os(os), sid(std::move(sid)) { os.held_sections.push_back(this->sid); }
    ~HeldSection() override { std::erase(os.held_sections, sid); }
    FakeOs& os;
    std::string sid;
  };
  std::expected<HeldPtr, std::string> hold_camera_section(std::string_view sid) override {
    section_requests.emplace_back(sid);
    if (section_fails) return std::unexpected("CreateFileMappingW: Access is denied. (0x80070005)");
    return std::make_unique<HeldSection>(*this, std::string(sid));
  }

  std::vector<Launch> of(std::string_view kind) const {
    std::vector<Launch> out;
    for (const auto& l : launches) {
      if (l.kind == kind) out.push_back(l);
    }
    return out;
  }
  void end(std::uint32_t pid, std::uint32_t code) { exit_codes[pid] = code; }
};

struct Switches {
  std::vector<bool> calls;
};

class SupervisorTest : public ::testing::Test {
protected:
  void SetUp() override {
    os.console = 1;
    os.users[1] = "PC\\anna";
    os.sids[1] = "S-1-5-21-1-2-3-1001";
  }
  std::unique_ptr<Supervisor> make(bool agent = true, bool helper = true) {
    auto mic = std::make_shared<CableMicState>(
        "/nonexistent/cable-mic.json",
        [this](bool v) -> std::expected<void, platform::PlatformError> {
          mic_calls.push_back(v);
          return {};
        },
        [](const std::filesystem::path&, std::string_view) -> std::expected<void, std::string> { return {}; });
    state = std::make_shared<ServiceState>(mic);
    return std::make_unique<Supervisor>(SupervisorConfig{"/svc", "/data/logon/config/identity.bin", agent, helper},
                                        state, os, clock.now());
  }
  // Runs one pass per second from now for `seconds` seconds.
  void run_for(Supervisor& s, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock.advance(1s);
      s.pass(clock.now());
    }
  }
  // Seconds of passes until a new agent launch appears (at most `limit`).
  int seconds_until_agent_start(Supervisor& s, int limit = 120) {
    const auto before = os.of("agent").size();
    for (int i = 1; i <= limit; ++i) {
      clock.advance(1s);
      s.pass(clock.now());
      if (os.of("agent").size() > before) return i;
    }
    return -1;
  }

  FakeOs os;
  ManualClock clock;
  std::shared_ptr<ServiceState> state;
  std::vector<bool> mic_calls;
};

TEST_F(SupervisorTest, BackoffTable) {
  const std::pair<std::uint32_t, int> table[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 30}, {9, 30},
                                                 {0xFFFFFFFFu, 30}};
  for (const auto& [n, s] : table) EXPECT_EQ(supervisor_backoff(n).count(), s) << n;
}

TEST_F(SupervisorTest, FirstAgentStartWaitsTwentySeconds) {
  auto s = make();
  s->pass(clock.now());
  EXPECT_TRUE(os.of("agent").empty());
  EXPECT_EQ(state->console_user_sid(), "S-1-5-21-1-2-3-1001");
  run_for(*s, 19);
  EXPECT_TRUE(os.of("agent").empty());
  run_for(*s, 1);
  ASSERT_EQ(os.of("agent").size(), 1u);
  EXPECT_EQ(os.of("agent")[0].program, (std::filesystem::path("/svc") / "corvane-agent.exe").string());
  EXPECT_TRUE(os.of("agent")[0].args.empty());
  EXPECT_EQ(os.of("agent")[0].session, 1u);
}

TEST_F(SupervisorTest, CrashesAreRestartedWithGrowingBackoffAndALongRunResetsIt) {
  auto s = make(true, false);
  s->pass(clock.now());
  ASSERT_EQ(seconds_until_agent_start(*s), 20);
  std::vector<int> delays;
  for (int crash = 0; crash < 7; ++crash) {
    run_for(*s, 5);  // each run lasts 5 s
    os.end(os.of("agent").back().pid, 0xC0000005);
    run_for(*s, 1);  // the pass that notices the exit
    delays.push_back(seconds_until_agent_start(*s));
  }
  // Counted from the noticed exit; the previous start lies further back each time.
  EXPECT_EQ(delays, (std::vector<int>{1, 2, 4, 8, 16, 30, 30}));
  run_for(*s, 61);
  os.end(os.of("agent").back().pid, 1);
  run_for(*s, 1);
  EXPECT_EQ(seconds_until_agent_start(*s), 1);
}

TEST_F(SupervisorTest, FailedStartsBackOffInsteadOfSpinning) {
  auto s = make(true, false);
  os.launch_fails = true;
  s->pass(clock.now());
  run_for(*s, 20);
  EXPECT_EQ(os.attempts, 1);
  run_for(*s, 60);  // retries 1, 2, 4, 8, 16 and 30 s after the previous attempt
  EXPECT_EQ(os.attempts, 6);
  os.launch_fails = false;
  EXPECT_EQ(seconds_until_agent_start(*s), 1);
}

TEST_F(SupervisorTest, ExitCodeZeroIsHeldUntilAnAgentIsSeenAgain) {
  auto s = make(true, false);
  s->pass(clock.now());
  ASSERT_EQ(seconds_until_agent_start(*s), 20);
  os.end(os.of("agent")[0].pid, 0);
  EXPECT_EQ(seconds_until_agent_start(*s, 120), -1);
  // The user starts it again: seen by its mutex, the hold is lifted.
  os.mutexes.insert(std::string(kAgentMutex));
  run_for(*s, 1);
  os.mutexes.clear();
  EXPECT_EQ(seconds_until_agent_start(*s), 1);
}

TEST_F(SupervisorTest, ARunningAgentIsAdoptedOrSeenByItsMutex) {
  {
    auto s = make(true, false);
    os.running_agent = 777;
    s->pass(clock.now());
    EXPECT_TRUE(s->tracks_agent());
    EXPECT_EQ(seconds_until_agent_start(*s, 40), -1);
    // The adopted agent crashes after 40 s: restarted after the back-off.
    os.running_agent.reset();
    os.end(777, 3);
    run_for(*s, 1);
    EXPECT_EQ(seconds_until_agent_start(*s), 1);
  }
  {
    os.launches.clear();
    os.running_agent = 778;
    os.open_ok = false;  // found but cannot be opened: the mutex decides
    os.mutexes.insert(std::string(kAgentMutex));
    auto s = make(true, false);
    s->pass(clock.now());
    EXPECT_FALSE(s->tracks_agent());
    EXPECT_EQ(seconds_until_agent_start(*s, 40), -1);
    os.mutexes.clear();
    os.running_agent.reset();
    EXPECT_EQ(seconds_until_agent_start(*s), 1);
  }
}

TEST_F(SupervisorTest, AKeyChangeRestartsTheWaitAndTheHelperAndRaisesAccessChangedOnce) {
  auto s = make();
  s->pass(clock.now());
  ASSERT_EQ(os.of("winlogon").size(), 1u);
  const auto h1 = os.of("winlogon")[0];
  EXPECT_EQ(h1.program, "/svc/corvane-service.exe");
  EXPECT_EQ(h1.args, (std::vector<std::string>{"--helper", "--parent-pid", "42", "--user-sid", "S-1-5-21-1-2-3-1001"}));
  EXPECT_EQ(state->helper_status(), (HelperStatusRecord{h1.pid, 1, true}));
  run_for(*s, 5);
  // Another user signs in on the same session.
  os.users[1] = "PC\\bert";
  os.sids[1] = "S-1-5-21-1-2-3-1002";
  run_for(*s, 1);
  EXPECT_EQ(os.terminated, std::vector<std::uint32_t>{h1.pid});
  EXPECT_EQ(state->console_user_sid(), "S-1-5-21-1-2-3-1002");
  run_for(*s, 1);
  ASSERT_EQ(os.of("winlogon").size(), 2u);
  EXPECT_EQ(os.of("winlogon")[1].args.back(), "S-1-5-21-1-2-3-1002");
  EXPECT_TRUE(os.of("agent").empty());
  EXPECT_EQ(seconds_until_agent_start(*s), 19);  // 20 s from the pass that saw the new key
  // Sign-out: no user, the helper comes back without --user-sid, the SID is gone.
  os.users.erase(1);
  run_for(*s, 2);
  EXPECT_EQ(state->console_user_sid(), std::nullopt);
  EXPECT_EQ(os.of("winlogon").back().args, (std::vector<std::string>{"--helper", "--parent-pid", "42"}));
}

TEST_F(SupervisorTest, LogonScreenAgentRunsOnlyWithoutAUserAndWithAProfile) {
  os.users.clear();
  os.files.insert("/data/logon/config/identity.bin");
  auto s = make(true, false);
  s->pass(clock.now());
  ASSERT_EQ(os.of("winlogon").size(), 1u);
  EXPECT_EQ(os.of("winlogon")[0].args, std::vector<std::string>{"--logon-screen"});
  EXPECT_EQ(os.of("winlogon")[0].program, (std::filesystem::path("/svc") / "corvane-agent.exe").string());
  const auto pid = os.of("winlogon")[0].pid;
  // It ends with 0: held.
  os.end(pid, 0);
  run_for(*s, 40);
  EXPECT_EQ(os.of("winlogon").size(), 1u);
  // A user signs in: nothing to stop; the session id changes later, which lifts the hold.
  os.console = 2;
  run_for(*s, 1);
  ASSERT_EQ(os.of("winlogon").size(), 2u);
  EXPECT_EQ(os.of("winlogon")[1].session, 2u);
  os.users[2] = "PC\\anna";
  run_for(*s, 1);
  EXPECT_EQ(os.terminated, std::vector<std::uint32_t>{os.of("winlogon")[1].pid});
  EXPECT_FALSE(s->tracks_logon_agent());
}

TEST_F(SupervisorTest, StopSequenceEndsHelperAndLogonAgentButNotTheUserAgent) {
  os.files.insert("/data/logon/config/identity.bin");
  auto s = make();
  s->pass(clock.now());
  run_for(*s, 20);
  ASSERT_EQ(os.of("agent").size(), 1u);
  const auto helper = os.of("winlogon")[0].pid;
  ASSERT_EQ(os.held_sections.size(), 1u);
  s->stop_sequence();
  EXPECT_EQ(os.terminated, std::vector<std::uint32_t>{helper});
  EXPECT_EQ(state->helper_status(), HelperStatusRecord{});
  EXPECT_TRUE(os.held_sections.empty());  // the running agent keeps its own opening
}

// An agent that is not elevated cannot create the global camera section: the service makes it
// for the console user before that user's agent starts, and keeps it across the agent's restarts.
TEST_F(SupervisorTest, TheCameraSectionIsHeldForTheConsoleUserFromBeforeTheFirstAgentStart) {
  auto s = make(true, false);
  s->pass(clock.now());
  EXPECT_EQ(os.held_sections, std::vector<std::string>{"S-1-5-21-1-2-3-1001"});
  ASSERT_EQ(seconds_until_agent_start(*s), 20);
  EXPECT_EQ(os.of("agent")[0].sections, std::vector<std::string>{"S-1-5-21-1-2-3-1001"});
  run_for(*s, 5);
  os.end(os.of("agent")[0].pid, 0xC0000005);
  run_for(*s, 1);
  ASSERT_EQ(seconds_until_agent_start(*s), 1);
  EXPECT_EQ(os.of("agent")[1].sections, std::vector<std::string>{"S-1-5-21-1-2-3-1001"});
  EXPECT_EQ(os.section_requests.size(), 1u);  // one section, not one per pass or start

  // Another user: the old user's section goes before the new one is made, then that user's agent.
  os.users[1] = "PC\bert";
  os.sids[1] = "S-1-5-21-1-2-3-1002";
  run_for(*s, 1);
  EXPECT_EQ(os.held_sections, std::vector<std::string>{"S-1-5-21-1-2-3-1002"});
  ASSERT_EQ(seconds_until_agent_start(*s), 20);
  EXPECT_EQ(os.of("agent").back().sections, std::vector<std::string>{"S-1-5-21-1-2-3-1002"});

  // Sign-out: nobody's section.
  os.users.erase(1);
  run_for(*s, 1);
  EXPECT_TRUE(os.held_sections.empty());
  EXPECT_FALSE(s->holds_camera_section());
  EXPECT_EQ(os.section_requests, (std::vector<std::string>{"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1002"}));
}

TEST_F(SupervisorTest, AnAdoptedAgentGetsTheSectionToo) {
  os.running_agent = 777;
  auto s = make(true, false);
  s->pass(clock.now());
  EXPECT_TRUE(s->tracks_agent());
  EXPECT_EQ(os.held_sections, std::vector<std::string>{"S-1-5-21-1-2-3-1001"});
}

TEST_F(SupervisorTest, ASectionThatCannotBeMadeIsTriedAgainAndDoesNotHoldUpTheAgent) {
  auto s = make(true, false);
  os.section_fails = true;
  s->pass(clock.now());
  ASSERT_EQ(seconds_until_agent_start(*s), 20);
  EXPECT_TRUE(os.of("agent")[0].sections.empty());
  EXPECT_EQ(os.section_requests.size(), 21u);  // once a pass
  os.section_fails = false;
  run_for(*s, 1);
  EXPECT_EQ(os.held_sections, std::vector<std::string>{"S-1-5-21-1-2-3-1001"});
  run_for(*s, 3);
  EXPECT_EQ(os.section_requests.size(), 22u);
}

TEST_F(SupervisorTest, NoSectionWithoutTheUsersSidOrWithoutManagingAgents) {
  struct Case {
    bool sid_known;
    bool manage_agent;
  };
  for (const auto c : {Case{false, true}, Case{true, false}}) {
    os.launches.clear();
    os.section_requests.clear();
    if (c.sid_known) {
      os.sids[1] = "S-1-5-21-1-2-3-1001";
    } else {
      os.sids.erase(1);
    }
    auto s = make(c.manage_agent, false);
    s->pass(clock.now());
    run_for(*s, 25);
    EXPECT_TRUE(os.section_requests.empty()) << c.sid_known << c.manage_agent;
    // Without a SID the agent still starts, and makes the section itself where it may.
    EXPECT_EQ(os.of("agent").size(), c.manage_agent ? 1u : 0u);
  }
}

TEST_F(SupervisorTest, CableMicIsHiddenOnEachChangeToNoAgentWhenManaged) {
  auto s = make(false, false);
  (void)state->cable_mic->set_cable_mic(true, true);
  mic_calls.clear();
  s->pass(clock.now());  // first pass, no agent (and --no-agent): hidden
  run_for(*s, 3);
  EXPECT_EQ(mic_calls, std::vector<bool>{false});
  os.mutexes.insert(std::string(kAgentMutex));
  run_for(*s, 1);
  os.mutexes.clear();
  run_for(*s, 2);
  EXPECT_EQ(mic_calls, (std::vector<bool>{false, false}));
  s->stop_sequence();
  EXPECT_EQ(mic_calls, (std::vector<bool>{false, false, true}));
}

TEST_F(SupervisorTest, NoConsoleSessionStopsTheHelper) {
  auto s = make(false, true);
  s->pass(clock.now());
  ASSERT_TRUE(s->tracks_helper());
  os.console = 0xFFFFFFFFu;
  run_for(*s, 1);
  EXPECT_FALSE(s->tracks_helper());
  EXPECT_EQ(state->helper_status(), HelperStatusRecord{});
  EXPECT_EQ(state->console_user_sid(), std::nullopt);
}

TEST_F(SupervisorTest, AKilledHelperIsRestartedAfterTheBackoff) {
  auto s = make(false, true);
  s->pass(clock.now());
  run_for(*s, 3);
  os.end(os.of("winlogon")[0].pid, 1);
  run_for(*s, 1);  // noticed
  EXPECT_EQ(state->helper_status(), HelperStatusRecord{});
  run_for(*s, 1);
  EXPECT_EQ(os.of("winlogon").size(), 2u);  // one short run: 1 s
  EXPECT_EQ(state->helper_status().pid, os.of("winlogon")[1].pid);
}

TEST_F(SupervisorTest, TheThreadStopsOnStopAndReportsItsDeath) {
  auto s = make(false, false);
  BlockingQueue<ServiceEvent> q;
  q.push(event::SessionChange{5, 3});
  q.push(event::Stop{});
  bool died = false;
  supervisor_thread_main(*s, q, clock, [&] { died = true; });
  EXPECT_FALSE(died);

  // A pass that throws ends the thread and tells the service.
  struct Throwing final : cv::Clock {
    steady::time_point now() const override { throw std::runtime_error("boom"); }
    system::time_point wall() const override { return {}; }
  } bad;
  BlockingQueue<ServiceEvent> q2;
  supervisor_thread_main(*s, q2, bad, [&] { died = true; });
  EXPECT_TRUE(died);
}

TEST(SupervisorText, DurationsAndSessionChangeNames) {
  EXPECT_EQ(duration_text(std::chrono::seconds(5)), "5s");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(duration_text(std::chrono::nanoseconds(40)), "40ns");
  EXPECT_EQ(session_change_name(5), "logon");
  EXPECT_EQ(session_change_name(9), "remote control");
  EXPECT_EQ(session_change_name(10), "unknown");
}

}  // namespace
}  // namespace cv::service
