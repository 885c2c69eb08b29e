#pragma once
// The engine record: the whole state of the agent's engine. engine_run builds it once; from
// then on only the engine loop touches it and hands it to each handler by reference, so it
// needs no lock. What other threads must see lives in the shared objects it holds handles of.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "engine/events.hpp"
#include "engine/ports.hpp"
#include "engine/ui_push.hpp"
#include "engine/warnings.hpp"
#include "corvane/v1/session.pb.h"
#include "platform/platform.hpp"
#include "platform/screen_source.hpp"
#include "platform/video_backend.hpp"

namespace cv::engine {

using SteadyTime = Clock::steady::time_point;
using Duration = Clock::steady::duration;

// ConnectionState, in the order the UI numbers it.
enum class Phase : std::uint8_t { Idle, Discovering, Connecting, Handshaking, Connected, Degraded, Reconnecting, Paused };
std::string_view phase_name(Phase p);

// The running session and what the engine keeps about it.
struct SessionSlot {
  std::shared_ptr<SessionLink> link;
  corvane::v1::Hello hello;  // the partner's
  std::vector<corvane::v1::Screen> partner_screens;
  SteadyTime last_heard{};
  std::int64_t started_unix_ms = 0;
  bool preferred = false;
  std::uint64_t id() const { return link ? link->id() : 0; }
};

struct Backoff {
  Duration current = std::chrono::milliseconds(500);
  Duration initial = std::chrono::milliseconds(500);
  Duration bound = std::chrono::seconds(10);
};

// The mDNS daemon and the two facts it announces besides the service itself.
struct DiscoveryState {
  std::shared_ptr<DiscoveryPort> port;
  bool public_network = false;
  std::optional<std::string> vpn_name;
};

// The facility answers that the capability list depends on. Probing may block (device
// queries, the first hardware codec probe), so it runs on the blocking pool and the engine
// builds its Hello from the last answers.
struct FacilityProbe {
  bool virtual_display = false;
  bool virtual_cable = false;
  bool virtual_camera = false;
  platform::CodecReport encoder;
  platform::CodecReport decoder;
};

struct CpuSample {
  std::uint64_t cpu_100ns = 0;
  SteadyTime at{};
};

// A background job that may run at most once at a time; results carry the generation they
// were started under, so a result of a superseded run is recognised and dropped.
struct JobSlot {
  bool busy = false;
  std::uint64_t generation = 0;
  std::uint64_t begin() {
    busy = true;
    return ++generation;
  }
  // True when `gen` is the running job's result; the slot is free again afterwards.
  bool finish(std::uint64_t gen) {
    if (!busy || gen != generation) return false;
    busy = false;
    return true;
  }
};

// What focus mode reports of itself in the state; "off" until it runs.
struct FocusRecord {
  std::string phase = "off";  // "off", "preparing", "streaming", "stopping"
  std::string mode;           // of the running focus session; empty when none
  std::uint32_t width = 0, height = 0, fps = 0, bitrate_kbps = 0;
  std::string codec, encoder;
  std::optional<ui::StreamStatsDto> stats;
};

// A revision no earlier process handed out: revisions start at the Unix time in milliseconds.
inline std::uint64_t first_config_revision() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Seams for the parts of the engine that belong to features and to the session layer. Each is
// called at its place in the loop, the tick or shutdown; an empty one does nothing.
struct EngineHooks {
  // Event kinds whose handling belongs to the session, pairing and feature code.
  std::function<void(Engine&, EngineEvent&&)> feature_event;
  // The UI request service: one request, handled with exclusive access to the engine.
  std::function<UiReply(Engine&, const ui::UiRequest&)> ui_request;
  // The state snapshot the UI sees.
  std::function<std::shared_ptr<const ui::AppState>(const Engine&)> snapshot;
  // The disconnect clean-up of the session layer, after the engine emptied its session slot.
  std::function<void(Engine&, std::string_view reason)> on_disconnected;
  // A new session was taken into the slot: the session's services start.
  std::function<void(Engine&)> session_started;
  // An incoming pairing connection (the pairing exchange); without it the connection is refused.
  std::function<void(Engine&, net::Connection)> pairing_incoming;

  // Tick steps owned by features, in the order the tick runs them.
  std::function<void(Engine&)> display_restore_retry;  // every 12th tick
  std::function<void(Engine&)> request_timeouts;       // every tick
  std::function<void(Engine&)> audio_watchdogs;        // every 8th tick with a session
  std::function<void(Engine&)> release_check;          // every 8th tick
  std::function<void(Engine&)> dial;                   // every tick without a session
  std::function<void(Engine&)> focus_watchdogs;        // every tick
  std::function<void(Engine&)> media_checks;           // every tick
  std::function<void(Engine&)> lock_keys;              // every tick
  std::function<bool(const Engine&)> busy;             // a transfer, an audio route or focus mode is active

  // Shutdown steps owned by features.
  std::function<void(Engine&)> take_display_sessions;
  std::function<void(Engine&)> stop_focus_source;
  std::function<void(Engine&)> close_focus_viewer;
  std::function<void(Engine&)> end_display_sessions;
  std::function<void(Engine&)> focus_off;
  std::function<void(Engine&)> stop_laptop_sound;

  // Input sharing's part of the UI requests; empty until the input feature installs them.
  // The router takes its settings (switch delay, corner margin, double bump, modifier) and,
  // while capture runs and `hotkeys_changed`, the capture its new bindings, from `config`.
  std::function<void(Engine&, bool hotkeys_changed)> input_settings;
  // Capture starts with the resolved hotkeys unless it runs (register_hotkeys).
  std::function<void(Engine&)> input_start;
  // Control comes back to this device and the router's actions are carried out locally.
  std::function<void(Engine&)> input_return_local;
  // One local hotkey action ("jump_other", "lock_cursor") through the router, carried out locally.
  std::function<void(Engine&, std::string_view action)> input_hotkey;
  // The router's layout is rebuilt from the screens and `config.layout`; `send` also sends it.
  std::function<void(Engine&, bool send)> refresh_layout;
  // Focus mode started, changed or ended with a mode text; the reply is the request's.
  std::function<UiReply(Engine&, std::string_view mode)> focus_start;
  // Why focus mode cannot run on this pair of devices, if it cannot.
  std::function<std::optional<std::string>(const Engine&)> focus_unavailable_reason;
  // The clipboard, audio and camera settings of `config` take effect.
  std::function<void(Engine&)> apply_feature_settings;
  // What input sharing hands to other features.
  // A hotkey that is not input sharing's own (focus, microphone, laptop sound, statistics,
  // secure attention): the hotkey action index plus one. True when a feature took it.
  std::function<bool(Engine&, std::uint32_t action)> feature_hotkey;
  // The pointer has arrived on this machine (the clipboard applies an offer it held back).
  std::function<void(Engine&)> pointer_arrived;
  // Emergency: a running focus mode ends, the partner told when `notify_partner`.
  std::function<void(Engine&, bool notify_partner)> stop_focus_with_notice;
};

// Each module installs its part of a hook on top of what is there, so modules compose without
// one list that knows them all. A handler returns true (or a reply) when the event or request
// was its own; otherwise the one installed before it is asked.
void chain_feature_event(EngineHooks& hooks, std::function<bool(Engine&, EngineEvent&)> handler);
void chain_ui_request(EngineHooks& hooks, std::function<std::optional<UiReply>(Engine&, const ui::UiRequest&)> handler);
// Runs `step` after what the hook already does.
void chain_step(std::function<void(Engine&)>& hook, std::function<void(Engine&)> step);
void chain_disconnected(EngineHooks& hooks, std::function<void(Engine&, std::string_view)> step);
void chain_feature_hotkey(EngineHooks& hooks, std::function<bool(Engine&, std::uint32_t)> handler);

struct InputControl;  // input sharing's state (engine/input_control.hpp)

// The request the engine is handling: its reply sender until a handler takes it.
struct UiRequestContext {
  OneShot<UiReply>::Sender reply;
  bool taken = false;
};

// Writes config.toml one copy at a time, newest last: a copy older than the one last written
// is not written again (it would undo the newer one) and shares that write's outcome.
class ConfigWriter {
public:
  // The sequence number of a copy taken now; numbers grow on the engine loop.
  std::uint64_t next_sequence() { return ++taken_; }
  // Writes `write` for copy `seq` unless a newer copy was written already. Thread-safe.
  std::expected<void, std::string> write(std::uint64_t seq, const std::function<std::expected<void, std::string>()>& write);

private:
  std::uint64_t taken_ = 0;  // engine loop only
  std::mutex mu_;
  std::uint64_t written_ = 0;
  std::expected<void, std::string> last_{};
};

struct Engine {
  // Context the engine runs in.
  const Clock* clock = &SystemClock::instance();
  asio::any_io_executor executor;  // the engine loop's own, single-threaded
  asio::any_io_executor blocking;  // the pool for blocking work
  EngineHooks hooks;

  // 1. Configuration and identity
  config::Config config;
  config::AgentPaths paths;
  bool logon_mode = false;
  std::string device_id;  // this device's id as text
  std::shared_ptr<const void> identity;  // the network layer's Identity, kept alive
  std::shared_ptr<EndpointPort> endpoint;
  std::optional<asio::ip::udp::endpoint> bound_addr;  // where the endpoint was bound at start
  std::shared_ptr<PeerDirectory> peers;
  std::shared_ptr<std::shared_mutex> local_hello_lock = std::make_shared<std::shared_mutex>();
  std::shared_ptr<corvane::v1::Hello> local_hello = std::make_shared<corvane::v1::Hello>();
  platform::Platform platform;
  FacilityProbe probe;

  // 2. Channels and cells shared with the rest of the agent
  EventSender events;
  UiPush ui_push;
  std::shared_ptr<Notify> shutdown_signal = std::make_shared<Notify>();
  std::shared_ptr<std::atomic<bool>> restart_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> restart_elevated = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> session_ids = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<std::atomic<bool>> tick_pending = std::make_shared<std::atomic<bool>>(false);

  // 3. Partner connection
  std::optional<SessionSlot> session;
  Phase phase = Phase::Idle;
  std::optional<std::string> last_connect_error;
  SteadyTime next_dial_at{};
  Backoff backoff;
  bool dial_in_flight = false;
  bool capture_running = false;
  bool connected_once = false;
  bool dial_tie_break_done = false;
  bool version_mismatch = false;
  std::shared_ptr<void> pairing_window;  // the network layer's PairingWindow while a code is shown
  std::function<std::uint64_t()> pairing_seconds_left;  // of `pairing_window`
  std::string pairing_code;                             // the code of `pairing_window`, shown in the state

  // 4. Discovery
  std::optional<DiscoveryState> discovery;
  std::map<std::string, DiscoveredDevice> discovered;

  // 5. Screens and input sharing (kept by the input feature)
  std::vector<platform::ScreenInfo> local_screens;
  bool cursor_locked = false;
  bool input_remote = false;         // the router sent this device's input to the partner
  bool input_forced_remote = false;  // a jump or hotkey forced it there
  bool injecting = false;            // this device injects the partner's input
  std::shared_ptr<InputControl> input;  // created by the input module on first use

  // 6. Feature state kept by the engine core
  bool teams_running = false;
  JobSlot presence_job;
  std::vector<std::string> public_networks;
  JobSlot net_check;
  JobSlot route_check;
  std::optional<ev::RouteVpn> route_finding;

  FocusRecord focus;  // kept by focus mode

  // 7. Metrics
  std::optional<std::uint64_t> last_rtt_us;
  std::deque<std::pair<std::uint64_t, std::int64_t>> clock_samples;  // (rtt, offset), newest last, at most 16
  std::deque<std::uint64_t> rtt_ring;                                // at most 60
  std::deque<std::uint64_t> input_latency_ring;                      // at most 2000
  CpuSample cpu_sample;
  float agent_cpu_pct = 0.0f;
  float agent_rss_mb = 0.0f;

  // 8. Warnings and publication
  WarningList warnings;
  bool dirty = true;
  SteadyTime last_publish{};
  SteadyTime started_at{};
  std::uint64_t tick_count = 0;
  std::uint64_t published = 0;  // snapshots sent, for diagnostics
  // Set by save_config while a UI request runs, so its failure reaches that request's reply.
  std::optional<std::string>* save_error_sink = nullptr;
  // The request being handled, while its handler runs; a handler that finishes later takes the
  // reply sender from it (take_ui_reply).
  UiRequestContext* ui_context = nullptr;
  std::shared_ptr<ConfigWriter> config_writer = std::make_shared<ConfigWriter>();

  // 9. Configuration revisions. Every change of `config` gets a new revision; the state shows
  // the newest. `config_changed_elsewhere` is the revision of the last change made by anything
  // but a whole-record set_config, which such a request must be based on to be accepted.
  std::uint64_t config_revision = first_config_revision();
  std::uint64_t config_changed_elsewhere = config_revision;

  SteadyTime now() const { return clock->now(); }
  void add_warning(std::string_view code, std::string_view message) {
    if (warnings.add(code, message)) dirty = true;
  }
  void clear_warning(std::string_view code) {
    if (warnings.clear(code)) dirty = true;
  }
};

}  // namespace cv::engine
