#pragma once
// Leaves two agent data roots as a finished pairing leaves them: each has its identity and a
// peers.toml that names the other with its loopback address and port. For tests and
// benchmarks that start two agents without going through the pairing exchange.
#include <cstdint>
#include <expected>
#include <string>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "config/paths.hpp"
#include "net/identity.hpp"
#include "net/peer_store.hpp"
#ifdef _WIN32
#include "platform-windows/secret_store.hpp"
#else
#include "platform-sim/secret_store_sim.hpp"
#endif

namespace cv::test {

struct PairSide {
  std::filesystem::path root;
  std::uint16_t port = 0;
  std::string name;
  std::string device_id;  // filled in
};

inline std::expected<void, std::string> pair_roots(PairSide& a, PairSide& b) {
  struct Loaded {
    config::AgentPaths paths;
    net::Identity identity;
  };
  auto load = [](const PairSide& s) -> std::expected<Loaded, std::string> {
    Loaded l{config::paths_from_root(s.root), {}};
    std::error_code ec;
    std::filesystem::create_directories(l.paths.config_dir, ec);
    std::filesystem::create_directories(l.paths.data_dir, ec);
#ifdef _WIN32
    // The agents of the wine tests protect their identity as the user, as on Windows.
    platform::win::DpapiSecretStore store(false);
#else
    platform::sim::SealedSecretStore store(l.paths.config_dir / "keys", false);
#endif
    auto id = net::load_or_create_identity(config::identity_file_path(l.paths), store);
    if (!id) return std::unexpected(fmt::format("identity: {}", id.error().display()));
    l.identity = std::move(*id);
    return l;
  };
  auto la = load(a);
  if (!la) return std::unexpected(la.error());
  auto lb = load(b);
  if (!lb) return std::unexpected(lb.error());
  auto write = [](const Loaded& self, const Loaded& other, const PairSide& other_side) -> std::expected<void, std::string> {
    auto peer = net::Peer::make(other.identity.device_id, other_side.name, other.identity.fingerprint);
    peer.last_ip = "127.0.0.1";
    peer.last_port = other_side.port;
    auto text = net::write_peers_toml({peer});
    if (!text) return std::unexpected(text.error().display());
    if (!write_file_atomic(config::peers_file_path(self.paths), *text)) return std::unexpected("peers.toml not written");
    return {};
  };
  if (auto r = write(*la, *lb, b); !r) return r;
  if (auto r = write(*lb, *la, a); !r) return r;
  a.device_id = net::to_string(la->identity.device_id);
  b.device_id = net::to_string(lb->identity.device_id);
  return {};
}

}  // namespace cv::test
