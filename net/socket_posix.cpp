#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "net/log.hpp"
#include "net/socket.hpp"
#include "net/socket_os.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace cv::net {

namespace {

socklen_t to_sockaddr(const asio::ip::udp::endpoint& ep, sockaddr_storage& ss) {
  std::memcpy(&ss, ep.data(), ep.size());
  return static_cast<socklen_t>(ep.size());
}

// Whether the kernel splits one send of several equal packets itself (UDP_SEGMENT), found once
// per process.
bool kernel_segmentation() {
  static const bool has = [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    int seg = 1200;
    const int rc = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg));
    ::close(fd);
    return rc == 0;
  }();
  return has;
}

class PosixUdp final : public UdpSys {
public:
  explicit PosixUdp(bool segmentation) : segmentation_(segmentation) {}

  int send_full(NativeSocket fd, const Transmit& t) override {
    sockaddr_storage ss{};
    msghdr msg{};
    iovec iov{const_cast<std::uint8_t*>(t.contents.data()), t.contents.size()};
    msg.msg_name = &ss;
    msg.msg_namelen = to_sockaddr(t.destination, ss);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char ctrl[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(std::uint16_t))]{};
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof(ctrl);
    std::size_t used = 0;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    const bool v6 = t.destination.address().is_v6();
    if (t.ecn) {
      int tos = *t.ecn & 0x3;
      c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
      c->cmsg_type = v6 ? IPV6_TCLASS : IP_TOS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &tos, sizeof(int));
      used += CMSG_SPACE(sizeof(int));
      c = CMSG_NXTHDR(&msg, c);
    }
    if (t.src_ip) {
      if (v6 && t.src_ip->is_v6()) {
        in6_pktinfo pi{};
        auto b = t.src_ip->to_v6().to_bytes();
        std::memcpy(&pi.ipi6_addr, b.data(), 16);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(pi));
        std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
        used += CMSG_SPACE(sizeof(pi));
        c = CMSG_NXTHDR(&msg, c);
      } else if (!v6 && t.src_ip->is_v4()) {
        in_pktinfo pi{};
        auto b = t.src_ip->to_v4().to_bytes();
        std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(pi));
        std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
        used += CMSG_SPACE(sizeof(pi));
        c = CMSG_NXTHDR(&msg, c);
      }
    }
    const bool batch = t.segment_size && *t.segment_size > 0 && *t.segment_size < t.contents.size();
    if (batch && !segmentation_) {
      msg.msg_controllen = used;
      if (used == 0) msg.msg_control = nullptr;
      return send_each(fd, msg, t.contents, *t.segment_size);
    }
    if (batch) {
      std::uint16_t seg = static_cast<std::uint16_t>(*t.segment_size);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(seg));
      std::memcpy(CMSG_DATA(c), &seg, sizeof(seg));
      used += CMSG_SPACE(sizeof(seg));
    }
    msg.msg_controllen = used;
    if (used == 0) msg.msg_control = nullptr;
    for (;;) {
      ssize_t n = ::sendmsg(fd, &msg, 0);
      if (n >= 0) return 0;
      if (errno == EINTR) continue;
      return errno;
    }
  }

  int send_plain(NativeSocket fd, const asio::ip::udp::endpoint& dest, std::span<const std::uint8_t> chunk) override {
    sockaddr_storage ss{};
    socklen_t len = to_sockaddr(dest, ss);
    for (;;) {
      ssize_t n = ::sendto(fd, chunk.data(), chunk.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
      if (n >= 0) return 0;
      if (errno == EINTR) continue;
      return errno;
    }
  }

private:
  // Without the kernel's segmentation: the batch's packets as one sendmmsg, each with the same
  // address and control information. A failure after the first packet leaves the rest to QUIC's
  // loss recovery, as a lost packet.
  static int send_each(int fd, const msghdr& proto, std::span<const std::uint8_t> contents, std::size_t seg) {
    constexpr std::size_t kMax = 64;
    std::array<mmsghdr, kMax> msgs{};
    std::array<iovec, kMax> iovs{};
    std::size_t off = 0;
    bool first = true;
    while (off < contents.size()) {
      std::size_t n = 0;
      for (; n < kMax && off < contents.size(); ++n) {
        const std::size_t len = std::min(seg, contents.size() - off);
        iovs[n] = iovec{const_cast<std::uint8_t*>(contents.data() + off), len};
        msgs[n].msg_hdr = proto;
        msgs[n].msg_hdr.msg_iov = &iovs[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
        off += len;
      }
      int sent = -1;
      do sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
      while (sent < 0 && errno == EINTR);
      if (sent <= 0) return first ? (sent < 0 ? errno : EAGAIN) : 0;
      if (static_cast<std::size_t>(sent) < n) return 0;
      first = false;
    }
    return 0;
  }

  bool segmentation_;
};

}  // namespace

bool socket_would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

std::string socket_error_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

std::shared_ptr<UdpSys> system_udp() {
  static auto sys = std::make_shared<PosixUdp>(kernel_segmentation());
  return sys;
}

std::shared_ptr<UdpSys> system_udp_without_segmentation() { return std::make_shared<PosixUdp>(false); }

std::expected<std::shared_ptr<FallbackSocket>, IoError> FallbackSocket::create(asio::ip::udp::socket sock, const Clock& clock,
                                                                               std::shared_ptr<UdpSys> sys) {
  asio::error_code ec;
  int fd = sock.native_handle();
  int one = 1;
  const bool v6 = sock.local_endpoint(ec).address().is_v6();
  if (ec) {
    sock.close(ec);
    return std::unexpected(IoError{IoError::Kind::Other, ec.value(), ec.message()});
  }
  int rc = 0;
  if (v6) {
    rc |= ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one));
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &one, sizeof(one));
    // A dual-stack socket also sees IPv4 packets; best effort.
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof(one));
  } else {
    rc |= ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof(one));
  }
  if (rc != 0) {
    int e = errno;
    sock.close(ec);
    return std::unexpected(IoError{IoError::Kind::Other, e, socket_error_text(e)});
  }
  // Receive offload: several datagrams from one sender per system call; best effort.
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one));
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  sock.non_blocking(true, ec);
  if (ec) {
    sock.close(ec);
    return std::unexpected(IoError{IoError::Kind::Other, ec.value(), ec.message()});
  }
  if (!sys) sys = system_udp();
  return std::shared_ptr<FallbackSocket>(new FallbackSocket(std::move(sock), clock, std::move(sys)));
}

// The kernel's limit on segments per send (UDP_MAX_SEGMENTS), which a sendmmsg of the same
// packets keeps too where the kernel does not segment; the 64 KiB datagram bounds a batch of
// large packets further.
std::size_t FallbackSocket::max_transmit_segments() { return 64; }

namespace {

// The packet information a received datagram came with: its destination address, its ECN
// marking, and with receive offload the size of the datagrams the buffer holds.
void read_control(msghdr& msg, RecvMeta& m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &pi.ipi_addr, 4);
      m.dst_ip = asio::ip::address_v4(b);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &pi.ipi6_addr, 16);
      m.dst_ip = asio::ip::address_v6(b);
    } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int seg;
      std::memcpy(&seg, CMSG_DATA(c), sizeof(seg));
      if (seg > 0 && static_cast<std::size_t>(seg) < m.len) m.segment_size = static_cast<std::size_t>(seg);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
      m.ecn = *reinterpret_cast<unsigned char*>(CMSG_DATA(c)) & 0x3;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
      int v;
      std::memcpy(&v, CMSG_DATA(c), sizeof(v));
      m.ecn = static_cast<std::uint8_t>(v & 0x3);
    }
  }
}

constexpr std::size_t kControlSpace = 256;

}  // namespace

std::optional<RecvMeta> FallbackSocket::try_recv(std::span<std::uint8_t> buf) {
  RecvMeta m;
  if (try_recv_batch(buf, buf.size(), std::span(&m, 1)) == 0) return std::nullopt;
  return m;
}

std::size_t FallbackSocket::try_recv_batch(std::span<std::uint8_t> buf, std::size_t slot_size, std::span<RecvMeta> metas) {
  const std::size_t slots = std::min({metas.size(), kMaxReceiveBatch, slot_size ? buf.size() / slot_size : 0});
  if (slots == 0) return 0;
  std::array<mmsghdr, kMaxReceiveBatch> msgs;
  std::array<iovec, kMaxReceiveBatch> iovs;
  std::array<sockaddr_storage, kMaxReceiveBatch> names;
  alignas(cmsghdr) std::array<std::array<unsigned char, kControlSpace>, kMaxReceiveBatch> ctrl;
  for (;;) {
    for (std::size_t i = 0; i < slots; ++i) {
      iovs[i] = iovec{buf.data() + i * slot_size, slot_size};
      msghdr& h = msgs[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &names[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &iovs[i];
      h.msg_iovlen = 1;
      h.msg_control = ctrl[i].data();
      h.msg_controllen = kControlSpace;
      msgs[i].msg_len = 0;
    }
    const int n = ::recvmmsg(io_.native_handle(), msgs.data(), static_cast<unsigned>(slots), 0, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (socket_would_block(errno)) return 0;
      continue;  // e.g. ECONNREFUSED for an earlier send: never reaches the transport
    }
    std::size_t out = 0;
    for (int i = 0; i < n; ++i) {
      msghdr& h = msgs[i].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) continue;  // larger than any QUIC packet we accept
      RecvMeta m;
      m.len = msgs[i].msg_len;
      std::memcpy(m.source.data(), &names[i], std::min<std::size_t>(h.msg_namelen, sizeof(sockaddr_storage)));
      read_control(h, m);
      if (out != static_cast<std::size_t>(i)) {
        // A dropped datagram before this one: close the gap so the slots stay in step with the metas.
        std::memmove(buf.data() + out * slot_size, buf.data() + i * slot_size, m.len);
      }
      metas[out++] = m;
    }
    if (out > 0 || n == 0) return out;
    // Every datagram of the batch was dropped: look for more.
  }
}

}  // namespace cv::net
