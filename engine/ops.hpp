#pragma once
// Engine operations shared between the loop, the tick, the handlers and shutdown. All run on
// the engine loop with exclusive access to the record.
#include <string_view>

#include "engine/engine.hpp"

namespace cv::engine {

// The tick, every 250 ms.
void engine_tick(Engine& e);

// Heartbeat step of the tick while a session runs, and the answers to the partner's Ping/Pong.
void heartbeat_step(Engine& e);
void on_ping(Engine& e, const corvane::v1::Ping& ping);
void on_pong(Engine& e, const corvane::v1::Pong& pong);

// Microseconds since the process-wide time base (fixed the first time it is read).
std::uint64_t process_time_us(const Clock& clock);

// Sends to the partner when a session runs; otherwise drops the message.
void send_control(Engine& e, corvane::v1::Control msg);
// Goodbye with `reason`, close with code 0 and `reason`, then the disconnect clean-up.
void disconnect_with_goodbye(Engine& e, std::string_view reason);
// Empties the session slot, records the reason and runs the session layer's clean-up.
void on_disconnected(Engine& e, std::string_view reason);

// Network category and partner route watch.
void start_network_check(Engine& e);
void check_partner_route(Engine& e);
void apply_route_status(Engine& e, std::optional<ev::RouteVpn> finding);
void on_network_category(Engine& e, std::optional<std::vector<std::string>> public_networks);
void announce_discovery(Engine& e);
// A device found on the LAN, or the removal of one.
void on_discovered(Engine& e, ev::Discovered&& news);
// A pinned session with `id` came up at `remote`: what that device announced from there, naming
// that address, is its own, also what was heard while an earlier session ran.
void vouch_announcements(Engine& e, const std::string& id, const asio::ip::address& remote);

// Presence step of the tick (every 5 s).
void presence_step(Engine& e);
// Process usage step of the tick (every 2 s).
void process_usage_step(Engine& e);

// Capabilities and the local Hello.
void local_features(Engine& e);
// Asks the facilities again, on the blocking pool, for the device answers the capability list
// depends on; a changed answer rebuilds the local Hello. One query at a time; a request while
// one runs queries once more after it.
void refresh_probe(Engine& e);

// Writes config.toml unless on the logon screen. A failure is logged; while a UI request is
// handled it also turns that request's reply into an error with the text.
std::expected<void, std::string> save_config(Engine& e);
// A new configuration revision; a change by anything but a whole-record set_config also makes
// every set_config based on an earlier revision stale. save_config notes one itself.
void note_config_change(Engine& e, bool whole_record);
// "Einstellungen konnten nicht gespeichert werden: " and the write's error.
std::string save_failed_text(std::string_view error);

// For a UI request handler whose reply comes later: the reply sender of the request being
// handled, which the caller then owns; none outside a request or when already taken.
std::optional<OneShot<UiReply>::Sender> take_ui_reply(Engine& e);
// Saves the configuration on the blocking pool and sends `reply` when it is written, or the
// save's failure text instead. Returns `reply` for the handler to return (it is not sent again).
// Without a pool the write happens here and the usual save failure rule applies. The caller
// notes the change (note_config_change).
UiReply save_config_then_reply(Engine& e, UiReply reply);

// The engine's end, in order; `goodbye_said` when the loop already said the Goodbye and waited
// for its close.
void engine_shutdown(Engine& e, bool goodbye_said = false);

// Removes the outside virtual display driver's monitors ("VDD by KIV…") unless `keep`.
std::vector<platform::ScreenInfo> drop_virtual_monitors(std::vector<platform::ScreenInfo> screens, bool keep);

// Re-reads the screens after a display change.
void on_screens_changed(Engine& e);
void on_power(Engine& e, platform::PowerEvent pe);

}  // namespace cv::engine
