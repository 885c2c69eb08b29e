// The connect loop on a fake clock: passes, start attempts, hold-offs and the events it emits.
#include "app/shell/connect_loop.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "app/shell/test_support.hpp"

namespace cv::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

const std::string kProgram = (std::filesystem::path("/opt/corvane") / "corvane-agent").string();

// A pipe whose agent goes away at once.
class EndedPipe final : public agent::ClientPipe {
public:
  asio::awaitable<std::size_t> write_all(asio::const_buffer d, std::error_code&) override { co_return d.size(); }
  asio::awaitable<std::size_t> read_line(asio::streambuf&, std::error_code& ec) override {
    ec = asio::error::eof;
    co_return 0;
  }
};

class FakeStarter final : public AgentStarter {
public:
  bool task_ok = false;
  bool task_makes_pipe = false;
  bool program_there = false;
  std::vector<Time> attempts;  // the moments the task was run
  std::vector<std::string> started;
  ManualClock* clock = nullptr;

  bool run_task() override {
    attempts.push_back(clock->now());
    return task_ok;
  }
  bool pipe_exists() override { return task_makes_pipe; }
  std::optional<std::filesystem::path> own_folder() override { return std::filesystem::path("/opt/corvane"); }
  bool program_exists(const std::filesystem::path&) override { return program_there; }
  std::expected<void, std::string> start_program(const std::filesystem::path& p) override {
    started.push_back(p.string());
    return {};
  }
  std::string program_name() const override { return "corvane-agent"; }
};

class FakeEnv final : public ConnectEnv {
public:
  ManualClock clock;
  FakeStarter starter_;
  Time end;
  // What opening the pipe gives at a moment; not found unless told otherwise.
  std::function<OpenResult(Time)> opens = [](Time) -> OpenResult { return std::unexpected(OpenError{OpenError::Kind::NotFound, {}}); };
  std::function<void(Time)> on_pass;

  FakeEnv() {
    starter_.clock = &clock;
    end = clock.now() + 400s;
  }
  Time now() override { return clock.now(); }
  asio::awaitable<bool> sleep(std::chrono::steady_clock::duration d) override {
    clock.advance(d);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return clock.now() < end;
  }
  asio::awaitable<OpenResult> open() override {
    if (on_pass) on_pass(clock.now());
    co_return opens(clock.now());
  }
  asio::awaitable<bool> run_task() override { co_return starter_.run_task(); }
  AgentStarter& starter() override { return starter_; }

  std::chrono::seconds since_start(Time t) const { return std::chrono::duration_cast<std::chrono::seconds>(t - start); }
  const Time start = clock.now();
};

struct LoopRig {
  asio::io_context io;
  testing::RecordingListener listener;
  IpcClient client{io.get_executor(), listener};
  FakeEnv env;
  void run() {
    asio::co_spawn(io, connect_loop(client, env, listener), asio::detached);
    io.run();
  }
  std::vector<std::int64_t> attempt_seconds() {
    std::vector<std::int64_t> out;
    for (auto t : env.starter_.attempts) out.push_back(env.since_start(t).count());
    return out;
  }
  // The not-connected events with the second of the pass that emitted them.
  std::vector<json> offline_events() {
    std::vector<json> out;
    for (auto& p : listener.payloads("agent://connection")) {
      if (p.contains("starting")) out.push_back(p);
    }
    return out;
  }
};

json offline(bool starting, bool failed, std::string reason = "not_running") {
  return json{{"connected", false}, {"reason", reason}, {"starting", starting}, {"start_failed", failed}};
}

TEST(ConnectLoop, AttemptsAtZeroFifteenFortyFiveAndOneHundredFiveThenNone) {
  LoopRig r;
  r.run();
  EXPECT_EQ(r.attempt_seconds(), (std::vector<std::int64_t>{0, 15, 45, 105}));
  // One event per change of reason or "starting": S stays true 20 s after each attempt, and the
  // failure stays in the events after S has turned false, so a page keeps showing it.
  EXPECT_EQ(r.offline_events(), (std::vector<json>{offline(true, true), offline(false, true), offline(true, true),
                                                   offline(false, true), offline(true, true), offline(false, true)}));
}

TEST(ConnectLoop, EachAttemptsOutcomeReachesThePageAlsoWithinTheStartingWindow) {
  struct Case {
    std::function<bool(std::int64_t)> program_there;  // by the second of the attempt
    std::vector<json> events;
  };
  const Case cases[] = {
      // Fails at 0 and 15, then the program is there: the success at 45 s clears the failure.
      {[](std::int64_t s) { return s >= 40; },
       {offline(true, true), offline(false, true), offline(true, false), offline(false, false)}},
      // Starts at 0, fails at 15 while the first start's window still runs: shown at once.
      {[](std::int64_t s) { return s < 10; },
       {offline(true, false), offline(true, true), offline(false, true), offline(true, true), offline(false, true)}},
  };
  for (const auto& c : cases) {
    LoopRig r;
    r.env.end = r.env.clock.now() + 100s;
    r.env.on_pass = [&](Time t) { r.env.starter_.program_there = c.program_there(r.env.since_start(t).count()); };
    r.run();
    EXPECT_EQ(r.offline_events(), c.events);
  }
}

TEST(ConnectLoop, AHoldOffKeepsTheFirstAttemptBackAndOnlyMovesForward) {
  struct Case {
    std::vector<std::chrono::seconds> holds;
    std::int64_t first;
  };
  const Case cases[] = {{{120s}, 120}, {{15s, 8s}, 15}, {{8s, 15s}, 15}};
  for (const auto& c : cases) {
    LoopRig r;
    for (auto h : c.holds) r.client.suppress_autostart_for(h, r.env.clock.now());
    r.env.end = r.env.clock.now() + 130s;
    r.run();
    ASSERT_FALSE(r.attempt_seconds().empty());
    EXPECT_EQ(r.attempt_seconds().front(), c.first);
    EXPECT_EQ(r.offline_events().front(), offline(false, false));
  }
}

TEST(ConnectLoop, AConnectRestoresTheBudgetAndALossHoldsStartsOffForEightSeconds) {
  LoopRig r;
  // Absent until 200 s, then one connection that the agent ends at once, absent again.
  bool connected_once = false;
  r.env.opens = [&](Time t) -> OpenResult {
    if (!connected_once && r.env.since_start(t) >= 200s) {
      connected_once = true;
      return std::make_unique<EndedPipe>();
    }
    return std::unexpected(OpenError{OpenError::Kind::NotFound, {}});
  };
  r.run();
  // Four attempts before, then after the loss at 200 s: a 1 s pause, the 8 s hold-off, and a
  // fresh budget of four.
  EXPECT_EQ(r.attempt_seconds(), (std::vector<std::int64_t>{0, 15, 45, 105, 208, 223, 253, 313}));
  const auto conn = r.listener.payloads("agent://connection");
  const auto at = std::find(conn.begin(), conn.end(), json{{"connected", true}});
  ASSERT_NE(at, conn.end());
  EXPECT_EQ(at[1], json::parse(R"({"connected":false,"reason":"disconnected"})"));
  // The first pass after the loss emits again although its key equals the last one before.
  EXPECT_EQ(at[2], offline(false, false));
}

TEST(ConnectLoop, ABusyPipeNeitherEmitsNorStarts) {
  LoopRig r;
  r.env.opens = [](Time) -> OpenResult { return std::unexpected(OpenError{OpenError::Kind::Busy, {}}); };
  r.env.end = r.env.clock.now() + 60s;
  r.run();
  EXPECT_TRUE(r.env.starter_.attempts.empty());
  EXPECT_TRUE(r.listener.emitted.empty());
}

TEST(ConnectLoop, AnotherOpenErrorIsTheReasonAndStillStartsTheAgent) {
  LoopRig r;
  r.env.opens = [](Time) -> OpenResult {
    return std::unexpected(OpenError{OpenError::Kind::Other, "the agent pipe is served by uid 0, not by this user"});
  };
  r.env.starter_.program_there = true;
  r.env.end = r.env.clock.now() + 30s;
  r.run();
  EXPECT_EQ(r.attempt_seconds(), (std::vector<std::int64_t>{0, 15}));
  EXPECT_EQ(r.offline_events().front(), offline(true, false, "the agent pipe is served by uid 0, not by this user"));
  EXPECT_EQ(r.env.starter_.started, (std::vector<std::string>{kProgram, kProgram}));
}

TEST(ConnectLoop, StartAttemptTriesTheTaskThenTheProgramBesideTheApp) {
  struct Case {
    bool task_ok, task_makes_pipe, program_there;
    bool want;
    std::vector<std::string> logged;
    std::int64_t ms_taken;
  };
  const Case cases[] = {
      {true, true, true, true, {"agent started via scheduled task"}, 200},
      {true, false, true, true,
       {"scheduled task ran but the agent pipe did not appear; falling back to a direct start",
        "started agent " + kProgram},
       2000},
      {false, false, true, true, {"started agent " + kProgram}, 0},
      {false, false, false, false, {"agent executable not found at " + kProgram}, 0},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    FakeEnv env;
    env.starter_.task_ok = c.task_ok;
    env.starter_.task_makes_pipe = c.task_makes_pipe;
    env.starter_.program_there = c.program_there;
    testing::LogCapture log;
    std::optional<bool> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await start_attempt(env); }, asio::detached);
    io.run();
    EXPECT_EQ(got, c.want);
    std::vector<std::string> messages;
    for (auto& l : log.lines()) messages.push_back(l.message);
    EXPECT_EQ(messages, c.logged);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(env.clock.now() - env.start).count(), c.ms_taken);
  }
}

}  // namespace
}  // namespace cv::app
