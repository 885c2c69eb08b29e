#include "engine/discovered.hpp"

#include <algorithm>

namespace cv::engine {

std::vector<asio::ip::udp::endpoint> DiscoveredEntry::socket_addrs() const {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& s : sources)
    for (const auto& a : s.addresses) out.emplace_back(a, s.port);
  return out;
}

const DiscoveredDevice* DiscoveredEntry::shown() const {
  auto it = std::ranges::find_if(sources, [](const DiscoveredDevice& s) { return !s.in_session; });
  return it == sources.end() ? nullptr : &*it;
}

namespace {

bool named_by(const DiscoveredEntry& entry, const asio::ip::address& responder) {
  return std::ranges::any_of(entry.sources, [&](const DiscoveredDevice& s) { return s.responder == responder; });
}

std::size_t devices_of(const DiscoveredTable& table, const asio::ip::address& responder) {
  return static_cast<std::size_t>(
      std::ranges::count_if(table, [&](const auto& kv) { return named_by(kv.second, responder); }));
}

// How many devices each host names.
std::map<asio::ip::address, std::size_t> devices_per_host(const DiscoveredTable& table) {
  std::map<asio::ip::address, std::size_t> out;
  for (const auto& [id, entry] : table) {
    std::vector<asio::ip::address> seen;
    for (const auto& s : entry.sources) {
      if (std::ranges::find(seen, s.responder) != seen.end()) continue;
      seen.push_back(s.responder);
      ++out[s.responder];
    }
  }
  return out;
}

// The host naming the most devices speaks for an entry that several hosts name.
std::size_t weight(const std::map<asio::ip::address, std::size_t>& per_host, const DiscoveredEntry& entry) {
  std::size_t most = 0;
  for (const auto& s : entry.sources)
    if (auto it = per_host.find(s.responder); it != per_host.end()) most = std::max(most, it->second);
  return most;
}

}  // namespace

bool discovered_found(DiscoveredTable& table, DiscoveredDevice d, std::chrono::steady_clock::time_point now,
                      const std::function<bool(const std::string& id)>& paired) {
  d.seen = now;
  auto is_paired = [&](const std::string& id) { return paired && paired(id); };
  auto it = table.find(d.id);
  // One host names only so many devices: beyond that, it gives up the one of them heard least.
  if (!(it != table.end() && named_by(it->second, d.responder)) && devices_of(table, d.responder) >= kMaxDevicesPerResponder) {
    auto victim = table.end();
    for (auto v = table.begin(); v != table.end(); ++v) {
      if (!named_by(v->second, d.responder) || is_paired(v->first)) continue;
      if (victim == table.end() || v->second.heard < victim->second.heard ||
          (v->second.heard == victim->second.heard && v->second.newest().seen < victim->second.newest().seen))
        victim = v;
    }
    if (victim == table.end()) {
      if (!is_paired(d.id)) return false;
    } else {
      std::erase_if(victim->second.sources, [&](const DiscoveredDevice& s) { return s.responder == d.responder; });
      if (victim->second.sources.empty()) table.erase(victim);
      it = table.find(d.id);
    }
  }
  if (it != table.end()) {
    auto& entry = it->second;
    auto& sources = entry.sources;
    ++entry.heard;
    // One candidate per responder: a host that announces the id anew replaces what it said.
    auto same = std::ranges::find_if(sources, [&](const DiscoveredDevice& s) { return s.service == d.service; });
    if (same == sources.end())
      same = std::ranges::find_if(sources, [&](const DiscoveredDevice& s) { return s.responder == d.responder; });
    if (same != sources.end()) sources.erase(same);
    sources.insert(sources.begin(), std::move(d));
    if (sources.size() > kMaxAnnouncementsPerDevice) {
      // Many hosts naming an id each push out the others' announcements, but not one its host
      // has confirmed: that has been there a while.
      auto oldest = std::ranges::min_element(sources, {}, [](const DiscoveredDevice& s) { return std::pair(s.confirmed, s.seen); });
      sources.erase(oldest);
    }
    return true;
  }
  if (table.size() >= kMaxDiscoveredDevices) {
    const auto per_host = devices_per_host(table);
    const std::size_t mine = per_host.contains(d.responder) ? per_host.at(d.responder) : 0;
    auto victim = table.end();
    std::size_t victim_weight = 0;
    for (auto v = table.begin(); v != table.end(); ++v) {
      if (is_paired(v->first)) continue;
      const std::size_t w = weight(per_host, v->second);
      bool better = victim == table.end();
      if (!better && w != victim_weight) better = w > victim_weight;
      else if (!better && v->second.settled() != victim->second.settled()) better = !v->second.settled();
      else if (!better) better = v->second.newest().seen < victim->second.newest().seen;
      if (better) victim = v, victim_weight = w;
    }
    // A settled device gives way only for a host that names fewer devices than its own.
    const bool may = victim != table.end() && (!victim->second.settled() || victim_weight > mine + 1);
    if (may) {
      table.erase(victim);
    } else if (!is_paired(d.id)) {
      return false;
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
