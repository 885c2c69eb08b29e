// Fuzz entry for the mDNS packet reader: every datagram on the multicast group passes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/mdns_wire.hpp"

namespace mdns = cv::net::mdns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  auto m = mdns::parse_message(packet);
  if (!m) return 0;
  if (m->questions.size() + m->records.size() > mdns::kMaxRecords) std::abort();
  for (const auto& r : m->records) {
    if (r.name.empty() || r.rdata.size() > mdns::kMaxTxtLength) std::abort();
    if (r.type == mdns::kTypeTxt) (void)mdns::parse_txt(r.rdata);
    (void)mdns::name_ends_with(r.name, "_corvane._udp.local.");
  }
  // The questions we read are questions we can ask: written again, they read the same.
  const auto query = mdns::build_query(m->questions);
  if (query.empty()) std::abort();
  auto again = mdns::parse_message(query);
  if (!again || again->questions.size() != m->questions.size()) std::abort();
  for (std::size_t i = 0; i < m->questions.size(); ++i) {
    const auto& a = m->questions[i];
    const auto& b = again->questions[i];
    if (a.name != b.name || a.type != b.type || a.klass != b.klass || a.unicast_response != b.unicast_response)
      std::abort();
  }
  return 0;
}
