// Opening the agent's named pipe: not there, busy, and a server of another user.
#include "app/shell/machine.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "base/env_for_test.hpp"

namespace cv::app {
namespace {

std::string test_pipe(const char* what) { return fmt::format("\\\\.\\pipe\\cv-app-test-{}-{}", what, ::GetCurrentProcessId()); }

HANDLE serve(const std::string& name) {
  const std::wstring w(name.begin(), name.end());
  return ::CreateNamedPipeW(w.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
}

TEST(AgentPipe, MissingIsNotRunning) {
  asio::io_context io;
  auto r = open_agent_pipe(io.get_executor(), test_pipe("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OpenError::Kind::NotFound);
}

TEST(AgentPipe, TheServersUserIsCheckedBeforeAnythingIsSent) {
  asio::io_context io;
  const auto name = test_pipe("user");
  HANDLE server = serve(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  set_pipe_server_check([](void*) { return PeerUser{false, "served by S-1-5-21-other"}; });
  auto refused = open_agent_pipe(io.get_executor(), name);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OpenError::Kind::Other);
  EXPECT_EQ(refused.error().text, "served by S-1-5-21-other");
  // The client has gone without a byte.
  char b = 0;
  DWORD got = 0;
  EXPECT_FALSE(::ReadFile(server, &b, 1, &got, nullptr));
  EXPECT_EQ(got, 0u);
  ::CloseHandle(server);

  server = serve(name);
  set_pipe_server_check([](void*) { return PeerUser{true, {}}; });
  EXPECT_TRUE(open_agent_pipe(io.get_executor(), name));
  ::CloseHandle(server);
  set_pipe_server_check(nullptr);
}

TEST(AgentPipe, AServerThatCannotBeToldIsRefusedUnlessAccepted) {
  asio::io_context io;
  const auto name = test_pipe("unknown");
  HANDLE server = serve(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // Real Windows names our own process as the server; wine answers 0 ("cannot tell").
  ULONG pid = 1;
  HANDLE probe = ::CreateFileW(std::wstring(name.begin(), name.end()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(probe, INVALID_HANDLE_VALUE);
  ::GetNamedPipeServerProcessId(probe, &pid);
  ::CloseHandle(probe);
  ::CloseHandle(server);
  server = serve(name);
  cv::test::set_env("CORVANE_PIPE_SERVER_UNKNOWN", nullptr);
  auto r = open_agent_pipe(io.get_executor(), name);
  ::CloseHandle(server);
  server = serve(name);
  if (pid == 0) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the pipe's server process is not known");
    cv::test::set_env("CORVANE_PIPE_SERVER_UNKNOWN", "accept");
    EXPECT_TRUE(open_agent_pipe(io.get_executor(), name));
    cv::test::set_env("CORVANE_PIPE_SERVER_UNKNOWN", nullptr);
  } else {
    EXPECT_TRUE(r);  // our own process serves it
  }
  ::CloseHandle(server);
}

}  // namespace
}  // namespace cv::app
