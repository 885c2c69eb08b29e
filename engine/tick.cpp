#include <fmt/format.h>

#include "engine/features.hpp"
#include "engine/log.hpp"
#include "engine/loop.hpp"
#include "engine/ops.hpp"

namespace cv::engine {

namespace {

constexpr auto kBusyPublishGap = std::chrono::milliseconds(100);
constexpr auto kIdlePublishGap = std::chrono::seconds(1);

void pairing_window_step(Engine& e, std::uint64_t k) {
  if (!e.pairing_window) return;
  if (e.pairing_seconds_left && e.pairing_seconds_left() == 0) {
    e.pairing_window.reset();
    e.pairing_seconds_left = nullptr;
    e.pairing_code.clear();
    e.dirty = true;
  } else if (k % 4 == 0) {
    e.dirty = true;  // the countdown the UI shows advances once a second
  }
}

void expire_discovered(Engine& e) {
  if (discovered_expire(e.discovered, e.now())) e.dirty = true;
}

void partner_network_warnings(Engine& e) {
  if (e.session) {
    e.clear_warning("peer_network_public");
    e.clear_warning("peer_vpn_route");
    return;
  }
  const auto peers = e.peers ? e.peers->list() : std::vector<PeerInfo>{};
  const DiscoveredDevice* public_dev = nullptr;
  const PeerInfo* public_peer = nullptr;
  const DiscoveredDevice* vpn_dev = nullptr;
  const PeerInfo* vpn_peer = nullptr;
  for (const auto& p : peers) {
    auto it = e.discovered.find(p.id);
    if (it == e.discovered.end()) continue;
    const auto* d = it->second.shown();
    if (!d) continue;
    if (!public_dev && d->public_network) public_dev = d, public_peer = &p;
    if (!vpn_dev && d->vpn_route) vpn_dev = d, vpn_peer = &p;
  }
  if (public_dev) {
    e.add_warning("peer_network_public",
                  fmt::format("Auf „{}“ ist das Netzwerk als „Öffentlich“ eingestuft, deshalb ist das Gerät nicht "
                              "erreichbar. Öffne Corvane dort und markiere das Netzwerk als privat.",
                              public_peer->name));
  } else {
    e.clear_warning("peer_network_public");
  }
  if (vpn_dev) {
    const std::string vpn = vpn_dev->vpn_name.empty() ? std::string("ein VPN")
                                                      : fmt::format("das VPN „{}“", vpn_dev->vpn_name);
    e.add_warning("peer_vpn_route",
                  fmt::format("Auf „{}“ leitet {} das lokale Netz um, deshalb ist das Gerät nicht erreichbar, obwohl "
                              "es gefunden wird. Trenne dort das VPN oder nimm das lokale Netz aus seinen Routen "
                              "heraus (bei WireGuard: AllowedIPs).",
                              vpn_peer->name, vpn));
  } else {
    e.clear_warning("peer_vpn_route");
  }
}

void connection_state_step(Engine& e) {
  if (e.session) return;  // the heartbeat sets connected or degraded
  Phase p;
  if (e.config.general.paused) {
    p = Phase::Paused;
  } else if (!e.peers || e.peers->list().empty()) {
    p = Phase::Idle;
  } else if (e.dial_in_flight) {
    p = Phase::Connecting;
  } else {
    p = e.connected_once ? Phase::Reconnecting : Phase::Discovering;
  }
  if (p != e.phase) {
    e.phase = p;
    e.dirty = true;
  }
}

void publish_step(Engine& e) {
  bool busy = false;
  for (const auto& f : e.features) busy = busy || f->busy(*e.host);
  const auto since = e.now() - e.last_publish;
  if (busy || e.dirty) {
    e.dirty = true;
    if (since >= kBusyPublishGap) publish_state(e);
  } else if (since >= kIdlePublishGap) {
    publish_state(e);
  }
}

}  // namespace

// The tick's steps in the order they run; the features fill theirs.
void engine_tick(Engine& e) {
  const std::uint64_t k = ++e.tick_count;
  const bool every_second = k % 4 == 0, every_2s = k % 8 == 0, every_3s = k % 12 == 0;
  pairing_window_step(e, k);
  expire_discovered(e);
  if (k % 40 == 0) {  // every 10 s
    start_network_check(e);
    check_partner_route(e);
  }
  if (every_second) partner_network_warnings(e);
  if (k % 20 == 1 && !e.logon_mode) presence_step(e);  // every 5 s
  if (every_3s) features_tick(e, TickStep::RetryRestore);
  features_tick(e, TickStep::RequestTimeouts);
  if (every_2s && e.session) features_tick(e, TickStep::SessionWatchdogs);
  if (every_2s) features_tick(e, TickStep::ScheduledChecks);
  if (e.session) {
    heartbeat_step(e);
  } else if (e.hooks.dial) {
    e.hooks.dial(e);
  }
  if (every_2s) process_usage_step(e);
  features_tick(e, TickStep::StreamWatchdogs);
  features_tick(e, TickStep::DeviceChecks);
  connection_state_step(e);
  publish_step(e);
}

}  // namespace cv::engine
