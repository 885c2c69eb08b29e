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
#include "engine/api/feature.hpp"
#include "engine/discovered.hpp"
#include "engine/events.hpp"
#include "engine/ports.hpp"
#include "engine/ui_push.hpp"
#include "engine/warnings.hpp"
#include "corvane/v1/session.pb.h"
#include "platform/platform.hpp"
#include "platform/screen_source.hpp"
#include "platform/video_backend.hpp"

namespace cv::net {
struct Identity;
class PairingWindow;
}  // namespace cv::net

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

// A revision no earlier process handed out: revisions start at the Unix time in milliseconds.
inline std::uint64_t first_config_revision() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The engine core's own modules (the session layer, pairing, the UI request service) plug in
// here; features plug in through engine/api/feature.hpp instead.
struct EngineHooks {
  // Events of the session and pairing modules; true when the event was a module's.
  std::function<bool(Engine&, EngineEvent&)> feature_event;
  // The UI request service: one request, handled with exclusive access to the engine.
  std::function<UiReply(Engine&, const ui::UiRequest&)> ui_request;
  // The state snapshot the UI sees.
  std::function<std::shared_ptr<const ui::AppState>(const Engine&)> snapshot;
  // The disconnect clean-up of the session layer, after the engine emptied its session slot.
  std::function<void(Engine&, std::string_view reason)> on_disconnected;
  // A new session was taken into the slot.
  std::function<void(Engine&)> session_started;
  // An incoming pairing connection (the pairing exchange); without it the connection is refused.
  std::function<void(Engine&, net::Connection)> pairing_incoming;
  // The dial decision of the tick while no session runs.
  std::function<void(Engine&)> dial;
};

// Each module installs its part of a hook on top of what is there, so modules compose without
// one list that knows them all. A handler returns true (or a reply) when the event or request
// was its own; otherwise the one installed before it is asked.
void chain_feature_event(EngineHooks& hooks, std::function<bool(Engine&, EngineEvent&)> handler);
void chain_ui_request(EngineHooks& hooks, std::function<std::optional<UiReply>(Engine&, const ui::UiRequest&)> handler);
// Runs `step` after what the hook already does.
void chain_step(std::function<void(Engine&)>& hook, std::function<void(Engine&)> step);
void chain_disconnected(EngineHooks& hooks, std::function<void(Engine&, std::string_view)> step);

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

struct DialBook;  // the places dialled and what that showed (engine/dial.hpp)
struct Admissions;  // the partner's sessions held back or let through (engine/admission.hpp)

struct Engine {
  // Context the engine runs in.
  const Clock* clock = &SystemClock::instance();
  asio::any_io_executor executor;  // the engine loop's own, single-threaded
  asio::any_io_executor blocking;  // the pool for blocking work
  EngineHooks hooks;
  // The features, in the order they were installed: each is asked in turn.
  FeatureList features;
  std::unique_ptr<FeatureHost> host;  // what the features are lent of this record

  // Configuration and identity
  config::Config config;
  config::AgentPaths paths;
  bool logon_mode = false;
  std::string device_id;  // this device's id as text
  std::string version;    // the agent's own version text
  std::shared_ptr<const net::Identity> identity;  // this device's certificate and key
  std::shared_ptr<EndpointPort> endpoint;
  std::optional<asio::ip::udp::endpoint> bound_addr;  // where the endpoint was bound at start
  std::shared_ptr<PeerDirectory> peers;
  std::shared_ptr<std::shared_mutex> local_hello_lock = std::make_shared<std::shared_mutex>();
  std::shared_ptr<corvane::v1::Hello> local_hello = std::make_shared<corvane::v1::Hello>();
  platform::Platform platform;
  FacilityProbe probe;
  JobSlot probe_job;         // the facilities asked again after a device change
  bool probe_again = false;  // a change came while that query ran

  // Channels and cells shared with the rest of the agent
  EventSender events;
  UiPush ui_push;
  std::shared_ptr<Notify> shutdown_signal = std::make_shared<Notify>();
  std::shared_ptr<std::atomic<bool>> restart_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> restart_elevated = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> session_ids = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<std::atomic<bool>> tick_pending = std::make_shared<std::atomic<bool>>(false);

  // Partner connection
  std::optional<SessionSlot> session;
  Phase phase = Phase::Idle;
  std::optional<std::string> last_connect_error;
  SteadyTime next_dial_at{};
  Backoff backoff;
  bool dial_in_flight = false;
  bool connected_once = false;
  bool dial_tie_break_done = false;
  bool version_mismatch = false;
  std::shared_ptr<DialBook> dials;
  std::shared_ptr<Admissions> admissions;
  std::shared_ptr<net::PairingWindow> pairing_window;  // while a code is shown
  std::function<std::uint64_t()> pairing_seconds_left;  // of `pairing_window`
  std::string pairing_code;                             // the code of `pairing_window`, shown in the state

  // Discovery
  std::optional<DiscoveryState> discovery;
  DiscoveredTable discovered;  // device id to its announcements

  // Screens
  std::vector<platform::ScreenInfo> local_screens;

  // Feature state kept by the engine core
  bool teams_running = false;
  JobSlot presence_job;
  std::vector<std::string> public_networks;
  JobSlot net_check;
  JobSlot route_check;
  std::optional<ev::RouteVpn> route_finding;

  // Metrics
  std::optional<std::uint64_t> last_rtt_us;
  std::deque<std::pair<std::uint64_t, std::int64_t>> clock_samples;  // (rtt, offset), newest last, at most 16
  std::deque<std::uint64_t> rtt_ring;                                // at most 60
  CpuSample cpu_sample;
  float agent_cpu_pct = 0.0f;
  float agent_rss_mb = 0.0f;

  // Warnings and publication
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
  // The listen port from CORVANE_PORT (in memory) and the one the file holds, which saves keep.
  struct PortOverride {
    std::uint16_t in_memory = 0;
    std::uint16_t on_disk = 0;
  };
  std::optional<PortOverride> port_override;

  // Configuration revisions. Every change of `config` gets a new revision; the state shows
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
