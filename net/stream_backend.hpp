#pragma once
// What a transport implementation provides behind the public Connection and stream handles.
// Every method runs on the net thread; results go through PendingOp completions.
#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/error.hpp"
#include "net/net_thread.hpp"

namespace cv::net::detail {

using IoResult = std::expected<std::size_t, StreamError>;

class StreamBackend {
public:
  virtual ~StreamBackend() = default;
  virtual std::uint64_t id() const = 0;

  // Send half. `write` accepts at least one byte (or fails); it waits while no credit is left.
  virtual void write(std::span<const std::byte> data, OpPtr<IoResult> op) = 0;
  // Like `write`, but what it accepts may be kept without a copy until the peer has it: `keep`
  // holds the bytes alive, and they must not change once handed over. This one copies.
  virtual void write_lent(std::span<const std::byte> data, std::shared_ptr<const void> keep, OpPtr<IoResult> op) {
    (void)keep;
    write(data, std::move(op));
  }
  // Streams with a higher priority are sent first; equal priorities share the connection.
  virtual void set_priority(std::int32_t priority) { (void)priority; }
  virtual std::expected<void, StreamError> finish() = 0;
  virtual std::expected<void, StreamError> reset(std::uint64_t code) = 0;
  // Completes when the peer has received everything up to FIN (0), stopped the stream (its code)
  // or the connection is lost.
  virtual void wait_stopped(OpPtr<std::expected<std::optional<std::uint64_t>, StreamError>> op) = 0;
  // The last handle of the send half is gone: an unfinished stream is finished.
  virtual void release_send() = 0;

  // Receive half. `read` completes with at least one byte, 0 at FIN, or an error.
  virtual void read(std::span<std::byte> buf, OpPtr<IoResult> op) = 0;
  // Like `read`, but completes only once `buf` is full, at FIN or on an error, so that a large
  // read wakes its caller once rather than once per batch of packets. It may still complete with
  // less (this default does): callers go on reading.
  virtual void read_full(std::span<std::byte> buf, OpPtr<IoResult> op) { read(buf, op); }
  virtual std::expected<void, StreamError> stop(std::uint64_t code) = 0;
  // The last handle of the receive half is gone: a stream not read to its end is stopped with 0.
  virtual void release_recv() = 0;
};

using StreamPtr = std::shared_ptr<StreamBackend>;

// Facts about a connection that never change once the handshake is done; read from any thread.
struct ConnInfo {
  asio::ip::udp::endpoint remote;
  std::optional<std::string> alpn;
  std::vector<std::vector<std::uint8_t>> peer_certs;  // DER, leaf first
  bool peer_identity_is_x509 = true;
  std::atomic<std::size_t> max_datagram{0};
  std::atomic<bool> closed{false};
  // Kept current by the connection's thread.
  std::atomic<std::uint64_t> datagrams_sent{0};
  std::atomic<std::uint64_t> datagrams_lost{0};
  std::atomic<std::uint64_t> smoothed_rtt_us{0};
};

class ConnBackend {
public:
  virtual ~ConnBackend() = default;
  virtual void open_bidi(OpPtr<std::expected<StreamPtr, NetError>> op) = 0;
  virtual void open_uni(OpPtr<std::expected<StreamPtr, NetError>> op) = 0;
  virtual void accept_bidi(OpPtr<std::expected<StreamPtr, NetError>> op) = 0;
  virtual void accept_uni(OpPtr<std::expected<StreamPtr, NetError>> op) = 0;
  virtual void send_datagram(std::vector<std::uint8_t> data) = 0;
  virtual void read_datagram(OpPtr<std::expected<std::vector<std::uint8_t>, NetError>> op) = 0;
  virtual void close(std::uint64_t code, std::string reason) = 0;
  virtual void wait_closed(OpPtr<QuicConnectionError> op) = 0;
  // The last public handle is gone: close with code 0 and an empty reason.
  virtual void release() = 0;
  virtual const ConnInfo& info() const = 0;
  // See Connection::trust and Connection::keep_place; nothing to do where no stranger can reach.
  virtual void trust() {}
  virtual void keep_place() {}
};

using ConnPtr = std::shared_ptr<ConnBackend>;

}  // namespace cv::net::detail
