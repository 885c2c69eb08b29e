#include "platform-windows/ui_pipe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <aclapi.h>

#include "platform-windows/test_support.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win {
namespace {

std::string unique_pipe(const char* what) {
  static std::atomic<int> n{0};
  return "\\\\.\\pipe\\cv-ui-test-" + std::to_string(::GetCurrentProcessId()) + "-" + what + "-" + std::to_string(n++);
}

Handle open_client(const std::string& name) {
  const auto wide = to_wide_nul(name);
  for (int i = 0; i < 500; ++i) {
    HANDLE h = ::CreateFileW(wide.data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return Handle(h);
    ::Sleep(10);
  }
  return Handle();
}

// Serves one client: reads one line and writes it back.
asio::awaitable<std::string> echo_one(UiPipeEndpoint& ep) {
  auto client = co_await ep.wait_for_client();
  if (!client) co_return "wait failed: " + client.error().display();
  std::string line;
  std::byte buf[64];
  while (line.find('\n') == std::string::npos) {
    auto n = co_await (*client)->async_read_some(buf);
    if (!n || *n == 0) co_return "read ended";
    line.append(reinterpret_cast<const char*>(buf), *n);
  }
  auto w = co_await (*client)->async_write_some(std::as_bytes(std::span(line.data(), line.size())));
  if (!w) co_return "write failed";
  (*client)->close();
  co_return line;
}

TEST(WinUiPipe, AClientOfThisUserIsServed) {
  asio::io_context io;
  const auto name = unique_pipe("echo");
  auto ep = make_ui_pipe_endpoint(io.get_executor(), name);
  ASSERT_TRUE(ep->prepare_access().has_value());
  ASSERT_TRUE(ep->create_instance().has_value());
  auto served = asio::co_spawn(io, echo_one(*ep), asio::use_future);
  std::thread client([&] {
    Handle h = open_client(name);
    ASSERT_TRUE(h);
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(h.get(), "hello\n", 6, &n, nullptr));
    char back[16]{};
    ASSERT_TRUE(::ReadFile(h.get(), back, sizeof(back), &n, nullptr));
    EXPECT_EQ(std::string(back, n), "hello\n");
  });
  io.run();
  client.join();
  EXPECT_EQ(served.get(), "hello\n");
}

TEST(WinUiPipe, NoInstanceBeforeTheAccessListExists) {
  asio::io_context io;
  auto ep = make_ui_pipe_endpoint(io.get_executor(), unique_pipe("noacl"));
  auto created = ep->create_instance();
  ASSERT_FALSE(created.has_value());
}

TEST(WinUiPipe, AClientThatConnectedBeforeTheWaitCountsAsConnected) {
  asio::io_context io;
  const auto name = unique_pipe("early");
  auto ep = make_ui_pipe_endpoint(io.get_executor(), name);
  ASSERT_TRUE(ep->prepare_access().has_value());
  ASSERT_TRUE(ep->create_instance().has_value());
  Handle h = open_client(name);
  ASSERT_TRUE(h);
  auto served = asio::co_spawn(io, echo_one(*ep), asio::use_future);
  DWORD n = 0;
  ASSERT_TRUE(::WriteFile(h.get(), "x\n", 2, &n, nullptr));
  io.run();
  EXPECT_EQ(served.get(), "x\n");
}

TEST(WinUiPipe, CancellingTheWaitEndsIt) {
  asio::io_context io;
  auto ep = make_ui_pipe_endpoint(io.get_executor(), unique_pipe("cancel"));
  ASSERT_TRUE(ep->prepare_access().has_value());
  ASSERT_TRUE(ep->create_instance().has_value());
  asio::cancellation_signal stop;
  auto fut = asio::co_spawn(io, ep->wait_for_client(), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  asio::post(io, [&] { stop.emit(asio::cancellation_type::all); });
  io.run_for(std::chrono::seconds(30));
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(fut.get().has_value());
}

TEST(WinUiPipe, NeedsWindowsANameServedByAnotherProcessIsRefused) {
  CV_NEEDS_WINDOWS("wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE");
  const auto name = unique_pipe("taken");
  const auto wide = to_wide_nul(name);
  Handle squatter(::CreateNamedPipeW(wide.data(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr));
  ASSERT_TRUE(squatter);
  asio::io_context io;
  auto ep = make_ui_pipe_endpoint(io.get_executor(), name);
  ASSERT_TRUE(ep->prepare_access().has_value());
  EXPECT_FALSE(ep->create_instance().has_value());
  squatter.reset();
  EXPECT_TRUE(ep->create_instance().has_value());
}

TEST(WinUiPipe, NeedsWindowsTheInstanceGrantsOnlyThisUserAndTheSystem) {
  CV_NEEDS_WINDOWS("wine keeps no access list on pipes");
  asio::io_context io;
  const auto name = unique_pipe("acl");
  auto ep = make_ui_pipe_endpoint(io.get_executor(), name);
  ASSERT_TRUE(ep->prepare_access().has_value());
  ASSERT_TRUE(ep->create_instance().has_value());
  Handle h = open_client(name);
  ASSERT_TRUE(h);
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(::GetSecurityInfo(h.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 2);
  ::LocalFree(sd);
}

}  // namespace
}  // namespace cv::platform::win
