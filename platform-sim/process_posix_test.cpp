#include "platform-sim/process_sim.hpp"

#include <gtest/gtest.h>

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

TEST(ProcessWait, ReturnsForEndedMissingAndUnopenableProcesses) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // An ended child (a zombie until reaped) counts as ended.
  wait_for_process_exit(static_cast<std::uint32_t>(child), 60s);
  ::waitpid(child, nullptr, 0);
  // Ids that name no process.
  wait_for_process_exit(0, 60s);
  wait_for_process_exit(4294967295u, 60s);
  wait_for_process_exit(static_cast<std::uint32_t>(child), 60s);  // reaped: gone
}

TEST(ProcessWait, GivesUpOnALiveProcessAtTheLimit) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  wait_for_process_exit(static_cast<std::uint32_t>(child), 10ms);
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
