// The UDP socket of the Windows build: WSASendMsg with the source address as control
// information, WSARecvMsg for the destination address. Windows gets no segmentation offload
// from us (one packet per send) and no ECN marks.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>

#include "net/log.hpp"
#include "net/socket.hpp"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace cv::net {

namespace {

int to_sockaddr(const asio::ip::udp::endpoint& ep, sockaddr_storage& ss) {
  std::memcpy(&ss, ep.data(), ep.size());
  return static_cast<int>(ep.size());
}

int send_one(SOCKET s, const Transmit& t, std::span<const std::uint8_t> chunk) {
  sockaddr_storage ss{};
  WSAMSG msg{};
  WSABUF buf{static_cast<ULONG>(chunk.size()), reinterpret_cast<CHAR*>(const_cast<std::uint8_t*>(chunk.data()))};
  msg.name = reinterpret_cast<sockaddr*>(&ss);
  msg.namelen = to_sockaddr(t.destination, ss);
  msg.lpBuffers = &buf;
  msg.dwBufferCount = 1;
  alignas(WSACMSGHDR) char ctrl[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO))]{};
  const bool v6 = t.destination.address().is_v6();
  if (t.src_ip && v6 == t.src_ip->is_v6()) {
    msg.Control.buf = ctrl;
    auto* c = reinterpret_cast<WSACMSGHDR*>(ctrl);
    if (v6) {
      IN6_PKTINFO pi{};
      const auto b = t.src_ip->to_v6().to_bytes();
      std::memcpy(&pi.ipi6_addr, b.data(), 16);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = WSA_CMSG_LEN(sizeof(pi));
      std::memcpy(WSA_CMSG_DATA(c), &pi, sizeof(pi));
      msg.Control.len = WSA_CMSG_SPACE(sizeof(pi));
    } else {
      IN_PKTINFO pi{};
      const auto b = t.src_ip->to_v4().to_bytes();
      std::memcpy(&pi.ipi_addr, b.data(), 4);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = WSA_CMSG_LEN(sizeof(pi));
      std::memcpy(WSA_CMSG_DATA(c), &pi, sizeof(pi));
      msg.Control.len = WSA_CMSG_SPACE(sizeof(pi));
    }
  }
  DWORD sent = 0;
  if (::WSASendMsg(s, &msg, 0, &sent, nullptr, nullptr) == 0) return 0;
  return ::WSAGetLastError();
}

class WinUdp final : public UdpSys {
public:
  int send_full(NativeSocket fd, const Transmit& t) override {
    const std::size_t seg = t.segment_size && *t.segment_size > 0 ? *t.segment_size : t.contents.size();
    std::size_t off = 0;
    bool first = true;
    do {
      const std::size_t n = std::min(seg, t.contents.size() - off);
      const int e = send_one(fd, t, t.contents.subspan(off, n));
      // A failure after the first packet leaves the rest to QUIC's loss recovery.
      if (e != 0) return first ? e : 0;
      first = false;
      off += n;
    } while (off < t.contents.size());
    return 0;
  }

  int send_plain(NativeSocket fd, const asio::ip::udp::endpoint& dest, std::span<const std::uint8_t> chunk) override {
    sockaddr_storage ss{};
    const int len = to_sockaddr(dest, ss);
    if (::sendto(fd, reinterpret_cast<const char*>(chunk.data()), static_cast<int>(chunk.size()), 0,
                 reinterpret_cast<sockaddr*>(&ss), len) != SOCKET_ERROR) {
      return 0;
    }
    return ::WSAGetLastError();
  }
};

// The system says WSAEWOULDBLOCK; EAGAIN is what replaced system calls in tests say on every
// platform, and no Winsock call returns it.
bool would_block(int e) { return e == WSAEWOULDBLOCK || e == EAGAIN || e == EWOULDBLOCK; }

std::string error_text(int e) { return fmt::format("{} (os error {})", std::system_category().message(e), e); }

std::string opt_ip(const std::optional<asio::ip::address>& ip) {
  return ip ? fmt::format("Some({})", ip->to_string()) : std::string("None");
}

std::string opt_instant(const std::optional<Clock::steady::time_point>& t) {
  if (!t) return "None";
  return fmt::format("Some({}ns)", t->time_since_epoch().count());
}

LPFN_WSARECVMSG recvmsg_function(SOCKET s) {
  static LPFN_WSARECVMSG fn = [s] {
    LPFN_WSARECVMSG f = nullptr;
    GUID guid = WSAID_WSARECVMSG;
    DWORD got = 0;
    if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &f, sizeof(f), &got, nullptr, nullptr) != 0) {
      return LPFN_WSARECVMSG(nullptr);
    }
    return f;
  }();
  return fn;
}

}  // namespace

std::shared_ptr<UdpSys> system_udp() {
  static auto sys = std::make_shared<WinUdp>();
  return sys;
}

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::expected<std::shared_ptr<FallbackSocket>, IoError> FallbackSocket::create(asio::ip::udp::socket sock, const Clock& clock,
                                                                               std::shared_ptr<UdpSys> sys) {
  asio::error_code ec;
  const SOCKET fd = sock.native_handle();
  DWORD one = 1;
  const bool v6 = sock.local_endpoint(ec).address().is_v6();
  if (ec) {
    sock.close(ec);
    return std::unexpected(IoError{IoError::Kind::Other, ec.value(), ec.message()});
  }
  int rc = 0;
  if (v6) {
    rc |= ::setsockopt(fd, IPPROTO_IPV6, IPV6_PKTINFO, reinterpret_cast<const char*>(&one), sizeof(one));
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&one), sizeof(one));
  } else {
    rc |= ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&one), sizeof(one));
  }
  if (rc != 0 || !recvmsg_function(fd)) {
    const int e = ::WSAGetLastError();
    sock.close(ec);
    return std::unexpected(IoError{IoError::Kind::Other, e, error_text(e)});
  }
  // Windows reports an ICMP "port unreachable" for an earlier send as a reset on the next
  // receive; such reports never concern the transport.
  BOOL no_reset = FALSE;
  DWORD got = 0;
  ::WSAIoctl(fd, SIO_UDP_CONNRESET, &no_reset, sizeof(no_reset), nullptr, 0, &got, nullptr, nullptr);
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buf), sizeof(buf));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buf), sizeof(buf));
  sock.non_blocking(true, ec);
  if (ec) {
    sock.close(ec);
    return std::unexpected(IoError{IoError::Kind::Other, ec.value(), ec.message()});
  }
  if (!sys) sys = system_udp();
  return std::shared_ptr<FallbackSocket>(new FallbackSocket(std::move(sock), clock, std::move(sys)));
}

const Clock& FallbackSocket::process_clock() {
  static const Clock* clock = new SystemClock;
  return *clock;
}

std::size_t FallbackSocket::max_transmit_segments() { return 1; }

SendOutcome FallbackSocket::try_send(const Transmit& t) {
  const auto now = clock_.now();
  bool plain;
  {
    std::lock_guard lk(mu_);
    plain = state_.plain_until && now < *state_.plain_until;
  }
  if (!plain) {
    const int e = sys_->send_full(io_.native_handle(), t);
    if (e == 0) {
      std::lock_guard lk(mu_);
      if (state_.degraded) {
        state_.degraded = false;
        socket_log()->info("UDP sends with source address/ECN work again");
      }
      return SendOutcome::Sent;
    }
    if (would_block(e)) return SendOutcome::WouldBlock;
    {
      std::lock_guard lk(mu_);
      if (!state_.degraded) {
        socket_log()->warn("UDP send with source address/ECN failed, sending plain datagrams error={:?} destination={} src_ip={}",
                           error_text(e), endpoint_text(t.destination), opt_ip(t.src_ip));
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
    const std::size_t n = std::min(chunk, t.contents.size() - off);
    const int e = sys_->send_plain(io_.native_handle(), t.destination, t.contents.subspan(off, n));
    if (e != 0) {
      if (first && would_block(e)) return SendOutcome::WouldBlock;
      const auto now = clock_.now();
      std::lock_guard lk(mu_);
      if (!state_.last_plain_error_log ||
          (now >= *state_.last_plain_error_log && now - *state_.last_plain_error_log >= kPlainErrorLogInterval)) {
        state_.last_plain_error_log = now;
        socket_log()->warn("UDP send failed error={:?} destination={}", error_text(e), endpoint_text(t.destination));
      }
      // The rest of the transmit is left to QUIC's loss recovery.
      return SendOutcome::Sent;
    }
    first = false;
    off += n;
  }
  return SendOutcome::Sent;
}

std::optional<RecvMeta> FallbackSocket::try_recv(std::span<std::uint8_t> buf) {
  const SOCKET fd = io_.native_handle();
  const LPFN_WSARECVMSG recvmsg = recvmsg_function(fd);
  for (;;) {
    sockaddr_storage ss{};
    WSABUF data{static_cast<ULONG>(buf.size()), reinterpret_cast<CHAR*>(buf.data())};
    alignas(WSACMSGHDR) char ctrl[256];
    WSAMSG msg{};
    msg.name = reinterpret_cast<sockaddr*>(&ss);
    msg.namelen = sizeof(ss);
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    msg.Control.buf = ctrl;
    msg.Control.len = sizeof(ctrl);
    DWORD n = 0;
    if (recvmsg(fd, &msg, &n, nullptr, nullptr) != 0) {
      const int e = ::WSAGetLastError();
      if (would_block(e)) return std::nullopt;
      if (e == WSAEMSGSIZE) continue;  // larger than any QUIC packet we accept
      continue;                        // e.g. a reset report for an earlier send: never reaches the transport
    }
    if (msg.dwFlags & MSG_TRUNC) continue;
    RecvMeta m;
    m.len = static_cast<std::size_t>(n);
    std::memcpy(m.source.data(), &ss, std::min<std::size_t>(static_cast<std::size_t>(msg.namelen), sizeof(sockaddr_storage)));
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        IN_PKTINFO pi;
        std::memcpy(&pi, WSA_CMSG_DATA(c), sizeof(pi));
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &pi.ipi_addr, 4);
        m.dst_ip = asio::ip::address_v4(b);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        IN6_PKTINFO pi;
        std::memcpy(&pi, WSA_CMSG_DATA(c), sizeof(pi));
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &pi.ipi6_addr, 16);
        m.dst_ip = asio::ip::address_v6(b);
      }
    }
    return m;
  }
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
