// Fuzz entry for the reader of peers.toml, the file that decides which devices may connect.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/peer_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto peers = cv::net::parse_peers_toml(text);
  if (!peers) {
    if (peers.error().display().empty()) std::abort();
    return 0;
  }
  for (const auto& p : *peers) (void)p.fingerprint_bytes();
  // What was read is what the store writes back: saved and read again, the list is the same.
  auto written = cv::net::write_peers_toml(*peers);
  if (!written) std::abort();
  auto again = cv::net::parse_peers_toml(*written);
  if (!again || *again != *peers) std::abort();
  return 0;
}
