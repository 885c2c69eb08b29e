// Leaves two agent data roots as a finished pairing leaves them: each has its identity and a
// peers.toml that names the other with its loopback address and port.
//   cv-pair-roots ROOT_A PORT_A NAME_A ROOT_B PORT_B NAME_B
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "core/config/paths.hpp"
#include "net/identity.hpp"
#include "net/peer_store.hpp"
#include "platform-sim/secret_store_sim.hpp"

namespace {

struct Side {
  cv::config::AgentPaths paths;
  std::uint16_t port = 0;
  std::string name;
  cv::net::Identity identity;
};

bool load(Side& s) {
  std::error_code ec;
  std::filesystem::create_directories(s.paths.config_dir, ec);
  std::filesystem::create_directories(s.paths.data_dir, ec);
  cv::platform::sim::SealedSecretStore store(s.paths.config_dir / "keys", false);
  auto id = cv::net::load_or_create_identity(cv::config::identity_file_path(s.paths), store);
  if (!id) {
    fmt::print(stderr, "identity: {}\n", id.error().display());
    return false;
  }
  s.identity = std::move(*id);
  return true;
}

bool write_partner(const Side& self, const Side& other) {
  auto peer = cv::net::Peer::make(other.identity.device_id, other.name, other.identity.fingerprint);
  peer.last_ip = "127.0.0.1";
  peer.last_port = other.port;
  auto text = cv::net::write_peers_toml({peer});
  if (!text) return false;
  return cv::write_file_atomic(cv::config::peers_file_path(self.paths), *text).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    fmt::print(stderr, "usage: cv-pair-roots ROOT_A PORT_A NAME_A ROOT_B PORT_B NAME_B\n");
    return 2;
  }
  Side a{cv::config::paths_from_root(argv[1]), static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], {}};
  Side b{cv::config::paths_from_root(argv[4]), static_cast<std::uint16_t>(std::stoi(argv[5])), argv[6], {}};
  if (!load(a) || !load(b) || !write_partner(a, b) || !write_partner(b, a)) return 1;
  fmt::print("{} {}\n", cv::net::to_string(a.identity.device_id), cv::net::to_string(b.identity.device_id));
  return 0;
}
