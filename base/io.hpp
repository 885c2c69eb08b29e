#pragma once
// The I/O error shared by pipes and streams, and the shape of an asynchronous byte stream
// that framing code is written against (QUIC streams, pipes and in-memory fakes all fit it).
#include <asio/awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace cv {

struct IoError {
  enum class Kind { NotFound, BrokenPipe, TimedOut, UnexpectedEof, WriteZero, InvalidData, Other };
  Kind kind = Kind::Other;
  std::optional<std::int64_t> os_code;  // the operating system's error code, where one failed
  std::optional<std::string> message;

  static IoError of(Kind k, std::string msg) { return IoError{k, std::nullopt, std::move(msg)}; }
  static IoError of(Kind k) { return IoError{k, std::nullopt, std::nullopt}; }

  // The message where there is one, else the system error with its code, else the kind.
  std::string display() const;
  static const char* describe(Kind k);
};

// A readable byte stream: `async_read_some` completes with at least one byte, or 0 at the end
// of the data (the peer finished its side), or an error.
template <class S>
concept AsyncReadStream = requires(S& s, std::span<std::byte> buf) {
  { s.async_read_some(buf) } -> std::same_as<asio::awaitable<std::expected<std::size_t, IoError>>>;
};

// A writable byte stream: `async_write_some` completes with the number of bytes accepted
// (possibly fewer than offered) or an error.
template <class S>
concept AsyncWriteStream = requires(S& s, std::span<const std::byte> buf) {
  { s.async_write_some(buf) } -> std::same_as<asio::awaitable<std::expected<std::size_t, IoError>>>;
};

}  // namespace cv
