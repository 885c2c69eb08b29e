#include "agent/net_adapter.hpp"

#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include "base/channel.hpp"
#include "net/identity.hpp"
#include "net/peer_store.hpp"
#include "net/transport.hpp"

namespace cv::agent {

namespace {

class StoredPeers final : public engine::PeerDirectory {
public:
  explicit StoredPeers(net::PeerStore store) : store_(std::move(store)) {}
  std::vector<engine::PeerInfo> list() const override {
    std::vector<engine::PeerInfo> out;
    for (const auto& p : store_.list()) {
      engine::PeerInfo info;
      info.id = net::to_string(p.id);
      info.name = p.name;
      out.push_back(std::move(info));
    }
    return out;
  }

private:
  net::PeerStore store_;
};

// Holds the listen port so that the address is checked and reserved; accepts no connection.
class HeldPort final : public engine::EndpointPort {
public:
  explicit HeldPort(asio::ip::udp::socket s) : socket_(std::move(s)) {}

  std::expected<asio::ip::udp::endpoint, net::NetError> local_addr() const override {
    std::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    if (ec) return std::unexpected(net::NetError::io(IoError{IoError::Kind::Other, ec.value(), ec.message()}));
    return ep;
  }

  asio::awaitable<std::optional<net::Connection>> accept() override {
    co_await closed_.wait();
    closed_.notify_one();  // every later accept ends at once too
    co_return std::nullopt;
  }

  asio::awaitable<std::expected<void, net::NetError>> rebind(asio::ip::udp::endpoint addr) override {
    asio::ip::udp::socket fresh(socket_.get_executor());
    std::error_code ec;
    fresh.open(addr.protocol(), ec);
    if (!ec) fresh.bind(addr, ec);
    if (ec) co_return std::unexpected(net::NetError::io(IoError{IoError::Kind::Other, ec.value(), ec.message()}));
    socket_ = std::move(fresh);
    co_return std::expected<void, net::NetError>{};
  }

  void close(std::uint32_t, std::string_view) override {
    std::error_code ec;
    socket_.close(ec);
    closed_.notify_one();
  }

private:
  asio::ip::udp::socket socket_;
  Notify closed_;
};

class AgentNetLayer final : public engine::NetLayer {
public:
  explicit AgentNetLayer(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  std::expected<LoadedIdentity, net::NetError> load_identity(const std::filesystem::path& file,
                                                             const platform::SecretStore* store) override {
    if (!store) return std::unexpected(net::NetError::identity("no secret store"));
    auto id = net::load_or_create_identity(file, *store);
    if (!id) return std::unexpected(id.error());
    auto shared = std::make_shared<net::Identity>(std::move(*id));
    return LoadedIdentity{net::to_string(shared->device_id), shared};
  }

  std::expected<std::shared_ptr<engine::PeerDirectory>, net::NetError> load_peers(
      const std::filesystem::path& file) override {
    auto store = net::PeerStore::load(file);
    if (!store) return std::unexpected(store.error());
    return std::make_shared<StoredPeers>(std::move(*store));
  }

  std::expected<std::shared_ptr<engine::EndpointPort>, net::NetError> bind_endpoint(
      const LoadedIdentity&, const std::shared_ptr<engine::PeerDirectory>&, const asio::ip::udp::endpoint& addr) override {
    asio::ip::udp::socket s(ex_);
    std::error_code ec;
    s.open(addr.protocol(), ec);
    if (!ec) s.bind(addr, ec);
    if (ec) {
      return std::unexpected(net::NetError::io(
          IoError{IoError::Kind::Other, ec.value(), fmt::format("binding {}:{}: {}", addr.address().to_string(), addr.port(), ec.message())}));
    }
    return std::make_shared<HeldPort>(std::move(s));
  }

  std::expected<std::shared_ptr<engine::DiscoveryPort>, net::NetError> start_mdns(const std::string&) override {
    return std::unexpected(net::NetError::protocol("LAN discovery is not wired into this agent"));
  }

  std::expected<void, net::NetError> start_browser(engine::DiscoveryPort&,
                                                   std::function<bool(engine::DiscoveryNews)>) override {
    return std::unexpected(net::NetError::protocol("LAN discovery is not wired into this agent"));
  }

private:
  asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<engine::NetLayer> make_net_layer(asio::any_io_executor engine_executor) {
  return std::make_shared<AgentNetLayer>(std::move(engine_executor));
}

}  // namespace cv::agent
