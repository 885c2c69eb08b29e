#pragma once
// A QUIC peer in a child process with its own net thread, as the partner agent would be: one net
// thread serving both ends would charge the sender's and the receiver's work to a single core.
// The child serves every bidirectional stream of every connection with the bench's own handler.
#include <asio.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/identity.hpp"
#include "net/transport.hpp"

namespace cv::bench {

inline asio::ip::udp::endpoint loopback(unsigned short port = 0) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

using StreamHandler = asio::awaitable<void> (*)(net::BidiStream);

namespace detail {

inline asio::awaitable<void> serve_connection(net::Connection c, StreamHandler handle) {
  c.trust();  // as the agent does once it has pinned the peer (nothing to a peer that never proves)
  for (;;) {
    auto bi = co_await c.accept_bidi();
    if (!bi) break;
    asio::co_spawn(co_await asio::this_coro::executor, handle(std::move(*bi)), asio::detached);
  }
}

inline asio::awaitable<void> serve(net::Endpoint server, StreamHandler handle) {
  for (;;) {
    auto c = co_await server.accept();
    if (!c) break;
    asio::co_spawn(co_await asio::this_coro::executor, serve_connection(std::move(*c), handle), asio::detached);
  }
}

[[noreturn]] inline void peer_main(int port_fd, StreamHandler handle, bool proving) {
  auto id = net::generate_identity_cert();
  auto cfg = id ? net::server_crypto_config(*id) : std::unexpected(id.error());
  if (cfg && proving) cfg->transport.until_trusted = net::ProvingLimits{};  // the agent's settings
  auto server = cfg ? net::Endpoint::bind(loopback(), *cfg) : std::unexpected(cfg.error());
  unsigned short port = server ? server->local_address()->port() : 0;
  (void)!::write(port_fd, &port, sizeof port);
  ::close(port_fd);
  if (!server) _exit(1);
  asio::io_context ctx;
  asio::co_spawn(ctx, serve(*server, handle), asio::detached);
  ctx.run();
  _exit(0);
}

}  // namespace detail

// The running child; killed and reaped with this object.
struct QuicPeer {
  pid_t pid = -1;
  asio::ip::udp::endpoint addr;
  QuicPeer() = default;
  QuicPeer(const QuicPeer&) = delete;
  QuicPeer& operator=(const QuicPeer&) = delete;
  ~QuicPeer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Must run before this process touches the network layer: the child gets no net thread of ours.
// `proving`: the peer holds its clients to the proving limits until it trusts them, as the
// agent does; else it grants them everything from the start.
inline bool start_quic_peer(QuicPeer& p, StreamHandler handle, bool proving = true) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  p.pid = ::fork();
  if (p.pid == 0) {
    ::close(fds[0]);
    detail::peer_main(fds[1], handle, proving);
  }
  ::close(fds[1]);
  unsigned short port = 0;
  const bool ok = p.pid > 0 && ::read(fds[0], &port, sizeof port) == sizeof port && port != 0;
  ::close(fds[0]);
  p.addr = loopback(port);
  return ok;
}

}  // namespace cv::bench
