// The parts of the UDP socket that are the same everywhere: the plain-send fallback and the
// socket's description. Each platform's file adds the system calls (socket_posix.cpp,
// socket_win.cpp).
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "net/log.hpp"
#include "net/socket.hpp"
#include "net/socket_os.hpp"

namespace cv::net {

namespace {

std::string opt_ip(const std::optional<asio::ip::address>& ip) {
  return ip ? fmt::format("Some({})", ip->to_string()) : std::string("None");
}

std::string opt_instant(const std::optional<Clock::steady::time_point>& t) {
  if (!t) return "None";
  return fmt::format("Some({}ns)", t->time_since_epoch().count());
}

}  // namespace

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

const Clock& FallbackSocket::process_clock() {
  static const Clock* clock = new SystemClock;
  return *clock;
}

SendOutcome FallbackSocket::try_send(const Transmit& t) {
  const auto now = clock_.now();
  bool plain;
  {
    std::lock_guard lk(mu_);
    plain = state_.plain_until && now < *state_.plain_until;
  }
  if (!plain) {
    int e = sys_->send_full(io_.native_handle(), t);
    if (e == 0) {
      std::lock_guard lk(mu_);
      if (state_.degraded) {
        state_.degraded = false;
        socket_log()->info("UDP sends with source address/ECN work again");
      }
      return SendOutcome::Sent;
    }
    if (socket_would_block(e)) return SendOutcome::WouldBlock;
    {
      std::lock_guard lk(mu_);
      if (!state_.degraded) {
        socket_log()->warn("UDP send with source address/ECN failed, sending plain datagrams error={:?} destination={} src_ip={}",
                           socket_error_text(e), endpoint_text(t.destination), opt_ip(t.src_ip));
      }
      state_.degraded = true;
      state_.plain_until = now + kPlainPeriod;
    }
  }
  return send_plain(t);
}

SendOutcome FallbackSocket::send_plain(const Transmit& t) {
  std::size_t chunk = t.segment_size ? *t.segment_size : t.contents.size();
  if (chunk == 0) chunk = 1;
  std::size_t off = 0;
  bool first = true;
  while (off < t.contents.size()) {
    std::size_t n = std::min(chunk, t.contents.size() - off);
    int e = sys_->send_plain(io_.native_handle(), t.destination, t.contents.subspan(off, n));
    if (e != 0) {
      if (first && socket_would_block(e)) return SendOutcome::WouldBlock;
      const auto now = clock_.now();
      std::lock_guard lk(mu_);
      if (!state_.last_plain_error_log ||
          (now >= *state_.last_plain_error_log && now - *state_.last_plain_error_log >= kPlainErrorLogInterval)) {
        state_.last_plain_error_log = now;
        socket_log()->warn("UDP send failed error={:?} destination={}", socket_error_text(e), endpoint_text(t.destination));
      }
      // The rest of the transmit is left to QUIC's loss recovery.
      return SendOutcome::Sent;
    }
    first = false;
    off += n;
  }
  return SendOutcome::Sent;
}

std::expected<asio::ip::udp::endpoint, IoError> FallbackSocket::local_address() const {
  asio::error_code ec;
  auto ep = io_.local_endpoint(ec);
  if (ec) return std::unexpected(IoError{IoError::Kind::Other, ec.value(), ec.message()});
  return ep;
}

SendState FallbackSocket::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::string FallbackSocket::debug() const {
  auto st = state();
  std::string local = "?";
  if (auto a = local_address()) local = endpoint_text(*a);
  return fmt::format("FallbackSocket {{ io: UdpSocket({}), inner: UdpSocketState, state: SendState {{ plain_until: {}, degraded: {}, last_plain_error_log: {} }} }}",
                     local, opt_instant(st.plain_until), st.degraded, opt_instant(st.last_plain_error_log));
}

}  // namespace cv::net
