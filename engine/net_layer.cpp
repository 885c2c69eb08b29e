#include "engine/net_layer.hpp"

#include <mutex>

#include "net/discovery.hpp"
#include "net/identity.hpp"
#include "net/peer_store.hpp"
#include "net/transport.hpp"
#include "net/uuid.hpp"

namespace cv::engine {

namespace {

PeerInfo info_of(const net::Peer& p) {
  return PeerInfo{net::to_string(p.id), p.name, p.last_ip, p.last_port, p.fingerprint, p.renamed};
}

class StoreDirectory final : public PeerDirectory {
public:
  explicit StoreDirectory(net::PeerStore store) : store_(std::move(store)) {}
  std::vector<PeerInfo> list() const override {
    std::vector<PeerInfo> out;
    for (auto& p : store_.list()) out.push_back(info_of(p));
    return out;
  }
  std::optional<PeerInfo> get(std::string_view id) const override {
    auto uuid = net::parse_uuid(id);
    if (!uuid) return std::nullopt;
    auto p = store_.get(*uuid);
    if (!p) return std::nullopt;
    return info_of(*p);
  }
  std::optional<PeerInfo> find_by_fingerprint(const net::Fingerprint& fingerprint) const override {
    auto p = store_.find_by_fingerprint(fingerprint);
    if (!p) return std::nullopt;
    return info_of(*p);
  }
  std::expected<void, net::NetError> replace_partner(std::string_view id, std::string name,
                                                     const std::array<std::uint8_t, 32>& fingerprint,
                                                     bool undo_on_failure) override {
    auto uuid = parse(id);
    if (!uuid) return std::unexpected(uuid.error());
    return store_.replace_all(net::Peer::make(*uuid, std::move(name), fingerprint), undo_on_failure);
  }
  std::expected<bool, net::NetError> remove(std::string_view id) override {
    auto uuid = parse(id);
    if (!uuid) return std::unexpected(uuid.error());
    return store_.remove(*uuid);
  }
  std::expected<void, net::NetError> rename(std::string_view id, std::string name) override {
    auto uuid = parse(id);
    if (!uuid) return std::unexpected(uuid.error());
    return store_.rename(*uuid, std::move(name));
  }
  std::expected<void, net::NetError> take_own_name(std::string_view id, std::string name) override {
    auto uuid = parse(id);
    if (!uuid) return std::unexpected(uuid.error());
    return store_.take_own_name(*uuid, std::move(name));
  }
  std::expected<void, net::NetError> set_last_address(std::string_view id, std::string ip,
                                                      std::uint16_t port) override {
    auto uuid = parse(id);
    if (!uuid) return std::unexpected(uuid.error());
    return store_.set_last_address(*uuid, std::move(ip), port);
  }
  net::PeerStore& store() { return store_; }

private:
  static std::expected<net::Uuid, net::NetError> parse(std::string_view id) {
    auto uuid = net::parse_uuid(id);
    if (!uuid) return std::unexpected(net::NetError::config(uuid.error()));
    return *uuid;
  }
  net::PeerStore store_;
};

class QuicEndpoint final : public EndpointPort {
public:
  QuicEndpoint(net::Endpoint ep, net::ClientConfig session, net::ClientConfig pairing)
      : ep_(std::move(ep)), session_(std::move(session)), pairing_(std::move(pairing)) {}
  std::expected<asio::ip::udp::endpoint, net::NetError> local_addr() const override { return ep_.local_address(); }
  asio::awaitable<std::optional<net::Connection>> accept() override { return ep_.accept(); }
  asio::awaitable<std::expected<net::Connection, net::NetError>> connect(asio::ip::udp::endpoint remote,
                                                                        std::string_view alpn) override {
    co_return co_await ep_.connect(remote, alpn == net::kAlpnPairing ? pairing_ : session_);
  }
  asio::awaitable<std::expected<void, net::NetError>> rebind(asio::ip::udp::endpoint) override {
    // The endpoint rebinds on the address (and port) it is bound to, which is the one the
    // engine passes.
    return ep_.rebind();
  }
  void close(std::uint32_t code, std::string_view reason) override { ep_.close(code, reason); }

private:
  net::Endpoint ep_;
  net::ClientConfig session_;
  net::ClientConfig pairing_;
};

class Mdns final : public DiscoveryPort {
public:
  explicit Mdns(net::Discovery d) : d_(std::move(d)) {}
  std::expected<void, net::NetError> announce(const std::string& device_name, std::uint16_t port,
                                              std::string_view version,
                                              const std::vector<asio::ip::address>& addresses, bool public_network,
                                              const std::optional<std::string>& vpn_name) override {
    std::lock_guard lk(mu_);
    d_.public_network = public_network;
    d_.vpn = vpn_name;
    return net::register_mdns_service(d_, device_name, port, version, addresses);
  }
  void stop() override {
    std::lock_guard lk(mu_);
    net::stop_discovery(d_);
  }
  std::expected<void, net::NetError> browse(std::function<bool(DiscoveryNews)> sink) {
    std::lock_guard lk(mu_);
    return net::start_discovery_browser(d_, [sink = std::move(sink)](net::DiscoveryEvent ev) {
      if (ev.kind == net::DiscoveryEvent::Kind::Lost)
        return sink(DiscoveryNews(DiscoveredGone{net::to_string(ev.id), std::move(ev.service)}));
      DiscoveredDevice d;
      d.id = net::to_string(ev.peer.id);
      d.name = ev.peer.name;
      d.version = ev.peer.version;
      d.proto = ev.peer.protocol;
      d.addresses = ev.peer.addresses;
      d.port = ev.peer.port;
      d.public_network = ev.peer.public_network;
      d.vpn_route = ev.peer.vpn.has_value();
      d.vpn_name = ev.peer.vpn.value_or("");
      d.service = std::move(ev.service);
      d.responder = ev.responder;
      d.confirmed = ev.confirmed;
      return sink(DiscoveryNews(std::move(d)));
    });
  }

private:
  std::mutex mu_;
  net::Discovery d_;
};

class RealNet final : public NetLayer {
public:
  std::expected<LoadedIdentity, net::NetError> load_identity(const std::filesystem::path& file,
                                                             const platform::SecretStore* store) override {
    if (!store) return std::unexpected(net::NetError::identity("no secret store"));
    std::optional<net::SetAside> aside;
    auto id = net::load_or_create_identity(file, *store, &aside);
    if (!id) return std::unexpected(std::move(id.error()));
    if (aside) set_aside_.push_back({SetAsideFile::What::Identity, std::move(*aside)});
    auto shared = std::make_shared<const net::Identity>(std::move(*id));
    return LoadedIdentity{net::to_string(shared->device_id), shared, net::hex_encode(shared->fingerprint)};
  }
  std::expected<std::shared_ptr<PeerDirectory>, net::NetError> load_peers(const std::filesystem::path& file) override {
    std::optional<net::SetAside> aside;
    auto store = net::PeerStore::load(file, &aside);
    if (!store) return std::unexpected(std::move(store.error()));
    if (aside)
      set_aside_.push_back({aside->partly ? SetAsideFile::What::PeersPartly : SetAsideFile::What::Peers, std::move(*aside)});
    return std::make_shared<StoreDirectory>(std::move(*store));
  }
  std::expected<std::shared_ptr<EndpointPort>, net::NetError> bind_endpoint(const LoadedIdentity& identity,
                                                                            const std::shared_ptr<PeerDirectory>&,
                                                                            const asio::ip::udp::endpoint& addr) override {
    auto id = std::static_pointer_cast<const net::Identity>(identity.handle);
    auto server = net::server_crypto_config(*id);
    if (!server) return std::unexpected(std::move(server.error()));
    auto session = net::client_crypto_config(*id, net::kAlpnSession);
    if (!session) return std::unexpected(std::move(session.error()));
    auto pairing = net::client_crypto_config(*id, net::kAlpnPairing);
    if (!pairing) return std::unexpected(std::move(pairing.error()));
    // Every connection, ours and the peer's, holds the peer to what a pairing exchange needs
    // until its certificate is pinned (a pairing connection never is): what strangers on the LAN
    // can make this agent buffer is bounded by what they have proved.
    for (auto* t : {&server->transport, &session->transport, &pairing->transport}) t->until_trusted = net::ProvingLimits{};
    auto ep = net::Endpoint::bind(addr, std::move(*server));
    if (!ep) return std::unexpected(std::move(ep.error()));
    return std::make_shared<QuicEndpoint>(std::move(*ep), std::move(*session), std::move(*pairing));
  }
  std::expected<std::shared_ptr<DiscoveryPort>, net::NetError> start_mdns(const std::string& device_id) override {
    auto uuid = net::parse_uuid(device_id);
    if (!uuid) return std::unexpected(net::NetError::discovery(uuid.error()));
    auto d = net::start_mdns_daemon(*uuid);
    if (!d) return std::unexpected(std::move(d.error()));
    return std::make_shared<Mdns>(std::move(*d));
  }
  std::expected<void, net::NetError> start_browser(DiscoveryPort& daemon, std::function<bool(DiscoveryNews)> sink) override {
    auto* m = dynamic_cast<Mdns*>(&daemon);
    if (!m) return std::unexpected(net::NetError::discovery("not an mDNS daemon of this layer"));
    return m->browse(std::move(sink));
  }
  std::vector<SetAsideFile> files_set_aside() const override { return set_aside_; }

private:
  std::vector<SetAsideFile> set_aside_;
};

}  // namespace

std::shared_ptr<PeerDirectory> make_peer_directory(net::PeerStore store) {
  return std::make_shared<StoreDirectory>(std::move(store));
}

std::shared_ptr<NetLayer> make_net_layer() { return std::make_shared<RealNet>(); }

}  // namespace cv::engine
