#include "engine/ui_requests.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "config/bounds.hpp"
#include "config/json_form.hpp"
#include "engine/features.hpp"
#include "engine/ops.hpp"
#include "platform/system_services.hpp"

namespace cv::engine {

namespace {

constexpr std::string_view kTarget = "corvane_core::engine::ui";
constexpr std::string_view kEmptyHost = "Leere Adresse";
// The bounds of network.manual_hosts, which set_config holds to as well.
using config::kMaxHostBytes;
using config::kMaxManualHosts;
constexpr std::string_view kTooManyHosts = "Höchstens 16 Adressen können eingetragen werden";
static_assert(kMaxManualHosts == 16, "the text above names the bound");
constexpr std::string_view kHostTooLong = "Die Adresse ist zu lang";
// A NUL would cut the text short where Windows and the resolver read it.
constexpr std::string_view kHostControlChar = "Die Adresse enthält ein Steuerzeichen";
constexpr std::string_view kNameControlChar = "Der Name enthält ein Steuerzeichen";

// The length of the UTF-8 white space character at the front of `s`, or 0.
std::size_t space_at_front(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (b(0) == ' ' || (b(0) >= 0x09 && b(0) <= 0x0d)) return 1;
  if (s.size() >= 2 && b(0) == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() >= 3) {
    const unsigned cp = ((b(0) & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
    if ((b(0) & 0xf0) == 0xe0 && (b(1) & 0xc0) == 0x80 && (b(2) & 0xc0) == 0x80) {
      if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
          cp == 0x205f || cp == 0x3000)
        return 3;
    }
  }
  return 0;
}

// The length of the UTF-8 white space character at the end of `s`, or 0.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const auto tail = s.substr(s.size() - n);
    if (space_at_front(tail) == n) return n;
  }
  return 0;
}

bool device_changed(const config::DeviceConfig& a, const config::DeviceConfig& b) {
  return a.name != b.name || a.input_source != b.input_source || a.headset_sink != b.headset_sink ||
         a.stream_source != b.stream_source;
}

// A new configuration takes effect in the features.
void settings_applied(Engine& e, const config::Config& before) {
  each_feature(e, [&](Feature& f, FeatureHost& h) { f.settings_applied(h, before); });
}

UiReply on_set_config(Engine& e, const ui::req::SetConfig& r) {
  // A whole record edited from an older configuration would undo what changed since.
  if (r.config_revision &&
      (*r.config_revision < e.config_changed_elsewhere || *r.config_revision > e.config_revision)) {
    return std::unexpected(std::string(kConfigOutdated));
  }
  auto read = config::deserialize_config_json(r.config);
  if (!read) return std::unexpected(read.error().refusal_text());
  config::Config next = std::move(*read);
  const bool name_cut = !config::device_name_fits(next.device.name);
  const std::string machine = config::device_name(config::process_env());
  config::correct_config(next, config::CorrectionPoint::SetConfig, machine);
  if (trim_unicode_space(next.device.name).empty()) next.device.name = machine;
  // A record over a bound is refused whole, before anything changes: a settings page that
  // sends one has a fault the user should see, not a silently shortened setting.
  if (auto breach = config::first_bound_breach(next)) return std::unexpected(breach->message());
  if (name_cut) {
    const auto w = device_name_cut_warning(next.device.name);
    e.add_warning(w.code, w.message);
  } else {
    e.clear_warning(kDeviceNameCut);
  }

  const bool device = device_changed(e.config.device, next.device);
  const config::Config before = std::exchange(e.config, std::move(next));
  note_config_change(e, true);

  // Each feature takes its settings as its own requests would, so that switching a feature off
  // in the settings really stops it.
  settings_applied(e, before);
  if (device) {
    local_features(e);
    announce_discovery(e);
  }
  return save_config_then_reply(e, config::config_to_json(e.config));
}

UiReply on_complete_onboarding(Engine& e, const ui::req::CompleteOnboarding& r) {
  const auto name = trim_unicode_space(r.name);
  if (has_control_char(name)) return std::unexpected(std::string(kNameControlChar));
  if (!name.empty()) {
    e.config.device.name = config::bounded_device_name(name);
    if (!config::device_name_fits(name)) {
      const auto w = device_name_cut_warning(e.config.device.name);
      e.add_warning(w.code, w.message);
    } else {
      e.clear_warning(kDeviceNameCut);
    }
  }
  e.config.device.input_source = r.is_pc;
  e.config.device.headset_sink = r.is_pc;
  e.config.device.stream_source = !r.is_pc;
  e.config.device.onboarding_done = true;
  note_config_change(e, false);
  local_features(e);
  announce_discovery(e);
  return save_config_then_reply(e, ui::ok_value());
}

UiReply on_add_manual_host(Engine& e, const ui::req::AddManualHost& r) {
  const auto host = trim_unicode_space(r.host);
  if (host.empty()) return std::unexpected(std::string(kEmptyHost));
  if (host.size() > kMaxHostBytes) return std::unexpected(std::string(kHostTooLong));
  if (has_control_char(host)) return std::unexpected(std::string(kHostControlChar));
  auto& known = e.config.network.manual_hosts;
  if (std::find(known.begin(), known.end(), host) == known.end() && known.size() >= kMaxManualHosts) {
    return std::unexpected(std::string(kTooManyHosts));
  }
  // Either way the next tick dials, with the new candidate among the others.
  e.next_dial_at = e.now();
  auto& hosts = e.config.network.manual_hosts;
  if (std::find(hosts.begin(), hosts.end(), host) != hosts.end()) return ui::ok_value();
  hosts.emplace_back(host);
  note_config_change(e, false);
  return save_config_then_reply(e, ui::ok_value());
}

// The switches of features that do not answer set_feature themselves: the setting is kept.
UiReply on_set_feature(Engine& e, const ui::req::SetFeature& r) {
  const bool v = r.enabled;
  const config::Config before = e.config;
  auto& c = e.config;
  switch (r.feature) {
    // Focus mode is a feature's own switch: without that feature there is nothing to start.
    case ui::FeatureKind::focus: return std::unexpected(std::string(kRequestNotSupported));
    case ui::FeatureKind::input: c.input.enabled = v; break;
    case ui::FeatureKind::laptop_audio: c.audio.laptop_to_pc.enabled = v; break;
    case ui::FeatureKind::mic: c.audio.mic_to_laptop.enabled = v; break;
    case ui::FeatureKind::clipboard:
      c.clipboard.send = v;
      c.clipboard.receive = v;
      break;
    case ui::FeatureKind::mute_laptop_audio: c.audio.laptop_to_pc.mute = v; break;
    case ui::FeatureKind::mute_mic: c.audio.mic_to_laptop.mute = v; break;
    case ui::FeatureKind::camera: c.camera.enabled = v; break;
    case ui::FeatureKind::mute_camera: c.camera.mute = v; break;
  }
  note_config_change(e, false);
  settings_applied(e, before);
  return save_config_then_reply(e, ui::ok_value());
}

UiReply on_set_paused(Engine& e, const ui::req::SetPaused& r) {
  e.config.general.paused = r.paused;
  note_config_change(e, false);
  if (r.paused) {
    disconnect_with_goodbye(e, "paused");
    e.phase = Phase::Paused;
  } else {
    e.next_dial_at = e.now();
    if (e.phase == Phase::Paused) e.phase = e.connected_once ? Phase::Reconnecting : Phase::Discovering;
  }
  return save_config_then_reply(e, ui::ok_value());
}

constexpr std::string_view kNotPrivate = "Das Netzwerk konnte nicht auf „Privat“ gestellt werden: ";

// The switch went through: the partner can be found and reached again, so the engine stops
// warning, tells the LAN and dials at once. A Public network still connected comes back with
// the fresh check.
void network_made_private(Engine& e) {
  CV_LOG_INFO("corvane_core::engine::netprofile", "network switched to Private on user request");
  e.clear_warning("network_public");
  e.public_networks.clear();
  if (e.discovery && e.discovery->public_network) {
    e.discovery->public_network = false;
    announce_discovery(e);
  }
  start_network_check(e);
  e.backoff.current = e.backoff.initial;
  e.next_dial_at = e.now();
  e.dirty = true;
}

// The category change may go through the service's pipe: it runs on the pool, and the reply
// follows once it is done.
UiReply on_make_network_private(Engine& e) {
  auto services = e.platform.system_services;
  const auto change = [services]() -> std::optional<std::string> {
    if (!services) return platform::PlatformError::unsupported("changing the network category").display();
    if (auto r = services->make_network_private(); !r) return r.error().display();
    return std::nullopt;
  };
  const auto finish = [](Engine& en, const std::optional<std::string>& error) -> UiReply {
    if (error) return std::unexpected(std::string(kNotPrivate) + *error);
    network_made_private(en);
    return ui::ok_value();
  };
  auto sender = e.blocking ? take_ui_reply(e) : std::nullopt;
  if (!sender) return finish(e, change());  // no pool (a bare record in a test): done here
  auto reply = std::make_shared<OneShot<UiReply>::Sender>(std::move(*sender));
  asio::post(e.blocking, [change, finish, reply, tx = e.events] {
    auto error = change();
    tx.send(EngineEvent(ev::JobDone{0, [finish, reply, error](Engine& en) {
      en.dirty = true;
      reply->send(finish(en, error));  // a requester that left is not an error
    }}));
  });
  return ui::ok_value();  // not sent: the reply above is
}

UiReply on_restart(Engine& e, const ui::req::RestartAgent& r) {
  CV_LOG_INFO(kTarget, "agent restart requested", "elevated", r.elevated);
  e.restart_elevated->store(r.elevated);
  e.restart_requested->store(true);
  e.shutdown_signal->notify_one();
  return ui::ok_value();
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  while (auto n = space_at_front(s)) s.remove_prefix(n);
  while (auto n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

std::uint32_t screen_dpi(const platform::ScreenInfo& s) {
  return static_cast<std::uint32_t>(std::lround(std::max(0.0f, s.scale) * 96.0f));
}

std::optional<UiReply> handle_ui_request(Engine& e, const ui::UiRequest& request) {
  using namespace ui::req;
  return std::visit(
      [&](const auto& r) -> std::optional<UiReply> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, GetState>) {
          return ui::app_state_to_value(*build_state_snapshot(e));
        } else if constexpr (std::is_same_v<R, GetConfig>) {
          return config::config_to_json(e.config);
        } else if constexpr (std::is_same_v<R, SetConfig>) {
          return on_set_config(e, r);
        } else if constexpr (std::is_same_v<R, CompleteOnboarding>) {
          return on_complete_onboarding(e, r);
        } else if constexpr (std::is_same_v<R, AddManualHost>) {
          return on_add_manual_host(e, r);
        } else if constexpr (std::is_same_v<R, SetFeature>) {
          return on_set_feature(e, r);
        } else if constexpr (std::is_same_v<R, SetPaused>) {
          return on_set_paused(e, r);
        } else if constexpr (std::is_same_v<R, MakeNetworkPrivate>) {
          return on_make_network_private(e);
        } else if constexpr (std::is_same_v<R, RestartAgent>) {
          return on_restart(e, r);
        } else if constexpr (std::is_same_v<R, ShutdownAgent>) {
          e.shutdown_signal->notify_one();
          return ui::ok_value();
        } else if constexpr (std::is_same_v<R, Ping>) {
          return nlohmann::json{{"pong", true}};
        } else {
          return std::nullopt;
        }
      },
      request);
}

void install_ui_requests(EngineHooks& hooks) {
  chain_ui_request(hooks, [](Engine& e, const ui::UiRequest& r) -> std::optional<UiReply> {
    CV_LOG_DEBUG(kTarget, "ui request", "type", ui::ui_request_type(r));
    return handle_ui_request(e, r);
  });
  hooks.snapshot = [](const Engine& e) { return build_state_snapshot(e); };
}

}  // namespace cv::engine
