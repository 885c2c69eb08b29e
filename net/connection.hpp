#pragma once
// Thread-safe handles on one connection and its streams. Each call posts into the cv-net thread
// and completes on the caller's executor; handles may be used from any thread.
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io.hpp"
#include "net/error.hpp"
#include "net/stream_backend.hpp"

namespace cv::net {

namespace detail {
// Counts the public handles of a connection; the last one to go closes it (code 0, no reason).
struct ConnHandle {
  ConnPtr backend;
  explicit ConnHandle(ConnPtr b) : backend(std::move(b)) {}
  ~ConnHandle();
  ConnHandle(const ConnHandle&) = delete;
  ConnHandle& operator=(const ConnHandle&) = delete;
};
}  // namespace detail

// The sending half of a stream. Dropping it finishes the stream.
class SendStream {
public:
  SendStream() = default;
  SendStream(std::shared_ptr<detail::ConnHandle> conn, detail::StreamPtr s) : conn_(std::move(conn)), s_(std::move(s)) {}
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& o) noexcept;
  ~SendStream();

  explicit operator bool() const { return s_ != nullptr; }
  std::uint64_t id() const { return s_->id(); }

  // Accepts at least one byte of `data`, waiting while the stream or connection has no room.
  asio::awaitable<std::expected<std::size_t, IoError>> async_write_some(std::span<const std::byte> data) {
    return async_write_some(data, nullptr);
  }
  // The same, but the stream may keep what it accepted until the peer has it rather than copy
  // it: `keep` holds those bytes alive, and they must not change once handed over.
  asio::awaitable<std::expected<std::size_t, IoError>> async_write_some(std::span<const std::byte> data,
                                                                        std::shared_ptr<const void> keep);
  asio::awaitable<std::expected<void, NetError>> write_all(std::span<const std::byte> data);
  asio::awaitable<std::expected<void, NetError>> write_all(std::span<const std::uint8_t> data) {
    return write_all(std::as_bytes(data));
  }
  // The stream's send priority (0 unless set): while streams with a higher priority have data
  // to send, this one waits; streams of equal priority share the connection in turn. Takes
  // effect in order with the writes after it.
  void set_priority(std::int32_t priority);
  // Marks the end of the data; everything written before still goes out.
  std::expected<void, NetError> finish();
  // Abandons the stream: unsent data is dropped and the peer's reads fail with `code`.
  std::expected<void, NetError> reset(std::uint64_t code);
  // Waits until the peer has everything (nothing) or stopped the stream (its code).
  asio::awaitable<std::expected<std::optional<std::uint64_t>, NetError>> stopped();

private:
  std::shared_ptr<detail::ConnHandle> conn_;
  detail::StreamPtr s_;
};

// The receiving half of a stream. Dropping it before the end stops the stream with code 0.
class RecvStream {
public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<detail::ConnHandle> conn, detail::StreamPtr s) : conn_(std::move(conn)), s_(std::move(s)) {}
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& o) noexcept;
  ~RecvStream();

  explicit operator bool() const { return s_ != nullptr; }
  std::uint64_t id() const { return s_->id(); }

  // At least one byte, or 0 once the peer has finished and everything was read.
  asio::awaitable<std::expected<std::size_t, IoError>> async_read_some(std::span<std::byte> buf);
  // Fills `buf`, or as much of it as comes before the end (0 once everything was read). Woken
  // once the buffer is full, not once per batch of packets: for large reads of known length.
  asio::awaitable<std::expected<std::size_t, IoError>> async_read_full(std::span<std::byte> buf);
  // Fills `buf` completely; the end of the data first is an error of kind UnexpectedEof.
  asio::awaitable<std::expected<void, NetError>> read_exact(std::span<std::byte> buf);
  // Reads to the end; more than `limit` bytes is an error.
  asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>> read_to_end(std::size_t limit);
  // Asks the peer to stop sending (STOP_SENDING with `code`); buffered data is discarded.
  std::expected<void, NetError> stop(std::uint64_t code);

private:
  std::shared_ptr<detail::ConnHandle> conn_;
  detail::StreamPtr s_;
};

static_assert(AsyncReadStream<RecvStream>);
static_assert(AsyncWriteStream<SendStream>);

struct BidiStream {
  SendStream send;
  RecvStream recv;
};

// How a connection ended, as the application sees it.
using CloseCause = QuicConnectionError;

class Connection {
public:
  Connection() = default;
  explicit Connection(detail::ConnPtr backend);

  explicit operator bool() const { return h_ != nullptr; }

  asio::awaitable<std::expected<BidiStream, NetError>> open_bidi() const;
  // Waits while the peer's limit on concurrent streams allows no new one.
  asio::awaitable<std::expected<SendStream, NetError>> open_uni() const;
  asio::awaitable<std::expected<BidiStream, NetError>> accept_bidi() const;
  asio::awaitable<std::expected<RecvStream, NetError>> accept_uni() const;

  // Queues one unreliable datagram; when the send buffer is full the oldest queued ones are
  // dropped. Fails when the connection is closed or the datagram is larger than max_datagram_size.
  std::expected<void, NetError> send_datagram(std::span<const std::uint8_t> data) const;
  asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>> read_datagram() const;
  std::size_t max_datagram_size() const;
  // Datagrams handed to the path and those declared lost since the connection began, and the
  // smoothed round trip (the initial estimate until one is measured).
  struct PathStats {
    std::uint64_t datagrams_sent = 0;
    std::uint64_t datagrams_lost = 0;
    std::uint64_t smoothed_rtt_us = 0;
  };
  PathStats path_stats() const;

  // Closes with an application error code and reason; every stream operation then fails.
  void close(std::uint64_t code, std::string_view reason) const;
  // Completes once the connection has closed, with the cause.
  asio::awaitable<CloseCause> closed() const;
  bool is_closed() const;

  asio::ip::udp::endpoint remote_address() const;
  std::optional<std::string> alpn() const;
  // DER of the certificates the peer presented, leaf first.
  const std::vector<std::vector<std::uint8_t>>& peer_certificates() const;
  bool peer_identity_is_x509() const;

  bool same_as(const Connection& o) const { return h_ == o.h_; }

  // The peer has proved who it is (its certificate is pinned): the connection gets the full
  // transport settings, where it held the peer to its ProvingLimits so far, and leaves the
  // endpoint's places for connections that have not proved themselves.
  void trust() const;
  // The peer has shown that it takes part (its pairing guess arrived): a newcomer no longer takes
  // this connection's place.
  void keep_place() const;

private:
  std::shared_ptr<detail::ConnHandle> h_;
};

// Converts a stream failure into the I/O error that byte-stream code (frames) carries.
IoError to_io_error(const StreamError& e, bool reading);

}  // namespace cv::net
