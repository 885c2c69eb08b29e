// Opening the agent's socket: who is there, and whether it is ours.
#include "app/shell/machine.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include "base/env_for_test.hpp"
#include "base/temp_dir_for_test.hpp"
#include "platform-sim/pipe_path.hpp"

namespace cv::app {
namespace {

namespace fs = std::filesystem;

// A listening socket at `path`, bound by a child process running as `uid`; the child waits
// for one client and ends. Returns the child's pid.
pid_t listen_as(const fs::path& path, uid_t uid) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (uid != ::geteuid() && ::setuid(uid) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) ::_exit(4);
    char one = 1;
    (void)!::write(ready[1], &one, 1);
    const int c = ::accept(fd, nullptr, nullptr);
    char b;
    (void)!::read(c, &b, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  char b = 0;
  EXPECT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  return pid;
}

struct PipeRig {
  cv::test::TempDir tmp;
  asio::io_context io;
  PipeRig() {
    cv::test::set_env("XDG_RUNTIME_DIR", tmp.path().c_str());
    fs::create_directories(platform::sim::pipe_folder());
    // The other user's child must be able to bind in the folder.
    fs::permissions(tmp.path(), fs::perms::all);
    fs::permissions(platform::sim::pipe_folder(), fs::perms::all);
  }
  ~PipeRig() { cv::test::set_env("XDG_RUNTIME_DIR", nullptr); }
  fs::path sock(const char* name) { return platform::sim::pipe_socket_path(name); }
};

TEST(AgentPipe, MissingOrStaleSocketIsNotRunning) {
  PipeRig r;
  auto missing = open_agent_pipe(r.io.get_executor(), "cv-missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, OpenError::Kind::NotFound);
  // A socket file left by an agent that ended: nobody listens.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, r.sock("cv-stale").c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  auto stale = open_agent_pipe(r.io.get_executor(), "cv-stale");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, OpenError::Kind::NotFound);
}

TEST(AgentPipe, OnlyAServerOfThisUserIsTalkedTo) {
  PipeRig r;
  const pid_t ours = listen_as(r.sock("cv-ours"), ::geteuid());
  auto ok = open_agent_pipe(r.io.get_executor(), "cv-ours");
  EXPECT_TRUE(ok);
  ok = std::unexpected(OpenError{});  // closes it: the child ends
  int status = 0;
  ::waitpid(ours, &status, 0);
  if (::geteuid() != 0) GTEST_SKIP() << "another user's server needs root to set up";
  const pid_t theirs = listen_as(r.sock("cv-theirs"), 65534);
  auto refused = open_agent_pipe(r.io.get_executor(), "cv-theirs");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OpenError::Kind::Other);
  EXPECT_EQ(refused.error().text, "the agent pipe is served by uid 65534, not by this user");
  ::waitpid(theirs, &status, 0);
}

TEST(AgentPipe, PipeNameFollowsTheAgentsRule) {
  cv::test::set_env("CORVANE_PIPE", nullptr);
  EXPECT_EQ(app_pipe_name(), "\\\\.\\pipe\\corvane-ui");
  cv::test::set_env("CORVANE_PIPE", "demo-pc");
  EXPECT_EQ(app_pipe_name(), "\\\\.\\pipe\\demo-pc");
  cv::test::set_env("CORVANE_PIPE", "\\\\.\\pipe\\x");
  EXPECT_EQ(app_pipe_name(), "\\\\.\\pipe\\x");
  cv::test::set_env("CORVANE_PIPE", nullptr);
}

}  // namespace
}  // namespace cv::app
