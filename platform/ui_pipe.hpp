#pragma once
// The UI pipe's endpoint as the agent's accept loop drives it: set up the access control, create
// an instance, wait for a client on it, and hand the connected client on as a byte stream.
// No client is ever accepted before the access control is in place.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "base/io.hpp"
#include "platform/error.hpp"

namespace cv::platform {

// One connected client. Reads and writes complete on the executor the endpoint was made with.
class UiPipeStream {
public:
  virtual ~UiPipeStream() = default;
  virtual asio::awaitable<std::expected<std::size_t, IoError>> async_read_some(std::span<std::byte> buf) = 0;
  virtual asio::awaitable<std::expected<std::size_t, IoError>> async_write_some(std::span<const std::byte> buf) = 0;
  virtual void close() = 0;
};

class UiPipeEndpoint {
public:
  virtual ~UiPipeEndpoint() = default;
  // Restricts the pipe to this user (and the system); an error means no instance may be made yet.
  virtual std::expected<void, PlatformError> prepare_access() = 0;
  // Makes the instance the next client connects to. Fails while another process serves the name.
  virtual std::expected<void, PlatformError> create_instance() = 0;
  // Waits for a client on the instance; a client that fails the access check is refused here.
  virtual asio::awaitable<std::expected<std::unique_ptr<UiPipeStream>, IoError>> wait_for_client() = 0;
};

}  // namespace cv::platform
