#include "platform-sim/process_sim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace cv::platform::sim {
namespace {

using namespace std::chrono_literals;

TEST(InstanceGuard, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  const std::string name = "corvane-test-guard-" + std::to_string(::getpid());
  auto first = acquire_instance_guard(name);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  auto second = acquire_instance_guard(name);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().already_running);
  first->release();
  auto third = acquire_instance_guard(name);
  EXPECT_TRUE(third.has_value());
}

TEST(InstanceGuard, ANameThatCannotBeBoundIsAFailureNotAnotherInstance) {
  for (const std::string& name : {std::string(), std::string(200, 'x')}) {
    auto g = acquire_instance_guard(name);
    ASSERT_FALSE(g.has_value());
    EXPECT_FALSE(g.error().already_running);
    EXPECT_FALSE(g.error().text.empty());
  }
}

TEST(InstanceGuard, IsReleasedWhenTheHolderDies) {
  const std::string name = "corvane-test-guard-dies-" + std::to_string(::getpid());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto g = acquire_instance_guard(name);
    char c = g ? 1 : 0;
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  EXPECT_TRUE(acquire_instance_guard(name).error().already_running);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(acquire_instance_guard(name).has_value());
  ::close(ready[0]);
  ::close(ready[1]);
}

// How long a wait took.
template <class F>
std::chrono::steady_clock::duration timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start;
}

// Each of these waits has nothing to wait for and must return long before its limit; a wait
// that ran to the limit would take the whole 30 s and fail here.
TEST(ProcessWait, ReturnsForEndedMissingAndUnopenableProcesses) {
  constexpr auto kLimit = 30s;
  constexpr auto kPrompt = 10s;  // far above the microseconds it takes, even on a loaded machine
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  const auto pid = static_cast<std::uint32_t>(child);
  // An ended child (a zombie until reaped) counts as ended.
  ASSERT_LT(timed([&] { wait_for_process_exit(pid, kLimit); }), kPrompt) << "ended child";
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  struct Case {
    const char* what;
    std::uint32_t pid;
  };
  for (const Case& c : {Case{"id 0", 0}, Case{"id beyond any pid", 4294967295u}, Case{"reaped child", pid}}) {
    ASSERT_LT(timed([&] { wait_for_process_exit(c.pid, kLimit); }), kPrompt) << c.what;
  }
}

TEST(ProcessWait, ReturnsWhenAWaitedProcessEnds) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char c;
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  // The child ends only when told, from another thread, once the wait is under way.
  std::jthread ender([&] {
    std::this_thread::sleep_for(200ms);
    (void)!::write(go[1], "x", 1);
  });
  const auto took = timed([&] { wait_for_process_exit(static_cast<std::uint32_t>(child), 30s); });
  ender.join();
  EXPECT_GE(took, 100ms);  // waited for the end, did not return at once
  EXPECT_LT(took, 10s);
  ::close(go[1]);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcessWait, GivesUpOnALiveProcessAtTheLimit) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_GE(timed([&] { wait_for_process_exit(static_cast<std::uint32_t>(child), 100ms); }), 100ms);
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0);  // still running
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(Spawn, StartsOurOwnExecutableWithTheGivenArguments) {
  auto exe = own_executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_NE(exe->find("cv_platform_sim_test"), std::string::npos);
  // This test program with a filter that selects nothing ends at once with 0.
  auto pid = spawn_own_executable({"--gtest_filter=-*"});
  ASSERT_TRUE(pid.has_value()) << pid.error().display();
  int status = -1;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(*pid), &status, 0), static_cast<pid_t>(*pid));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace cv::platform::sim
