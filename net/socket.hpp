#pragma once
// The UDP socket under the QUIC endpoint. Sends normally carry control information (source IP,
// ECN marking, segmentation offload); when such a send fails for any reason but "would block",
// the same packet goes out as plain datagrams and sends stay plain for 30 s before the full form
// is tried again. Receiving is never degraded.
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/clock.hpp"
#include "base/io.hpp"

namespace cv::net {

struct Transmit {
  asio::ip::udp::endpoint destination;
  std::optional<std::uint8_t> ecn;
  std::span<const std::uint8_t> contents;
  std::optional<std::size_t> segment_size;  // contents are several packets of this size, the last may be shorter
  std::optional<asio::ip::address> src_ip;
};

enum class SendOutcome { Sent, WouldBlock };

// The system's socket handle: a file descriptor, or a SOCKET on Windows.
using NativeSocket = asio::ip::udp::socket::native_handle_type;

// The system calls under the socket; tests replace them to make sends fail.
class UdpSys {
public:
  virtual ~UdpSys() = default;
  // 0 on success, else the system's error (EAGAIN/EWOULDBLOCK, or WSAEWOULDBLOCK, when the
  // socket is not writable).
  virtual int send_full(NativeSocket fd, const Transmit& t) = 0;
  virtual int send_plain(NativeSocket fd, const asio::ip::udp::endpoint& dest, std::span<const std::uint8_t> chunk) = 0;
};
std::shared_ptr<UdpSys> system_udp();
#ifndef _WIN32
// The same calls as if the kernel had no send segmentation: a batch goes out as one sendmmsg.
std::shared_ptr<UdpSys> system_udp_without_segmentation();
#endif

struct SendState {
  std::optional<Clock::steady::time_point> plain_until;
  bool degraded = false;
  std::optional<Clock::steady::time_point> last_plain_error_log;
};

struct RecvMeta {
  asio::ip::udp::endpoint source;
  std::optional<asio::ip::address> dst_ip;
  std::uint8_t ecn = 0;
  std::size_t len = 0;
  // With receive offload, the buffer holds several datagrams of this size (the last may be
  // shorter); 0 for a single datagram.
  std::size_t segment_size = 0;
};

class FallbackSocket {
public:
  static constexpr std::chrono::seconds kPlainPeriod{30};
  static constexpr std::chrono::seconds kPlainErrorLogInterval{60};
  static constexpr std::size_t kMaxReceiveSegments = 64;
  static constexpr std::size_t kMaxReceiveBatch = 16;
  // The most datagrams one system receive call returns: a batch shorter than this (and than was
  // asked for) found none left waiting.
#ifdef _WIN32
  static constexpr std::size_t kReceiveBatch = 1;
#else
  static constexpr std::size_t kReceiveBatch = kMaxReceiveBatch;
#endif

  // The system clock, never destroyed: the net thread may still send while the process exits.
  static const Clock& process_clock();

  // Prepares the socket for control information, makes it non-blocking, and takes it over.
  // On failure the socket is closed.
  static std::expected<std::shared_ptr<FallbackSocket>, IoError> create(asio::ip::udp::socket sock,
                                                                        const Clock& clock = process_clock(),
                                                                        std::shared_ptr<UdpSys> sys = nullptr);

  SendOutcome try_send(const Transmit& t);
  // One received datagram without waiting; nothing when none is ready. Receive errors other than
  // "would block" (for example a reset report for an earlier send) are dropped.
  std::optional<RecvMeta> try_recv(std::span<std::uint8_t> buf);
  // Several received datagrams in one system call where the system has one (recvmmsg), else one:
  // the i-th lands at buf[i * slot_size], described by metas[i]. Returns how many; 0 when none is
  // ready. Errors as for try_recv.
  std::size_t try_recv_batch(std::span<std::uint8_t> buf, std::size_t slot_size, std::span<RecvMeta> metas);

  asio::ip::udp::socket& io() { return io_; }
  std::expected<asio::ip::udp::endpoint, IoError> local_address() const;
  // Packets one send may carry, as found once per process for the segmentation offload.
  static std::size_t max_transmit_segments();
  std::string debug() const;
  SendState state() const;

private:
  FallbackSocket(asio::ip::udp::socket sock, const Clock& clock, std::shared_ptr<UdpSys> sys)
      : io_(std::move(sock)), clock_(clock), sys_(std::move(sys)) {}
  SendOutcome send_plain(const Transmit& t);

  asio::ip::udp::socket io_;
  const Clock& clock_;
  std::shared_ptr<UdpSys> sys_;
  mutable std::mutex mu_;
  SendState state_;
};

std::string endpoint_text(const asio::ip::udp::endpoint& ep);

}  // namespace cv::net
