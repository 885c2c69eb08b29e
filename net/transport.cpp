#include "net/transport.hpp"

#include "net/quic_endpoint.hpp"
#include "net/tls.hpp"

namespace cv::net {

using detail::net_call;
using detail::net_post;
using detail::OpPtr;

std::expected<Endpoint, NetError> Endpoint::bind(const asio::ip::udp::endpoint& local, std::optional<ServerConfig> server,
                                                 EndpointLimits limits) {
  auto sock = detail::bind_socket(local);
  if (!sock) return std::unexpected(sock.error());
  auto addr = (*sock)->local_address();
  if (!addr) return std::unexpected(NetError::io(addr.error()));
  Endpoint ep;
  ep.core_ = std::make_shared<detail::EndpointCore>(detail::socket_port(*sock), *addr, std::move(server), limits);
  auto core = ep.core_;
  ep.owner_ = std::shared_ptr<void>(new int(0), [core](int* p) {
    delete p;
    net_post([core] { core->handle_dropped(); });
  });
  net_post([core] { core->start(); });
  return ep;
}

Endpoint::~Endpoint() = default;

std::expected<asio::ip::udp::endpoint, NetError> Endpoint::local_address() const {
  if (!core_) return std::unexpected(NetError::io(IoError::of(IoError::Kind::Other, "endpoint is closed")));
  return core_->local();
}

asio::awaitable<std::optional<Connection>> Endpoint::accept() {
  using R = std::optional<detail::ConnPtr>;
  auto start_1 = [core = core_](OpPtr<R> op) { core->accept(op); };
  auto cancel_1 = [] { return R(); };
  auto r = co_await net_call<R>(std::move(start_1), std::move(cancel_1));
  if (!r) co_return std::nullopt;
  co_return Connection(std::move(*r));
}

asio::awaitable<std::expected<Connection, NetError>> Endpoint::connect(const asio::ip::udp::endpoint& remote, const ClientConfig& config,
                                                                       std::string_view server_name) {
  using R = std::expected<detail::ConnPtr, NetError>;
  if (!config.tls) co_return std::unexpected(NetError::connect({"no default client configuration"}));
  // Both run on the net thread, the start first: a caller that stops waiting (its own time
  // limit, another place answered) gives the attempt's place back at once.
  auto started = std::make_shared<std::weak_ptr<detail::QuicConn>>();
  auto start_2 = [core = core_, remote, config, sni = std::string(server_name), started](OpPtr<R> op) mutable {
        *started = core->connect(remote, std::move(config), std::move(sni), op);
      };
  auto cancel_2 = [started] {
    detail::EndpointCore::abandon(*started);
    return R(std::unexpected(NetError::connection({QuicConnectionError::Kind::LocallyClosed, 0, "operation aborted"})));
  };
  auto r = co_await net_call<R>(std::move(start_2), std::move(cancel_2));
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(std::move(*r));
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  net_post([core = core_, code, r = std::string(reason)]() mutable { core->close_all(code, std::move(r)); });
}

asio::awaitable<std::expected<void, NetError>> Endpoint::rebind() {
  using R = std::expected<void, NetError>;
  auto start_3 = [core = core_](OpPtr<R> op) { core->rebind(op); };
  auto cancel_3 = [] { return R(std::unexpected(NetError::io(IoError::of(IoError::Kind::Other, "operation aborted")))); };
  co_return co_await net_call<R>(std::move(start_3), std::move(cancel_3));
}

void Endpoint::set_silenced(bool silenced) {
  net_post([core = core_, silenced] { core->set_silenced(silenced); });
}

std::expected<IncomingKind, NetError> route_incoming(const Connection& conn) {
  auto alpn = conn.alpn();
  if (alpn == kAlpnSession) return IncomingKind::Session;
  if (alpn == kAlpnPairing) return IncomingKind::Pairing;
  conn.close(kCloseUnsupportedAlpn, "unsupported alpn");
  return std::unexpected(NetError::protocol("unsupported ALPN"));
}

std::optional<std::vector<std::uint8_t>> connection_alpn(const Connection& conn) {
  auto a = conn.alpn();
  if (!a) return std::nullopt;
  return std::vector<std::uint8_t>(a->begin(), a->end());
}

std::expected<Fingerprint, NetError> peer_fingerprint(const Connection& conn) {
  if (!conn.peer_identity_is_x509()) return std::unexpected(NetError::tls("unexpected peer identity type"));
  const auto& certs = conn.peer_certificates();
  if (certs.empty()) return std::unexpected(NetError::fingerprint_mismatch());
  return sha256_fingerprint(certs.front());
}

}  // namespace cv::net
