// Fuzz entry for the reader of peers.toml, the file that decides which devices may connect.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "net/peer_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = cv::net::read_peers_toml(text);
  if (!read) {
    if (read.error().display().empty()) std::abort();
    return 0;
  }
  // What is kept is within the bounds: few enough, each id once, each fingerprint a pin.
  if (read->peers.size() > cv::net::kMaxPeers) std::abort();
  std::set<std::string> ids;
  for (const auto& p : read->peers) {
    if (!ids.insert(cv::net::to_string(p.id)).second) std::abort();
    if (!p.fingerprint_bytes()) std::abort();
  }
  for (const auto& l : read->left_out)
    if (l.peer.empty() || l.reason.empty()) std::abort();
  // The strict reader agrees: it fails exactly when a peer was left out.
  auto strict = cv::net::parse_peers_toml(text);
  if (strict.has_value() != read->left_out.empty()) std::abort();
  // What was read is what the store writes back: saved and read again, the list is the same
  // and nothing more is left out or cut.
  auto written = cv::net::write_peers_toml(read->peers);
  if (!written) std::abort();
  auto again = cv::net::read_peers_toml(*written);
  if (!again || again->peers != read->peers || !again->left_out.empty() || !again->cuts.empty()) std::abort();
  return 0;
}
