// The client's pipe is the agent's named pipe, opened for overlapped I/O; the server may identify
// this client but not act as it.
#include <windows.h>

#include <cstdio>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/windows/stream_handle.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "agent/cli.hpp"
#include "agent/pipe_client.hpp"
#include "platform-windows/win.hpp"

namespace cv::agent {

namespace {

asio::awaitable<int> read_reply(asio::windows::stream_handle& h) {
  asio::streambuf buf(1 << 20);
  for (;;) {
    std::error_code ec;
    const std::size_t n = co_await asio::async_read_until(h, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return 1;  // closed or failed before the reply
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    if (auto outcome = judge_reply_line(line)) {
      if (outcome->message) fmt::print(stderr, "{}\n", *outcome->message);
      co_return outcome->code;
    }
  }
}

asio::awaitable<int> pipe_client(std::optional<std::vector<std::string>> paths) {
  using namespace asio::experimental::awaitable_operators;
  if (paths && paths->empty()) {
    fmt::print(stderr, "{}", kSendUsage);
    co_return 2;
  }
  if (paths) {
    for (auto& p : *paths) p = canonical_argument(p);
  }
  const std::string request = build_request_line(paths);

  auto ex = co_await asio::this_coro::executor;
  const auto name = platform::win::to_wide_nul(ui_pipe_name(config::process_env()));
  // No wait for a busy pipe and no retry: every failure means no agent is there for us.
  HANDLE raw = ::CreateFileW(name.data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    const auto hr = platform::win::hresult_from_win32(::GetLastError());
    fmt::print(stderr, "Corvane agent is not running: {}\n", platform::win::system_message(hr));
    co_return 1;
  }
  asio::windows::stream_handle h(ex);
  std::error_code ec;
  h.assign(raw, ec);
  if (ec) {
    ::CloseHandle(raw);
    fmt::print(stderr, "Corvane agent is not running: {}\n", ec.message());
    co_return 1;
  }
  const std::size_t written = co_await asio::async_write(h, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || written == 0) co_return 1;

  asio::steady_timer deadline(ex, kClientReplyLimit);
  auto timed_out = [&]() -> asio::awaitable<void> {
    std::error_code tec;
    co_await deadline.async_wait(asio::redirect_error(asio::use_awaitable, tec));
  };
  auto r = co_await (read_reply(h) || timed_out());
  if (r.index() == 1) co_return 1;
  co_return std::get<0>(r);
}

}  // namespace

int run_pipe_client(const std::optional<std::vector<std::string>>& paths) {
  try {
    asio::io_context io(1);
    auto fut = asio::co_spawn(io, pipe_client(paths), asio::use_future);
    io.run();
    return fut.get();
  } catch (const std::exception&) {
    return 1;
  }
}

}  // namespace cv::agent
