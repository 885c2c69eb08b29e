// The agent's endings through the real runtime and engine of this build: the self-restart from
// the UI request over the real UI pipe to the launch call (the elevation is played), and the
// logon-screen agent's end at a sign-in (the console's sessions are played).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/os.hpp"
#include "agent/runtime.hpp"
#include "base/temp_dir_for_test.hpp"
#include "net/testing/free_port.hpp"
#include "platform-sim/pipe_path.hpp"

namespace cv::agent {
namespace {

using namespace std::chrono_literals;

// Connects to the agent's pipe (waiting for it to appear), sends one request line and returns
// the reply line of id 1, passing over the state pushes before it.
std::string ask(const std::filesystem::path& sock, const std::string& request) {
  int fd = -1;
  for (int i = 0; i < 400 && fd < 0; ++i) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(50ms);
    }
  }
  if (fd < 0) return "no pipe";
  const std::string line = request + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "write failed";
  std::string buf;
  char chunk[4096];
  for (;;) {
    for (auto lf = buf.find('\n'); lf != std::string::npos; lf = buf.find('\n')) {
      const std::string one = buf.substr(0, lf);
      buf.erase(0, lf + 1);
      const auto v = nlohmann::json::parse(one, nullptr, false);
      if (v.is_object() && v.contains("id") && v["id"] == 1) {
        ::close(fd);
        return one;
      }
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(fd);
      return "closed";
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

struct Launches {
  std::mutex mu;
  std::vector<std::string> elevated;                  // the prompt's parameter texts
  std::vector<std::vector<std::string>> plain;        // the plain starts' arguments
};

struct RestartCase {
  const char* what;
  bool elevated_asked;
  bool already_elevated;
  bool prompt_accepted;
  std::vector<std::string> want_elevated;  // "--after-pid <pid>" is filled in for "P"
  std::size_t want_plain;
};

TEST(AgentRestart, TheUiRequestReachesTheLaunchCall) {
  const std::vector<RestartCase> cases = {
      {"elevated, prompt accepted", true, false, true, {"P"}, 0},
      {"elevated, prompt declined", true, false, false, {"P"}, 1},
      {"elevated, already elevated", true, true, true, {}, 1},
      {"plain", false, false, true, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto run = dir / "run";
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    const std::string pipe = "\\\\.\\pipe\\cv-restart-" + std::to_string(::getpid());

    AgentContext ctx;
    ctx.paths = config::paths_from_root(dir / "root");
    ASSERT_TRUE(config::create_agent_dirs(ctx.paths));
    ctx.config.network.port = net::testing::free_udp_port(asio::ip::address_v4::any());
    ctx.config.network.bind_address = "127.0.0.1";
    ctx.platform = os::build_platform(ctx.paths);
    ctx.ui_pipe = pipe;

    auto launches = std::make_shared<Launches>();
    SuccessorSteps steps = machine_successor_steps();
    steps.is_elevated = [e = c.already_elevated] { return e; };
    steps.start_elevated = [launches, ok = c.prompt_accepted](const std::string& params)
        -> std::expected<std::uint32_t, platform::PlatformError> {
      std::lock_guard lk(launches->mu);
      launches->elevated.push_back(params);
      if (!ok) return std::unexpected(platform::PlatformError::os(-2147023673, "ShellExecuteExW: cancelled"));
      return 4242u;
    };
    steps.start_plain = [launches](const std::vector<std::string>& args)
        -> std::expected<std::uint32_t, platform::PlatformError> {
      std::lock_guard lk(launches->mu);
      launches->plain.push_back(args);
      return 4343u;
    };
    ctx.successor = steps;

    auto code = std::async(std::launch::async, [ctx = std::move(ctx)]() mutable { return run_runtime(std::move(ctx)); });
    const nlohmann::json req = {{"id", 1}, {"req", {{"type", "restart_agent"}, {"elevated", c.elevated_asked}}}};
    const std::string reply = ask(platform::sim::pipe_socket_path(pipe), req.dump());
    ASSERT_EQ(code.wait_for(60s), std::future_status::ready) << reply;
    EXPECT_EQ(code.get(), 0);
    const auto r = nlohmann::json::parse(reply, nullptr, false);
    EXPECT_TRUE(r.is_object() && r.value("ok", false)) << reply;

    const std::string after = "--after-pid " + std::to_string(::getpid());
    std::vector<std::string> want;
    for (const auto& w : c.want_elevated) want.push_back(w == "P" ? after : w);
    EXPECT_EQ(launches->elevated, want);
    ASSERT_EQ(launches->plain.size(), c.want_plain);
    if (c.want_plain) {
      EXPECT_EQ(launches->plain[0], (std::vector<std::string>{"--after-pid", std::to_string(::getpid())}));
    }
  }
}

// Nobody at the console for two checks, then a user signs in: the logon-screen agent ends in an
// orderly way, with 0, about a second after the sign-in.
TEST(AgentLogonScreen, EndsWhenAUserSignsIn) {
  test::TempDir dir;
  AgentContext ctx;
  ctx.paths = config::paths_from_root(dir / "logon");
  ASSERT_TRUE(config::create_agent_dirs(ctx.paths));
  ctx.config.network.port = net::testing::free_udp_port(asio::ip::address_v4::any());
  ctx.config.network.bind_address = "127.0.0.1";
  ctx.platform = os::build_platform(ctx.paths);
  ctx.logon_mode = true;
  auto asked = std::make_shared<std::atomic<int>>(0);
  ctx.signed_in_user = [asked]() -> std::optional<std::string> {
    if (++*asked < 3) return std::nullopt;
    return std::string("PC\\jana");
  };
  const auto start = std::chrono::steady_clock::now();
  auto code = std::async(std::launch::async, [ctx = std::move(ctx)]() mutable { return run_runtime(std::move(ctx)); });
  ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(code.get(), 0);
  EXPECT_EQ(asked->load(), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * kSignInCheck);
}

// The normal agent never asks who is signed in.
TEST(AgentLogonScreen, TheNormalAgentDoesNotWatchTheConsole) {
  test::TempDir dir;
  const auto run = dir / "run";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  const std::string pipe = "\\\\.\\pipe\\cv-signin-" + std::to_string(::getpid());
  AgentContext ctx;
  ctx.paths = config::paths_from_root(dir / "root");
  ASSERT_TRUE(config::create_agent_dirs(ctx.paths));
  ctx.config.network.port = net::testing::free_udp_port(asio::ip::address_v4::any());
  ctx.config.network.bind_address = "127.0.0.1";
  ctx.platform = os::build_platform(ctx.paths);
  ctx.ui_pipe = pipe;
  auto asked = std::make_shared<std::atomic<int>>(0);
  ctx.signed_in_user = [asked]() -> std::optional<std::string> {
    ++*asked;
    return std::string("PC\\jana");
  };
  auto code = std::async(std::launch::async, [ctx = std::move(ctx)]() mutable { return run_runtime(std::move(ctx)); });
  std::this_thread::sleep_for(2500ms);
  const nlohmann::json req = {{"id", 1}, {"req", {{"type", "shutdown_agent"}}}};
  ask(platform::sim::pipe_socket_path(pipe), req.dump());
  ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(code.get(), 0);
  EXPECT_EQ(asked->load(), 0);
}

}  // namespace
}  // namespace cv::agent
