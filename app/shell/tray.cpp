#include "app/shell/tray.hpp"

#include <cmath>

#include <fmt/format.h>

#include "app/shell/ipc_client.hpp"

namespace cv::app {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 17> kEnglish = {
    "Focus mode", "Mute laptop sound in the headset", "Mute microphone forwarding", "Lock cursor", "Send file\u2026",
    "Open", "Pause (disconnect everything)", "Quit", "Quit and stop agent", "Agent not reachable", "Paused",
    "Not connected", "Connecting\u2026", "Looking for the other device\u2026", "Connection unstable", "Connected to",
    "other device"};
constexpr std::array<std::string_view, 17> kGerman = {
    "Fokusmodus", "Laptop-Ton im Headset stumm", "Mikro-Weiterleitung stumm", "Cursor sperren", "Datei senden\u2026",
    "\u00d6ffnen", "Pausieren (alles trennen)", "Beenden", "Beenden und Agent stoppen", "Agent nicht erreichbar",
    "Pausiert", "Nicht verbunden", "Verbindung wird aufgebaut\u2026", "Suche nach dem Partnerger\u00e4t\u2026",
    "Verbindung instabil", "Verbunden mit", "Partnerger\u00e4t"};

// The menu ids labelled by texts 0 to 8.
constexpr std::array<std::string_view, 9> kLabelled = {"focus", "mute_laptop", "mute_mic", "lock", "send",
                                                       "open", "pause", "quit", "quit_agent"};

const json* at(const json& v, const char* pointer) {
  const json::json_pointer p(pointer);
  if (!v.contains(p)) return nullptr;
  return &v.at(p);
}
bool is_true(const json& v, const char* pointer) {
  const json* j = at(v, pointer);
  return j && j->is_boolean() && j->get<bool>();
}
bool text_is(const json& v, const char* pointer, std::string_view want) {
  const json* j = at(v, pointer);
  return j && j->is_string() && j->get_ref<const std::string&>() == want;
}

constexpr std::string_view kDot = " \u00b7 ";

}  // namespace

std::string_view tray_text(TrayLang lang, int i) { return (lang == TrayLang::De ? kGerman : kEnglish).at(i); }

TrayLang tray_language(std::string_view stored, std::string_view ui_language) {
  if (stored == "de") return TrayLang::De;
  if (stored == "en") return TrayLang::En;
  std::string lower;
  for (char c : ui_language) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower.starts_with("de") ? TrayLang::De : TrayLang::En;
}

TrayView derive_tray_view(bool link_up, const std::optional<json>& state, TrayLang lang) {
  TrayView v;
  v.link_up = link_up;
  v.status = std::string(tray_text(lang, 9));
  if (!link_up || !state) return v;
  const json& s = *state;
  v.peer_connected = text_is(s, "/connection/state", "connected") || text_is(s, "/connection/state", "degraded");
  v.focus_active = text_is(s, "/features/focus/phase", "preparing") || text_is(s, "/features/focus/phase", "streaming");
  v.mic_live = v.peer_connected && text_is(s, "/features/mic/state", "live");
  v.laptop_muted = is_true(s, "/features/laptop_audio/muted");
  v.mic_muted = is_true(s, "/features/mic/muted");
  v.cursor_locked = is_true(s, "/cursor_locked");
  v.paused = is_true(s, "/paused");
  v.focus_unavailable = text_is(s, "/features/focus/state", "unavailable");
  v.mic_unavailable = text_is(s, "/features/mic/state", "unavailable");

  if (v.paused || text_is(s, "/connection/state", "paused")) {
    v.status = std::string(tray_text(lang, 10));
  } else {
    const json* pn = at(s, "/connection/peer/name");
    const std::string name = pn && pn->is_string() ? pn->get<std::string>() : std::string(tray_text(lang, 16));
    const json* st = at(s, "/connection/state");
    const std::string cs = st && st->is_string() ? st->get<std::string>() : std::string();
    if (cs == "degraded") {
      v.status = fmt::format("{}{}{}", tray_text(lang, 14), kDot, name);
    } else if (cs == "connected") {
      v.status = fmt::format("{} {}", tray_text(lang, 15), name);
      const json* rtt = at(s, "/connection/rtt_us");
      if (rtt && rtt->is_number_integer() && (rtt->is_number_unsigned() || rtt->get<std::int64_t>() >= 0)) {
        const double ms = static_cast<double>(rtt->get<std::uint64_t>()) / 1000.0;
        v.status += ms < 10 ? fmt::format("{}{:.1f} ms", kDot, ms) : fmt::format("{}{:.0f} ms", kDot, std::round(ms));
      }
    } else if (cs == "connecting" || cs == "handshaking" || cs == "reconnecting") {
      v.status = std::string(tray_text(lang, 12));
    } else if (cs == "discovering") {
      v.status = std::string(tray_text(lang, 13));
    } else {
      v.status = std::string(tray_text(lang, 11));
    }
  }
  if (v.mic_live) {
    const json* d = at(s, "/features/mic/detail");
    if (d && d->is_string()) v.status += fmt::format("{}{}", kDot, d->get<std::string>());
  }
  return v;
}

TrayIconState tray_icon_state(const TrayView& v) {
  if (v.mic_live) return TrayIconState::MicLive;
  if (v.peer_connected && v.focus_active) return TrayIconState::FocusActive;
  if (v.peer_connected) return TrayIconState::Connected;
  return TrayIconState::Disconnected;
}

std::string tray_change_key(std::string_view stored_language, const TrayView& v) {
  auto b = [](bool x) { return x ? '1' : '0'; };
  return fmt::format("{}\n{}\n{}{}{}{}{}{}{}{}{}", stored_language, v.status, b(v.focus_active), b(v.laptop_muted),
                     b(v.mic_muted), b(v.cursor_locked), b(v.paused), b(v.link_up), b(v.peer_connected),
                     b(v.focus_unavailable), b(v.mic_unavailable));
}

std::optional<json> tray_toggle_request(std::string_view id, const std::optional<json>& state, std::string_view focus_mode) {
  // The opposite of the current value; true when it is missing or not a boolean.
  auto flipped = [&](const char* pointer) {
    if (!state) return true;
    const json* j = at(*state, pointer);
    return j && j->is_boolean() ? !j->get<bool>() : true;
  };
  if (id == "lock") return json{{"type", "set_cursor_lock"}, {"locked", flipped("/cursor_locked")}};
  if (id == "pause") return json{{"type", "set_paused"}, {"paused", flipped("/paused")}};
  if (id == "mute_mic") return json{{"type", "set_feature"}, {"feature", "mute_mic"}, {"enabled", flipped("/features/mic/muted")}};
  if (id == "mute_laptop") {
    return json{{"type", "set_feature"}, {"feature", "mute_laptop_audio"}, {"enabled", flipped("/features/laptop_audio/muted")}};
  }
  if (id == "focus") {
    const bool active = state && (text_is(*state, "/features/focus/phase", "preparing") ||
                                  text_is(*state, "/features/focus/phase", "streaming"));
    return json{{"type", "set_focus"}, {"mode", active ? std::string("off") : std::string(focus_mode)}};
  }
  return std::nullopt;
}

int tray_picture_size(std::optional<int> small_icon) {
  if (!small_icon || *small_icon <= 0) return kTrayPictureSizes.front();
  for (int size : kTrayPictureSizes) {
    if (size >= *small_icon) return size;
  }
  return kTrayPictureSizes.back();
}

Tray::Tray(TraySurface& surface, IpcClient& client, Actions actions)
    : surface_(surface), client_(client), actions_(std::move(actions)) {}

void Tray::create() {
  surface_.set_text("status", std::string(tray_text(TrayLang::De, 11)));
  surface_.set_enabled("status", false);
  for (std::size_t i = 0; i < kLabelled.size(); ++i) {
    surface_.set_text(kLabelled[i], std::string(tray_text(TrayLang::De, static_cast<int>(i))));
    surface_.set_enabled(kLabelled[i], true);
  }
  for (auto id : {"focus", "mute_laptop", "mute_mic", "lock", "pause"}) surface_.set_checked(id, false);
  surface_.set_tooltip("Corvane");
  const bool light = surface_.light_theme();
  const int size = tray_picture_size(surface_.tray_icon_size());
  surface_.set_picture(tray_picture(TrayIconState::Disconnected, light, size),
                       static_cast<int>(TrayIconState::Disconnected), light, size);
}

void Tray::update() {
  const UiPrefs prefs = client_.ui_prefs();
  const TrayLang lang = tray_language(prefs.language, surface_.ui_language());
  const TrayView v = derive_tray_view(client_.connected(), client_.cached_state(), lang);

  bool relabel = false;
  {
    std::lock_guard lk(label_mu_);
    auto key = tray_change_key(prefs.language, v);
    if (key != last_key_) {
      last_key_ = std::move(key);
      relabel = true;
    }
  }
  if (relabel) {
    surface_.set_text("status", v.status);
    for (std::size_t i = 0; i < kLabelled.size(); ++i) surface_.set_text(kLabelled[i], std::string(tray_text(lang, static_cast<int>(i))));
    surface_.set_checked("focus", v.focus_active);
    surface_.set_checked("mute_laptop", v.laptop_muted);
    surface_.set_checked("mute_mic", v.mic_muted);
    surface_.set_checked("lock", v.cursor_locked);
    surface_.set_checked("pause", v.paused);
    surface_.set_enabled("focus", v.link_up && v.peer_connected && !v.focus_unavailable);
    surface_.set_enabled("mute_laptop", v.link_up);
    surface_.set_enabled("mute_mic", v.link_up && !v.mic_unavailable);
    surface_.set_enabled("lock", v.link_up);
    surface_.set_enabled("send", v.link_up && v.peer_connected);
    surface_.set_enabled("pause", v.link_up);
    surface_.set_enabled("quit_agent", v.link_up);
    surface_.set_tooltip("Corvane \u2013 " + v.status);
  }

  const Applied now{surface_.light_theme(), tray_icon_state(v), tray_picture_size(surface_.tray_icon_size())};
  std::lock_guard lk(icon_mu_);
  if (applied_ && *applied_ == now) return;
  surface_.set_picture(tray_picture(now.state, now.light, now.size), static_cast<int>(now.state), now.light, now.size);
  applied_ = now;
}

void Tray::on_menu(std::string_view id) {
  if (id == "open") {
    actions_.show_main();
  } else if (id == "send") {
    actions_.pick_and_send();
  } else if (id == "quit") {
    actions_.quit();
  } else if (id == "quit_agent") {
    actions_.quit_agent();
  } else if (auto req = tray_toggle_request(id, client_.cached_state(), client_.ui_prefs().focus_mode)) {
    client_.spawn_request(std::move(*req));
  }
}

}  // namespace cv::app
