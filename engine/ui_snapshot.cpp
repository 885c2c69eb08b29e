// The state snapshot the UI sees, built fresh from the engine record in one pass.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/features.hpp"
#include "engine/loop.hpp"
#include "engine/netwatch.hpp"
#include "engine/session_handle.hpp"
#include "engine/ui_requests.hpp"
#include "net/local_addresses.hpp"

namespace cv::engine {

namespace {

using ui::FeatureState;

constexpr std::string_view kNoVirtualCamera =
    "Die virtuelle Kamera ist auf dem Laptop nicht verfügbar (Windows 11 nötig)";
constexpr std::string_view kCameraPaused = "Pausiert – der Laptop zeigt ein Platzhalterbild";

std::uint32_t saturate_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

FeatureState on_or_off(bool enabled) { return enabled ? FeatureState::ready : FeatureState::off; }

bool partner_has(const Engine& e, std::string_view cap) {
  if (!e.session) return false;
  const auto& caps = e.session->hello.caps();
  return std::any_of(caps.begin(), caps.end(), [&](const auto& c) { return c.name() == cap; });
}

std::string address_text(const asio::ip::address& a, std::uint16_t port) {
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), port);
  return fmt::format("{}:{}", a.to_string(), port);
}

std::vector<std::string> local_address_strings(const Engine& e) {
  std::uint16_t port = e.config.network.port;
  if (e.endpoint) {
    if (auto a = e.endpoint->local_addr()) port = a->port();
  }
  std::vector<std::string> out;
  for (const auto& a : parse_ip_list(e.config.network.advertise_addresses)) out.push_back(address_text(a, port));
  if (!out.empty()) return out;
  for (const auto& [a, prefix] : net::local_ipv4_subnets()) out.push_back(address_text(asio::ip::address(a), port));
  return out;
}

std::string discovered_address(const DiscoveredDevice& d) {
  for (const auto& a : d.addresses) {
    if (a.is_v4()) return address_text(a, d.port);
  }
  if (!d.addresses.empty()) return address_text(d.addresses.front(), d.port);
  return {};
}

void feature_status(const Engine& e, ui::AppState& s) {
  const auto& c = e.config;
  auto& f = s.features;
  f.input.enabled = c.input.enabled;
  f.input.state = on_or_off(c.input.enabled);

  f.clipboard.enabled = c.clipboard.send || c.clipboard.receive;
  f.clipboard.state = on_or_off(f.clipboard.enabled);

  f.camera.enabled = c.camera.enabled;
  f.camera.muted = c.camera.mute;
  f.camera.state = on_or_off(f.camera.enabled);
  if (c.device.headset_sink) {
    if (e.session && !partner_has(e, "camera.sink")) {
      f.camera.state = FeatureState::unavailable;
      f.camera.detail = std::string(kNoVirtualCamera);
    } else if (f.camera.muted && f.camera.enabled) {
      f.camera.detail = std::string(kCameraPaused);  // nothing is forwarded yet
    }
  } else if (c.device.stream_source && !e.probe.virtual_camera) {
    f.camera.state = FeatureState::unavailable;
  }

  // Focus mode has no switch of its own: `enabled` says that it runs. Without its feature it
  // never runs.
  auto& fo = f.focus;
  fo.enabled = false;
  fo.state = FeatureState::ready;
  fo.phase = "off";
  fo.mode = c.focus.mode;
}

ui::ScreenDto screen_row(const std::string& device_id, const platform::ScreenInfo& s) {
  return {device_id, s.id, s.x, s.y, s.width, s.height, screen_dpi(s), s.primary, s.name};
}

}  // namespace

StateSnapshot build_state_snapshot(const Engine& e) {
  auto s = core_snapshot_parts(e);
  const auto& c = e.config;

  // Stored peers, online when they are the partner or announced on the LAN.
  const std::string partner_id = e.session ? e.session->hello.device_id() : std::string();
  std::vector<PeerInfo> stored = e.peers ? e.peers->list() : std::vector<PeerInfo>{};
  auto announced = [&](const std::string& id) {
    auto it = e.discovered.find(id);
    return it != e.discovered.end() ? it->second.shown() : nullptr;
  };
  for (const auto& p : stored) {
    const bool online = (e.session && p.id == partner_id) || announced(p.id);
    s->peers.push_back(ui::peer_dto_row(p.id, p.name, p.fingerprint, p.last_ip, online));
  }

  // Devices on the LAN. A paired one is named as stored (the user's name, or the one its
  // sessions gave); the partner of a running pinned session is shown as that session shows
  // it: anyone can announce its id with a name, address and version of their own.
  const auto* live = e.session ? session_handle(e) : nullptr;
  for (const auto& [id, entry] : e.discovered) {
    const auto stored_peer = std::find_if(stored.begin(), stored.end(), [&](const PeerInfo& p) { return p.id == id; });
    const bool paired = stored_peer != stored.end();
    if (live && id == partner_id) {
      const auto remote = live->connection().remote_address();
      const auto& name = paired ? stored_peer->name : e.session->hello.name();
      s->discovered.push_back(ui::DiscoveredDto{id, name, address_text(remote.address(), remote.port()),
                                                e.session->hello.app_version(), paired});
      continue;
    }
    const auto* d = entry.shown();
    if (!d) continue;  // heard only from elsewhere while a session ran: a place to dial, nothing to show
    s->discovered.push_back(ui::DiscoveredDto{d->id, paired ? stored_peer->name : d->name, discovered_address(*d), d->version, paired});
  }

  // The link to the partner.
  auto& conn = s->connection;
  conn.link = "unknown";
  conn.rtt_us.reset();
  conn.peer.reset();  // the partner is shown while a session runs
  // A version an announcement of a paired device names shows while that announcement lasts
  // and no session runs; the handshake's finding stays until the next session.
  if (!e.session) {
    for (const auto& p : stored) {
      const auto* d = announced(p.id);
      if (d && d->proto != 0 && (d->proto >> 16) != 1) conn.version_mismatch = true;
    }
  }
  if (e.session) {
    conn.error.reset();
    const auto stored_partner =
        std::find_if(stored.begin(), stored.end(), [&](const PeerInfo& p) { return p.id == partner_id; });
    conn.peer = stored_partner != stored.end()
                    ? ui::peer_dto_row(partner_id, stored_partner->name, stored_partner->fingerprint, stored_partner->last_ip, true)
                    : ui::peer_dto_row(partner_id, e.session->hello.name(), "", std::nullopt, true);
    if (e.last_rtt_us) conn.rtt_us = saturate_u32(*e.last_rtt_us);
    if (!e.clock_samples.empty()) {
      // The sample with the smallest round trip says the most about the clocks.
      auto best = e.clock_samples.begin();
      for (auto it = e.clock_samples.begin(); it != e.clock_samples.end(); ++it) {
        if (it->first < best->first) best = it;
      }
      conn.clock_offset_us = best->second;
    }
    conn.since_unix_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(e.session->started_unix_ms, 0));
    conn.peer_version = e.session->hello.app_version();
    conn.peer_logon_screen = partner_has(e, "session.logon-screen");
  }

  // Features.
  feature_status(e, *s);

  // The rest.
  for (const auto& scr : e.local_screens) s->screens.screens.push_back(screen_row(e.device_id, scr));
  if (e.session) {
    for (const auto& scr : e.session->partner_screens) {
      s->screens.screens.push_back(
          ui::ScreenDto{partner_id, scr.id(), scr.x(), scr.y(), scr.w(), scr.h(), scr.dpi(), scr.primary(), scr.name()});
    }
  }
  for (const auto& p : c.layout.placement) s->screens.placements.push_back({p.device_id, p.screen_id, p.x, p.y});
  s->screens.revision = c.layout.revision;
  s->location = c.device.input_source ? "local" : "remote";
  s->device.addresses = local_address_strings(e);
  if (e.pairing_window && e.pairing_seconds_left) {
    s->pairing = ui::PairingDto{e.pairing_code, saturate_u32(e.pairing_seconds_left())};
  }
  s->update.current = e.version;
  s->update.partner_remote = partner_has(e, "update.remote");
  s->config_revision = e.config_revision;
  finish_snapshot(e, *s);
  return s;
}

}  // namespace cv::engine
