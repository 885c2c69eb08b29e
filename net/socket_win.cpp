// The UDP socket of the Windows build: WSASendMsg with the source address as control
// information, WSARecvMsg for the destination address. Where the system has them (Windows 10
// 2004 and later), a batch of equal packets goes out in one send (UDP send segmentation, USO)
// and datagrams of one sender may arrive coalesced in one buffer (URO); otherwise one packet a
// send. No ECN marks.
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
#include "net/socket_os.hpp"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
// IPPROTO_UDP options and control messages of Windows 10 2004, which mingw's headers lack.
#ifndef UDP_SEND_MSG_SIZE
#define UDP_SEND_MSG_SIZE 2
#endif
#ifndef UDP_RECV_MAX_COALESCED_SIZE
#define UDP_RECV_MAX_COALESCED_SIZE 3
#endif
#ifndef UDP_COALESCED_INFO
#define UDP_COALESCED_INFO 3
#endif

namespace cv::net {

namespace {

int to_sockaddr(const asio::ip::udp::endpoint& ep, sockaddr_storage& ss) {
  std::memcpy(&ss, ep.data(), ep.size());
  return static_cast<int>(ep.size());
}

// The most a coalesced receive may hold: one UDP payload of 64 KiB less the UDP header, which a
// receive slot of the endpoint (64 KiB) takes whole.
constexpr DWORD kMaxCoalesced = 65535 - 8;

// Whether this system segments a send of several packets itself, found once per process.
bool send_segmentation() {
  static const bool has = [] {
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return false;
    DWORD size = 0;
    int len = sizeof(size);
    const bool ok = ::getsockopt(s, IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<char*>(&size), &len) == 0;
    ::closesocket(s);
    return ok;
  }();
  return has;
}

// Sends `chunk` to the transmit's destination from its source address; with `segment` the chunk
// holds several packets of that size (the last may be shorter), which the system splits.
int send_one(SOCKET s, const Transmit& t, std::span<const std::uint8_t> chunk, DWORD segment = 0) {
  sockaddr_storage ss{};
  WSAMSG msg{};
  WSABUF buf{static_cast<ULONG>(chunk.size()), reinterpret_cast<CHAR*>(const_cast<std::uint8_t*>(chunk.data()))};
  msg.name = reinterpret_cast<sockaddr*>(&ss);
  msg.namelen = to_sockaddr(t.destination, ss);
  msg.lpBuffers = &buf;
  msg.dwBufferCount = 1;
  alignas(WSACMSGHDR) char ctrl[WSA_CMSG_SPACE(sizeof(IN6_PKTINFO)) + WSA_CMSG_SPACE(sizeof(DWORD))]{};
  msg.Control.buf = ctrl;
  const bool v6 = t.destination.address().is_v6();
  if (t.src_ip && v6 == t.src_ip->is_v6()) {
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
  if (segment > 0) {
    auto* c = reinterpret_cast<WSACMSGHDR*>(ctrl + msg.Control.len);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEND_MSG_SIZE;
    c->cmsg_len = WSA_CMSG_LEN(sizeof(segment));
    std::memcpy(WSA_CMSG_DATA(c), &segment, sizeof(segment));
    msg.Control.len += WSA_CMSG_SPACE(sizeof(segment));
  }
  if (msg.Control.len == 0) msg.Control.buf = nullptr;
  DWORD sent = 0;
  if (::WSASendMsg(s, &msg, 0, &sent, nullptr, nullptr) == 0) return 0;
  return ::WSAGetLastError();
}

class WinUdp final : public UdpSys {
public:
  int send_full(NativeSocket fd, const Transmit& t) override {
    const std::size_t seg = t.segment_size && *t.segment_size > 0 ? *t.segment_size : t.contents.size();
    // One send for the whole batch where the system segments it; a failure makes the socket
    // send plain datagrams for a while, as for any refused control information.
    if (seg < t.contents.size() && send_segmentation()) return send_one(fd, t, t.contents, static_cast<DWORD>(seg));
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

// The system says WSAEWOULDBLOCK; EAGAIN is what replaced system calls in tests say on every
// platform, and no Winsock call returns it.
bool socket_would_block(int e) { return e == WSAEWOULDBLOCK || e == EAGAIN || e == EWOULDBLOCK; }

std::string socket_error_text(int e) { return fmt::format("{} (os error {})", std::system_category().message(e), e); }

std::shared_ptr<UdpSys> system_udp() {
  static auto sys = std::make_shared<WinUdp>();
  return sys;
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
    return std::unexpected(IoError{IoError::Kind::Other, e, socket_error_text(e)});
  }
  // Windows reports an ICMP "port unreachable" for an earlier send as a reset on the next
  // receive; such reports never concern the transport.
  BOOL no_reset = FALSE;
  DWORD got = 0;
  ::WSAIoctl(fd, SIO_UDP_CONNRESET, &no_reset, sizeof(no_reset), nullptr, 0, &got, nullptr, nullptr);
  // Coalesced receives where the system has them; the control message of each receive says
  // whether and how a buffer was coalesced.
  const DWORD coalesce = kMaxCoalesced;
  ::setsockopt(fd, IPPROTO_UDP, UDP_RECV_MAX_COALESCED_SIZE, reinterpret_cast<const char*>(&coalesce), sizeof(coalesce));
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

// As many as the 64 KiB of one send hold, where the system segments sends; else one.
std::size_t FallbackSocket::max_transmit_segments() { return send_segmentation() ? 64 : 1; }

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
      if (socket_would_block(e)) return std::nullopt;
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
      } else if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_COALESCED_INFO) {
        DWORD seg = 0;
        std::memcpy(&seg, WSA_CMSG_DATA(c), sizeof(seg));
        if (seg > 0 && static_cast<std::size_t>(seg) < m.len) m.segment_size = static_cast<std::size_t>(seg);
      }
    }
    return m;
  }
}

// Windows has no batch receive for UDP sockets: one buffer a call (which may hold several
// coalesced datagrams).
std::size_t FallbackSocket::try_recv_batch(std::span<std::uint8_t> buf, std::size_t slot_size, std::span<RecvMeta> metas) {
  if (metas.empty() || slot_size == 0 || buf.size() < slot_size) return 0;
  auto m = try_recv(buf.first(slot_size));
  if (!m) return 0;
  metas[0] = *m;
  return 1;
}

}  // namespace cv::net
