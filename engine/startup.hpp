#pragma once
// engine_run: turns the configuration, paths and facilities into a running engine.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.hpp"
#include "base/version.hpp"
#include "engine/engine.hpp"
#include "engine/handle.hpp"
#include "net/peer_store.hpp"
#include "net/stored_file.hpp"

namespace cv::engine {

// A device found or lost by the mDNS browser (a lost one carries only its id).
using DiscoveryNews = decltype(ev::Discovered::what);

// What start-up creates through the network layer.
class NetLayer {
public:
  struct LoadedIdentity {
    std::string device_id;              // 36-character text
    std::shared_ptr<const net::Identity> handle;  // the layer's identity record, kept by the engine
    std::string fingerprint;             // the certificate's SHA-256 as hex: public, pins this device
  };
  virtual ~NetLayer() = default;
  virtual std::expected<LoadedIdentity, net::NetError> load_identity(const std::filesystem::path& file,
                                                                     const platform::SecretStore* store) = 0;
  virtual std::expected<std::shared_ptr<PeerDirectory>, net::NetError> load_peers(const std::filesystem::path& file) = 0;
  virtual std::expected<std::shared_ptr<EndpointPort>, net::NetError> bind_endpoint(
      const LoadedIdentity& identity, const std::shared_ptr<PeerDirectory>& peers,
      const asio::ip::udp::endpoint& addr) = 0;
  virtual std::expected<std::shared_ptr<DiscoveryPort>, net::NetError> start_mdns(const std::string& device_id) = 0;
  // Starts browsing; found and removed devices go to the sink until it refuses.
  virtual std::expected<void, net::NetError> start_browser(DiscoveryPort& daemon,
                                                           std::function<bool(DiscoveryNews)> sink) = 0;

  // A stored file that load_identity or load_peers found damaged and moved aside before going on
  // without it (a new identity, an empty peer list); the engine warns the user of each.
  struct SetAsideFile {
    // PeersPartly: peers.toml was read in part; what was read is in use and written back.
    enum class What { Identity, Peers, PeersPartly };
    What what = What::Identity;
    net::SetAside aside;  // where it went, why, and what of it is in use
  };
  virtual std::vector<SetAsideFile> files_set_aside() const { return {}; }
};

struct EngineArgs {
  config::AgentPaths paths;
  config::Config config;
  platform::Platform platform;
  // The address the agent body derived from network.bind_address and network.port, or why none.
  std::expected<asio::ip::udp::endpoint, std::string> bind_addr = std::unexpected(std::string("no bind address"));
  bool logon_mode = false;
  // The agent's own version text: what the Hello, the announcement and the state say.
  std::string version = std::string(version_text());
  // Shown from the first state on: what the agent's own start-up found (a settings file that
  // could not be used and was kept aside).
  std::vector<WarningEntry> startup_warnings;
  // The port of the settings file when CORVANE_PORT replaced it for this run.
  std::optional<std::uint16_t> port_from_file;

  const Clock* clock = &SystemClock::instance();
  asio::any_io_executor blocking;  // the pool for blocking work
  std::shared_ptr<NetLayer> net;
  EngineHooks hooks;
  // The features the agent runs, in the order they are asked.
  FeatureList features;
  // Accepted connections go to the session layer with the live peer list; without it they are
  // dropped (closed).
  std::function<void(net::Connection, std::shared_ptr<PeerDirectory>, EventSender)> accept_connection;
  // Whether to start the 250 ms tick task (tests drive ticks themselves).
  bool run_tick_task = true;
};

// Runs on the engine's executor: every task it spawns (loop, pumps, tick, accept) runs there.
asio::awaitable<std::expected<EngineHandle, Report>> engine_run(EngineArgs args);

}  // namespace cv::engine
