#include "engine/netwatch.hpp"

#include <algorithm>

#include <asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/dial.hpp"
#include "engine/log.hpp"
#include "engine/ops.hpp"
#include "engine/session_handle.hpp"
#include "platform/system_services.hpp"

namespace cv::engine {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(ws);
  return s.substr(b, end - b + 1);
}

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  std::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

bool parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

}  // namespace

std::optional<asio::ip::address> parse_ip_or_socket(std::string_view text) {
  if (auto a = parse_ip(text)) return a;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    if (!parse_port(text.substr(close + 2))) return std::nullopt;
    auto a = parse_ip(text.substr(1, close - 1));
    if (a && a->is_v6()) return a;
    return std::nullopt;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !parse_port(text.substr(colon + 1))) return std::nullopt;
  auto a = parse_ip(text.substr(0, colon));
  if (a && a->is_v4()) return a;
  return std::nullopt;
}

std::vector<asio::ip::address> parse_ip_list(const std::vector<std::string>& texts) {
  std::vector<asio::ip::address> out;
  for (const auto& t : texts) {
    if (auto a = parse_ip(t)) out.push_back(*a);
  }
  return out;
}

std::vector<RouteCandidate> route_candidates(const std::vector<PeerInfo>& peers,
                                             const DiscoveredTable& discovered,
                                             const std::vector<std::string>& manual_hosts) {
  std::vector<RouteCandidate> all;
  for (const auto& p : peers) {
    if (auto it = discovered.find(p.id); it != discovered.end()) {
      for (const auto& s : it->second.sources)
        for (const auto& a : s.addresses) all.push_back({p.name, a});
    }
    if (p.last_ip) {
      if (auto a = parse_ip(*p.last_ip)) all.push_back({p.name, *a});
    }
  }
  for (const auto& h : manual_hosts) {
    const auto t = trim(h);
    if (auto a = parse_ip_or_socket(t)) all.push_back({std::string(t), *a});
  }
  std::vector<RouteCandidate> out;
  for (auto& c : all) {
    if (!c.ip.is_v4()) continue;
    if (!out.empty() && out.back() == c) continue;
    out.push_back(std::move(c));
  }
  return out;
}

void start_network_check(Engine& e) {
  if (e.net_check.busy) return;
  const auto gen = e.net_check.begin();
  auto services = e.platform.system_services;
  asio::post(e.blocking, [services = std::move(services), tx = e.events, gen] {
    std::optional<std::vector<std::string>> names;
    if (services) names = services->public_networks();
    tx.send(EngineEvent(ev::NetworkCategory{std::move(names), gen}));
  });
}

void check_partner_route(Engine& e) {
  if (e.session || e.route_check.busy) return;
  auto candidates = route_candidates(e.peers ? e.peers->list() : std::vector<PeerInfo>{}, e.discovered,
                                     e.config.network.manual_hosts);
  if (candidates.empty()) return;
  const auto gen = e.route_check.begin();
  auto services = e.platform.system_services;
  asio::post(e.blocking, [services = std::move(services), tx = e.events, gen, candidates = std::move(candidates)] {
    std::optional<ev::RouteVpn> finding;
    for (const auto& c : candidates) {
      if (!services) break;
      if (auto name = services->route_interface(c.ip)) {
        finding = ev::RouteVpn{c.label, *name, c.ip.to_v4()};
        break;
      }
    }
    tx.send(EngineEvent(ev::RouteStatus{std::move(finding), gen}));
  });
}

void apply_route_status(Engine& e, std::optional<ev::RouteVpn> finding) {
  e.route_check.busy = false;
  if (finding && e.session) finding.reset();
  std::optional<std::string> vpn;
  if (finding) {
    if (!(e.route_finding && *e.route_finding == *finding)) {
      log().warn("the route to the partner goes through a VPN tunnel instead of the LAN peer={} ip={} interface={}",
                 finding->peer, finding->ip.to_string(), finding->interface);
      e.clear_warning("vpn_route");
    }
    e.add_warning("vpn_route",
                  fmt::format("Die Verbindung zu „{}“ ({}) läuft über „{}“ statt über das lokale Netz: Ein VPN leitet "
                              "das lokale Netz um, deshalb kommt keine Verbindung zustande. Trenne das VPN oder nimm "
                              "das lokale Netz aus seinen Routen heraus (bei WireGuard: AllowedIPs).",
                              finding->peer, finding->ip.to_string(), finding->interface));
    vpn = finding->interface;
  } else if (e.route_finding) {
    log().info("route to the partner is direct again");
    e.clear_warning("vpn_route");
  }
  e.route_finding = std::move(finding);
  if (e.discovery) {
    const bool changed = e.discovery->vpn_name != vpn;
    e.discovery->vpn_name = std::move(vpn);
    if (changed) announce_discovery(e);
  }
}

void on_network_category(Engine& e, std::optional<std::vector<std::string>> list) {
  if (!list) return;  // the query failed: warnings and announcement stay as they were
  const bool differs = *list != e.public_networks;
  if (differs) {
    if (!list->empty()) {
      log().warn("network is classified as Public: peers are blocked networks={}", fmt::join(*list, ", "));
    } else {
      log().info("network profile ok (no public network)");
    }
  }
  if (!list->empty()) {
    if (differs) e.clear_warning("network_public");
    e.add_warning("network_public",
                  fmt::format("Netzwerk „{}“ ist als „Öffentlich“ eingestuft: Windows blockiert dort die Verbindung "
                              "zum anderen Gerät.",
                              fmt::join(*list, "“, „")));
  } else {
    e.clear_warning("network_public");
  }
  e.public_networks = std::move(*list);
  if (e.discovery) {
    const bool flag = !e.public_networks.empty();
    const bool changed = flag != e.discovery->public_network;
    e.discovery->public_network = flag;
    if (changed) announce_discovery(e);
  }
}

void announce_discovery(Engine& e) {
  std::uint16_t port = 0;
  if (e.endpoint) {
    if (auto a = e.endpoint->local_addr()) port = a->port();
  }
  if (!e.discovery || !e.discovery->port) return;
  const auto addrs = parse_ip_list(e.config.network.advertise_addresses);
  auto r = e.discovery->port->announce(e.config.device.name, port, e.version, addrs, e.discovery->public_network,
                                       e.discovery->vpn_name);
  if (!r) log().debug("mDNS announce failed: {}", r.error().display());
}

namespace {

asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Sent from `where` and naming it: what the host there says of itself.
bool from_and_naming(const DiscoveredDevice& d, const asio::ip::address& where) {
  return plain(d.responder) == where &&
         std::ranges::any_of(d.addresses, [&](const asio::ip::address& a) { return plain(a) == where; });
}

}  // namespace

void vouch_announcements(Engine& e, const std::string& id, const asio::ip::address& remote) {
  auto it = e.discovered.find(id);
  if (it == e.discovered.end()) return;
  for (auto& s : it->second.sources)
    if (s.in_session && from_and_naming(s, plain(remote))) s.in_session = false;
}

// What the browser reports reaches the engine here: the table of devices on the LAN (shown in
// the pairing dialog, used as dial and pairing candidates and as the peers' online flag), and
// for the paired partner an immediate dial. An announcement proves nothing of who sent it, so
// it only adds dial candidates for as long as it lives; what is stored as the partner's address
// is where a pinned session came up.
void on_discovered(Engine& e, ev::Discovered&& news) {
  if (auto* gone = std::get_if<DiscoveredGone>(&news.what)) {
    discovered_lost(e.discovered, gone->id, gone->service);
    e.dirty = true;
    return;
  }
  auto& found = std::get<DiscoveredDevice>(news.what);
  const bool paired = e.peers && e.peers->get(found.id);
  // While a pinned session runs, what the partner is (its version among it) is what that
  // session showed; an announcement, which anyone can send, changes none of it. Without one, a
  // version an announcement names shows while that announcement lasts (the state's
  // version_mismatch), and is not kept beyond it.
  if (paired && !e.session) e.next_dial_at = e.now();
  if (auto* live = e.session ? session_handle(e) : nullptr; live && live->peer().id == found.id) {
    // What the session shows of the partner is what it is; another host's word for it shows
    // nothing after the session either, and stays only a place to dial.
    found.in_session = !from_and_naming(found, plain(live->connection().remote_address().address()));
  }
  std::optional<DiscoveredDevice> offer;
  if (paired && !e.session) offer = found;
  discovered_found(e.discovered, std::move(found), e.now(),
                   [&](const std::string& id) { return e.peers && e.peers->get(id).has_value(); });
  e.dirty = true;
  // The partner's places are dialled now, also while a dial runs, whether or not the table
  // kept the announcement.
  if (offer) offer_announced(e, *offer);
}

}  // namespace cv::engine
