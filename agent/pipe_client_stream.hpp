#pragma once
// The command-line client's connection to the agent's UI pipe. The exchange on it is the same
// everywhere (agent/pipe_client.cpp); opening it is each platform's own (pipe_client_posix.cpp,
// pipe_client_win.cpp).
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace cv::agent {

// Both operations report failure in `ec` and never throw.
class ClientPipe {
public:
  virtual ~ClientPipe() = default;
  virtual asio::awaitable<std::size_t> write_all(asio::const_buffer data, std::error_code& ec) = 0;
  // Reads into `buf` until it holds a line feed; returns the length up to and with it.
  virtual asio::awaitable<std::size_t> read_line(asio::streambuf& buf, std::error_code& ec) = 0;
};

// An asio stream (a socket, a handle) as the client's pipe.
template <class Stream>
class StreamClientPipe final : public ClientPipe {
public:
  explicit StreamClientPipe(Stream s) : s_(std::move(s)) {}

  asio::awaitable<std::size_t> write_all(asio::const_buffer data, std::error_code& ec) override {
    co_return co_await asio::async_write(s_, data, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<std::size_t> read_line(asio::streambuf& buf, std::error_code& ec) override {
    co_return co_await asio::async_read_until(s_, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
  }

private:
  Stream s_;
};

// The connected pipe, or why no agent answers (the text after "Corvane agent is not running: ").
std::expected<std::unique_ptr<ClientPipe>, std::string> open_client_pipe(const asio::any_io_executor& ex);

}  // namespace cv::agent
