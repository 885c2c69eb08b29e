#include "display/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <future>
#include <map>
#include <stdexcept>

#include "base/atomic_file.hpp"
#include "base/temp_dir_for_test.hpp"
#include "display/owner_check.hpp"

namespace cv::display {
namespace {

using namespace std::chrono_literals;

// A display facility whose answers the test scripts, per operation, in order; an operation
// with no scripted answer left succeeds. A "hang" blocks until the test ends.
class ScriptedDisplay final : public platform::DisplayControl {
public:
  struct Answer {
    bool ok = true;
    bool hang = false;
    bool throws = false;  // the operation dies with an exception instead of answering
  };
  ~ScriptedDisplay() override { release(); }
  void script(const std::string& op, std::vector<Answer> answers) {
    std::lock_guard lk(mu_);
    answers_[op] = std::move(answers);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void release() { hang_.set_value_once(); }

  bool virtual_display_status() override { return true; }
  std::expected<std::uint32_t, PlatformError> enable_virtual_display(Mode, std::optional<std::string>) override {
    if (auto e = take("enable")) return std::unexpected(*e);
    return 7u;
  }
  std::expected<void, PlatformError> disable_virtual_display() override { return as_void(take("disable")); }
  std::expected<std::string, PlatformError> save_topology() override {
    if (auto e = take("save")) return std::unexpected(*e);
    return std::string(R"({"saved":"layout"})");
  }
  std::expected<void, PlatformError> restore_topology(const std::string& text) override {
    return as_void(take("restore:" + text));
  }
  std::expected<void, PlatformError> apply_focus_configuration(std::uint32_t, bool) override {
    return as_void(take("focus"));
  }
  std::expected<std::uint32_t, PlatformError> set_virtual_scale(std::uint32_t, std::uint32_t pct) override {
    if (auto e = take("scale")) return std::unexpected(*e);
    return pct;
  }

private:
  struct Gate {
    std::promise<void> p;
    std::shared_future<void> f = p.get_future().share();
    std::once_flag once;
    void set_value_once() {
      std::call_once(once, [&] { p.set_value(); });
    }
  };
  static std::expected<void, PlatformError> as_void(std::optional<PlatformError> e) {
    if (e) return std::unexpected(*e);
    return {};
  }
  std::optional<PlatformError> take(const std::string& call) {
    Answer a;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(call);
      const std::string op = call.substr(0, call.find(':'));
      auto& q = answers_[op];
      if (!q.empty()) {
        a = q.front();
        q.erase(q.begin());
      }
    }
    if (a.hang) hang_.f.wait();
    if (a.throws) throw std::runtime_error(call + " crashed");
    if (!a.ok) return PlatformError::other(call + " refused");
    return std::nullopt;
  }
  mutable std::mutex mu_;
  std::map<std::string, std::vector<ScriptedDisplay::Answer>> answers_;
  std::vector<std::string> calls_;
  Gate hang_;
};

// The scripted steps answer at once; the limits only bound a step that hangs. 5 s was once too
// short for a step's thread to start under wine on a busy two-core machine.
DisplayStepLimits quick() {
  DisplayStepLimits l;
  l.save_topology = l.enable_virtual = l.use_as_only_display = l.restore_topology = l.disable_virtual = 60'000ms;
  l.retry_pause = 0ms;
  return l;
}

struct Fixture {
  test::TempDir dir;
  std::shared_ptr<ScriptedDisplay> display = std::make_shared<ScriptedDisplay>();
  bool owner_alive = false;
  std::unique_ptr<FocusDisplaySession> session;
  explicit Fixture(DisplayStepLimits limits = quick()) {
    session = std::make_unique<FocusDisplaySession>(
        dir / "topology.json", limits, display, [this](std::uint32_t, std::uint64_t) { return owner_alive; },
        SessionEnv{4242, [] { return std::uint64_t{1'700'000'000'000}; }});
  }
  ~Fixture() { display->release(); }
  bool files_exist() const {
    return std::filesystem::exists(dir / "topology.json") || std::filesystem::exists(dir / "topology.focus-marker.json");
  }
};

const FocusDisplayOptions kOptions{std::nullopt, 150u, true};

TEST(FocusSession, StartThenEnd) {
  Fixture f;
  auto id = f.session->start_focus_session({2560, 1440, 144}, kOptions);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, 7u);
  EXPECT_EQ(f.session->state(), FocusDisplayState::Streaming);
  auto marker = read_focus_marker(f.dir / "topology.focus-marker.json");
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, (FocusMarker{"focus", 4242, 1'700'000'000'000, false}));
  EXPECT_EQ(read_topology_file(f.dir / "topology.json"), R"({"saved":"layout"})");

  auto again = f.session->start_focus_session({1920, 1080, 60}, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "focus display session already active (Streaming)");

  ASSERT_TRUE(f.session->end_focus_session());
  EXPECT_EQ(f.session->state(), FocusDisplayState::Off);
  EXPECT_FALSE(f.files_exist());
  EXPECT_EQ(f.display->calls(), (std::vector<std::string>{"save", "enable", "focus", "scale",
                                                          R"(restore:{"saved":"layout"})", "disable"}));
  const auto before = f.display->calls().size();
  ASSERT_TRUE(f.session->end_focus_session()) << "an end while off does nothing";
  EXPECT_EQ(f.display->calls().size(), before);
}

TEST(FocusSession, FailuresOfTheStart) {
  struct Row {
    const char* name;
    std::map<std::string, std::vector<ScriptedDisplay::Answer>> script;
    std::string error;
    FocusDisplayState state;
    bool files_left;
  };
  const ScriptedDisplay::Answer no{false, false};
  const std::vector<Row> rows = {
      {"save refused", {{"save", {no}}}, "save refused", FocusDisplayState::Off, false},
      {"focus switch refused, rollback works", {{"focus", {no}}}, "focus refused", FocusDisplayState::Off, false},
      {"enable refused, restore needs a retry", {{"enable", {no}}, {"restore", {no, no}}}, "enable refused",
       FocusDisplayState::Off, false},
      {"rollback restore keeps failing", {{"focus", {no}}, {"restore", {no, no, no}}},
       R"(focus refused; rollback also failed: restore:{"saved":"layout"} refused (will retry at next start))",
       FocusDisplayState::Stopping, true},
      {"scale refused never fails the start", {{"scale", {no}}}, "", FocusDisplayState::Streaming, true},
  };
  for (const auto& r : rows) {
    Fixture f;
    for (const auto& [op, answers] : r.script) f.display->script(op, answers);
    auto got = f.session->start_focus_session({1920, 1080, 60}, kOptions);
    if (r.error.empty()) {
      EXPECT_TRUE(got) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().display(), r.error) << r.name;
    }
    EXPECT_EQ(f.session->state(), r.state) << r.name;
    EXPECT_EQ(f.files_exist(), r.files_left) << r.name;
    if (r.state == FocusDisplayState::Stopping) {
      // The fallback switched the monitor off once; the end can finish later.
      auto calls = f.display->calls();
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "disable"), 1) << r.name;
      auto again = f.session->start_focus_session({1920, 1080, 60}, {});
      EXPECT_EQ(again.error().display(), "focus display session already active (Stopping)");
      ASSERT_TRUE(f.session->end_focus_session()) << r.name;
      EXPECT_FALSE(f.files_exist());
    }
  }
}

TEST(FocusSession, HangingStepEndsAtItsLimit) {
  auto limits = quick();
  limits.save_topology = 50ms;
  Fixture f(limits);
  f.display->script("save", {{true, true}});
  auto got = f.session->start_focus_session({1920, 1080, 60}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "save-topology: timed out after 50 ms");
  EXPECT_EQ(f.session->state(), FocusDisplayState::Off);
  EXPECT_FALSE(f.files_exist());
  // The late answer, once it comes, is not the session's.
  f.display->release();
  EXPECT_EQ(f.session->state(), FocusDisplayState::Off);
}

// Every step under a limit of its own: a step that hangs ends at that limit with its name and
// the limit in the text, and one whose operation dies says so, for the start and for the end.
TEST(FocusSession, StepTextsWithInjectedLimits) {
  using A = ScriptedDisplay::Answer;
  const A hang{true, true}, dies{true, false, true};
  struct Row {
    const char* op;
    std::vector<A> answers;
    void (*limit)(DisplayStepLimits&);
    bool at_end;
    std::string error;
    FocusDisplayState state;
    bool files_left;
  };
  const std::vector<Row> rows = {
      {"save", {hang}, [](DisplayStepLimits& l) { l.save_topology = 40ms; }, false,
       "save-topology: timed out after 40 ms", FocusDisplayState::Off, false},
      {"enable", {hang}, [](DisplayStepLimits& l) { l.enable_virtual = 60ms; }, false,
       "enable-virtual: timed out after 60 ms", FocusDisplayState::Off, false},
      {"focus", {hang}, [](DisplayStepLimits& l) { l.use_as_only_display = 70ms; }, false,
       "use-as-only-display: timed out after 70 ms", FocusDisplayState::Off, false},
      {"save", {dies}, [](DisplayStepLimits&) {}, false, "save-topology: worker panicked", FocusDisplayState::Off,
       false},
      {"focus", {dies}, [](DisplayStepLimits&) {}, false, "use-as-only-display: worker panicked",
       FocusDisplayState::Off, false},
      {"restore", {hang, hang, hang}, [](DisplayStepLimits& l) { l.restore_topology = 30ms; }, true,
       "restore-topology: timed out after 30 ms", FocusDisplayState::Stopping, true},
      {"disable", {dies, dies, dies}, [](DisplayStepLimits&) {}, true, "disable-virtual: worker panicked",
       FocusDisplayState::Stopping, true},
      {"disable", {hang, hang, hang}, [](DisplayStepLimits& l) { l.disable_virtual = 20ms; }, true,
       "disable-virtual: timed out after 20 ms", FocusDisplayState::Stopping, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    auto limits = quick();
    r.limit(limits);
    Fixture f(limits);
    if (r.at_end) {
      ASSERT_TRUE(f.session->start_focus_session({1920, 1080, 60}, {}));
    }
    f.display->script(r.op, r.answers);
    std::expected<void, PlatformError> got;
    if (r.at_end) {
      got = f.session->end_focus_session();
    } else if (auto id = f.session->start_focus_session({1920, 1080, 60}, {}); !id) {
      got = std::unexpected(id.error());
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), r.error);
    EXPECT_EQ(f.session->state(), r.state);
    EXPECT_EQ(f.files_exist(), r.files_left);
    if (r.at_end) {
      // The failed end kept what it needs: the recovery of the next start (with limits of its
      // own, not the short one given here) finishes the session.
      f.display->release();
      auto again = recover_display_state(f.dir / "topology.json", f.display, quick(),
                                         [](std::uint32_t, std::uint64_t) { return false; }, 1);
      ASSERT_TRUE(again) << again.error().display();
      EXPECT_EQ(again->kind, RecoveryOutcome::Kind::Recovered);
      EXPECT_FALSE(f.files_exist());
    }
  }
}

TEST(FocusSession, TopologyThatCannotBePersistedStopsBeforeTheDisplayChanges) {
  Fixture f;
  // A folder in the topology file's place: the atomic write's rename cannot replace it.
  std::filesystem::create_directories(f.dir / "topology.json" / "in-the-way");
  auto got = f.session->start_focus_session({1920, 1080, 60}, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().display().starts_with("cannot persist topology for crash recovery: "))
      << got.error().display();
  EXPECT_EQ(f.session->state(), FocusDisplayState::Off);
  EXPECT_EQ(f.display->calls(), std::vector<std::string>{"save"}) << "nothing on the display was touched";
  EXPECT_FALSE(std::filesystem::exists(f.dir / "topology.focus-marker.json"));
}

TEST(FocusSession, DisableFailingKeepsRestoredMarker) {
  Fixture f;
  ASSERT_TRUE(f.session->start_focus_session({1920, 1080, 60}, {}));
  f.display->script("disable", {{false}, {false}, {false}});
  ASSERT_FALSE(f.session->end_focus_session());
  EXPECT_EQ(f.session->state(), FocusDisplayState::Stopping);
  auto m = read_focus_marker(f.dir / "topology.focus-marker.json");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->topology_restored);
  ASSERT_TRUE(f.session->end_focus_session());
  auto calls = f.display->calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("restore"); }), 1)
      << "the second end only switches the monitor off";
}

TEST(FocusSession, AttemptsZeroRunsOnce) {
  auto limits = quick();
  limits.attempts = 0;
  Fixture f(limits);
  ASSERT_TRUE(f.session->start_focus_session({1920, 1080, 60}, {}));
  f.display->script("restore", {{false}, {false}});
  ASSERT_FALSE(f.session->end_focus_session());
  auto calls = f.display->calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("restore"); }), 1);
}

TEST(Recovery, Outcomes) {
  struct Row {
    const char* name;
    std::optional<std::string> marker;    // file bytes
    std::optional<std::string> topology;  // saved text
    bool owner_alive;
    RecoveryOutcome outcome;
    std::vector<std::string> calls;
    bool files_left;
  };
  const std::string live = focus_marker_text({"focus", 99, 5, false});
  const std::vector<Row> rows = {
      {"no marker", std::nullopt, "T", false, {}, {}, true},
      {"owner alive", live, "T", true, {RecoveryOutcome::Kind::OwnerAlive, 99}, {}, true},
      {"dead owner", live, "T", false, {RecoveryOutcome::Kind::Recovered}, {"restore:T", "disable"}, false},
      {"already restored", focus_marker_text({"focus", 99, 5, true}), "T", false, {RecoveryOutcome::Kind::Recovered},
       {"disable"}, false},
      {"unknown state", focus_marker_text({"other", 99, 5, false}), "T", true, {}, {}, false},
      {"broken marker is a dead pid 0", std::string("{\"state\":"), "T", true, {RecoveryOutcome::Kind::Recovered},
       {"restore:T", "disable"}, false},
      {"marker without topology", live, std::nullopt, false, {RecoveryOutcome::Kind::Recovered},
       {"restore:", "disable"}, false},
  };
  for (const auto& r : rows) {
    test::TempDir dir;
    auto display = std::make_shared<ScriptedDisplay>();
    const auto paths = session_paths(dir / "topology.json");
    if (r.topology) {
      ASSERT_TRUE(write_topology_file(paths.topology, *r.topology));
    }
    if (r.marker) {
      ASSERT_TRUE(write_file_atomic(paths.marker, *r.marker));
    }
    auto got = recover_display_state(paths.topology, display, quick(),
                                     [&](std::uint32_t, std::uint64_t) { return r.owner_alive; }, 1);
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(*got, r.outcome) << r.name << ": " << got->debug();
    EXPECT_EQ(display->calls(), r.calls) << r.name;
    EXPECT_EQ(std::filesystem::exists(paths.topology) || std::filesystem::exists(paths.marker), r.files_left) << r.name;
  }
}

TEST(Recovery, LiveOwnerRefusesANewStart) {
  Fixture f;
  ASSERT_TRUE(write_focus_marker(f.dir / "topology.focus-marker.json", {"focus", 4242, 1, false}));
  f.owner_alive = true;
  auto got = f.session->start_focus_session({1920, 1080, 60}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "another process (pid 4242) owns the focus display state");
  EXPECT_EQ(f.session->state(), FocusDisplayState::Off);
  EXPECT_TRUE(f.display->calls().empty());
}

TEST(StateFiles, Forms) {
  std::string saved(90, 'a');
  saved += std::string(10, '"');
  const auto text = topology_file_text(saved);
  EXPECT_EQ(text.size(), 126u);
  EXPECT_EQ(parse_topology_file(text), saved);
  EXPECT_EQ(focus_marker_text({"focus", 4242, 17, true}),
            "{\n  \"state\": \"focus\",\n  \"pid\": 4242,\n  \"started\": 17,\n  \"topology_restored\": true\n}");
  struct Row {
    std::string path, marker;
  };
  for (const auto& [path, marker] : std::vector<Row>{{"d/topology.json", "d/topology.focus-marker.json"},
                                                      {"d/display.state.json", "d/display.state.focus-marker.json"},
                                                      {"d/", "d/topology.focus-marker.json"},
                                                      {"d/.hidden", "d/.hidden.focus-marker.json"},
                                                      {"d/plain", "d/plain.focus-marker.json"}}) {
    EXPECT_EQ(focus_marker_path(path).generic_string(), marker) << path;
  }
  // Readers: layout free, every field required, no key twice, nothing after the value.
  for (const auto& bad : {R"({"state":"focus","pid":1,"started":2})",
                          R"({"state":"focus","pid":1,"pid":1,"started":2,"topology_restored":false})",
                          R"({"state":"focus","pid":-1,"started":2,"topology_restored":false})",
                          R"({"state":"focus","pid":4294967296,"started":2,"topology_restored":false})",
                          R"({"state":"focus","pid":1,"started":2,"topology_restored":false} x)", "\xff"}) {
    EXPECT_FALSE(parse_focus_marker(bad)) << bad;
  }
  EXPECT_TRUE(parse_focus_marker(" {\"x\":[1],\"topology_restored\":false,\"started\":2,\"pid\":1,\"state\":\"s\"}\n"));
  EXPECT_FALSE(parse_topology_file(R"({"data":"a","data":"b"})"));
  EXPECT_EQ(parse_topology_file(R"( {"other":1, "data":"x\"y"} )"), "x\"y");
}

TEST(OwnerCheck, Table) {
  using O = ProcessFacts::Open;
  struct Row {
    std::uint32_t pid;
    ProcessFacts facts;
    std::uint64_t started;
    bool alive;
  };
  const std::uint64_t t = 1'000'000;
  const std::vector<Row> rows = {
      {0, {O::Opened, true, t}, t, false},
      {5, {O::AccessDenied, false, std::nullopt}, t, true},
      {5, {O::Failed, false, std::nullopt}, t, false},
      {5, {O::Opened, false, t}, t, false},
      {5, {O::Opened, true, std::nullopt}, t, true},
      {5, {O::Opened, true, t + 10'000}, t, true},
      {5, {O::Opened, true, t + 10'001}, t, false},
      {5, {O::Opened, true, ~0ull}, ~0ull - 5, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(marker_owner_alive(r.pid, r.started, [&](std::uint32_t) { return r.facts; }), r.alive)
        << r.pid << " created " << r.facts.created_ms.value_or(0);
  }
}

}  // namespace
}  // namespace cv::display
