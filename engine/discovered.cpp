#include "engine/discovered.hpp"

#include <algorithm>

namespace cv::engine {

std::vector<asio::ip::udp::endpoint> DiscoveredEntry::socket_addrs() const {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& s : sources)
    for (const auto& a : s.addresses) out.emplace_back(a, s.port);
  return out;
}

bool discovered_found(DiscoveredTable& table, DiscoveredDevice d, std::chrono::steady_clock::time_point now,
                      const std::function<bool(const std::string& id)>& paired) {
  d.seen = now;
  if (auto it = table.find(d.id); it != table.end()) {
    auto& sources = it->second.sources;
    // One candidate per responder: a host that announces the id anew replaces what it said.
    auto same = std::ranges::find_if(sources, [&](const DiscoveredDevice& s) { return s.service == d.service; });
    if (same == sources.end())
      same = std::ranges::find_if(sources, [&](const DiscoveredDevice& s) { return s.responder == d.responder; });
    if (same != sources.end()) sources.erase(same);
    sources.insert(sources.begin(), std::move(d));
    if (sources.size() > kMaxAnnouncementsPerDevice) {
      auto oldest = std::ranges::min_element(sources, {}, &DiscoveredDevice::seen);
      sources.erase(oldest);
    }
    return true;
  }
  if (table.size() >= kMaxDiscoveredDevices) {
    auto victim = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (paired && paired(it->first)) continue;
      if (victim == table.end() || it->second.newest().seen < victim->second.newest().seen) victim = it;
    }
    if (victim != table.end()) {
      table.erase(victim);
    } else if (!(paired && paired(d.id))) {
      return false;  // every place is a paired device's
    }
  }
  std::string id = d.id;
  table.emplace(std::move(id), DiscoveredEntry(std::move(d)));
  return true;
}

bool discovered_lost(DiscoveredTable& table, const std::string& id, const std::string& service) {
  auto it = table.find(id);
  if (it == table.end()) return false;
  auto& sources = it->second.sources;
  const auto removed = std::erase_if(sources, [&](const DiscoveredDevice& s) { return s.service == service; });
  if (sources.empty()) table.erase(it);
  return removed > 0;
}

bool discovered_expire(DiscoveredTable& table, std::chrono::steady_clock::time_point now) {
  bool changed = false;
  for (auto it = table.begin(); it != table.end();) {
    auto& sources = it->second.sources;
    changed |= std::erase_if(sources, [&](const DiscoveredDevice& s) {
                 return s.seen <= now && now - s.seen >= kDiscoveredTtl;
               }) > 0;
    if (sources.empty()) {
      it = table.erase(it);
    } else {
      // Newest first still: what is left keeps its order.
      ++it;
    }
  }
  return changed;
}

}  // namespace cv::engine
