#pragma once
// The one interface through which a feature takes part in the engine, and what the engine lends
// a feature while it runs. The engine core knows features only through these two classes; a
// feature sees the engine only through FeatureHost. Everything here runs on the engine loop,
// with exclusive access to the engine, unless a member says otherwise.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "config/config.hpp"
#include "corvane/v1/control.pb.h"
#include "corvane/v1/input.pb.h"
#include "corvane/v1/session.pb.h"
#include "engine/api/session_link.hpp"
#include "platform/platform.hpp"
#include "platform/power.hpp"
#include "platform/screen_source.hpp"
#include "platform/video_backend.hpp"
#include "ui/event.hpp"
#include "ui/request.hpp"
#include "ui/state.hpp"

namespace cv::engine {

// A UI request's answer: a JSON value, or the error text the UI shows.
using UiReply = std::expected<nlohmann::json, std::string>;
// The answer to a request that no part of this agent handles.
inline constexpr std::string_view kRequestNotSupported = "Diese Anfrage wird von diesem Agenten nicht unterstützt.";

// An event of a feature's own (a facility notification, a timer, a job's result). A feature
// posts it through its host; the engine hands it to the features in turn until one takes it.
struct FeatureEvent {
  virtual ~FeatureEvent() = default;
};

// The facility answers that the capability list depends on, probed at start-up on the blocking
// pool (device queries and the first codec probe may block); the device answers are asked again
// when the facilities report a change of their devices.
struct FacilityProbe {
  bool virtual_display = false;
  bool virtual_cable = false;
  bool virtual_camera = false;
  platform::CodecReport encoder;
  platform::CodecReport decoder;
};

// Steps of the 250 ms tick that features fill, in the order the tick runs them among its own.
enum class TickStep : std::uint8_t {
  RetryRestore,      // every 3 s: a pending restore of the machine's state is tried again
  RequestTimeouts,   // every tick: requests to the partner that were never answered end
  SessionWatchdogs,  // every 2 s while a session runs
  ScheduledChecks,   // every 2 s: checks that run on a long schedule of their own
  StreamWatchdogs,   // every tick: running streams checked, their statistics refreshed
  DeviceChecks,      // every tick: virtual devices and their users
};

// Steps of the engine's end that features fill, in the order shutdown runs them, after the
// session is gone and before the endpoint closes.
enum class ShutdownStep : std::uint8_t {
  TakeDisplays,     // display sessions taken out of their owners
  StopStreams,      // streams this device sends or shows are stopped
  RestoreDisplays,  // the displays given back their saved layout
  StreamsOff,       // stream state reported off
  RestoreSound,     // captured sound stopped, speakers given back
  StopCapture,      // system input hooks ended
};

// Where this machine shows the partner's picture (the focus viewer), in pixels of its own
// desktop: the pointer over it belongs to the partner's screen `screen_id`.
struct ViewerArea {
  std::string device;  // the partner's device id
  std::uint32_t screen_id = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const ViewerArea&) const = default;
};
// A change of that picture as the feature showing it reports it: its area (none: the picture is
// gone) and, for a viewer window, the window's status byte (0 keeps the pointer out).
struct ViewerChange {
  std::optional<ViewerArea> area;
  std::optional<std::uint8_t> status;
  bool operator==(const ViewerChange&) const = default;
};

// What one feature tells the others through the host.
enum class Notice : std::uint8_t {
  PointerArrived,  // the shared pointer has come to this machine
  Emergency,       // the user asked for everything back to local at once
};

// What the engine lends a feature. Lives as long as the engine; only the engine loop calls it.
class FeatureHost {
public:
  virtual ~FeatureHost() = default;

  // This device.
  virtual const std::string& device_id() const = 0;
  virtual bool logon_mode() const = 0;
  virtual const platform::Platform& platform() const = 0;
  virtual const FacilityProbe& probe() const = 0;
  // The local screens as the engine last read them (virtual monitors of the outside driver
  // dropped unless this device streams).
  virtual const std::vector<platform::ScreenInfo>& local_screens() const = 0;
  // The agent's data folder: features' own state (history files, received updates) and the
  // records that undo their changes to the machine after a crash; empty when none.
  virtual std::filesystem::path data_dir() const { return {}; }
  // The configuration folder (config.toml, peers.toml); empty when none.
  virtual std::filesystem::path config_dir() const { return {}; }
  // The device ids of the paired devices, as the peer store lists them (UUID texts).
  virtual std::vector<std::string> paired_device_ids() const { return {}; }
  // The engine core's own part of the state as the UI would see it now (device, connection,
  // warnings, metrics), for features that report it; none when the host has no engine.
  virtual std::shared_ptr<const ui::AppState> core_state() const { return nullptr; }

  // Configuration. A feature that changes it notes the change and saves; a save during a UI
  // request turns that request's reply into the save's error when it fails.
  virtual const config::Config& config() const = 0;
  virtual config::Config& edit_config() = 0;
  virtual void note_config_change() = 0;
  virtual std::expected<void, std::string> save_config() = 0;
  // Saves on the blocking pool and sends `reply` once written (or the save's failure).
  virtual UiReply save_config_then_reply(UiReply reply) = 0;
  // For a UI request whose answer comes later: the request's reply sender, which the caller
  // then owns (whatever the handler returns is not sent); none outside a request.
  virtual std::optional<OneShot<UiReply>::Sender> take_ui_reply() { return std::nullopt; }

  // The running session, if any.
  virtual bool has_session() const = 0;
  virtual std::uint64_t session_id() const = 0;  // 0 without a session
  virtual const corvane::v1::Hello* partner_hello() const = 0;
  virtual const std::vector<corvane::v1::Screen>* partner_screens() const = 0;
  virtual bool partner_has(std::string_view capability) const = 0;
  virtual SessionLink* session_link() = 0;
  // The same session as a shared handle, for tasks that may outlive it (their operations then
  // fail or are dropped); none without a session.
  virtual std::shared_ptr<SessionLink> shared_session_link() { return nullptr; }
  // Sends to the partner while a session runs; drops the message otherwise.
  virtual void send_control(corvane::v1::Control msg) = 0;
  // The partner's clock minus ours, from the heartbeat sample with the smallest round trip.
  virtual std::optional<std::int64_t> partner_clock_offset_us() const = 0;

  // Time, threads and events.
  virtual const Clock& clock() const = 0;
  virtual Clock::steady::time_point now() const = 0;
  // Microseconds on the process-wide time base the wire stamps use.
  virtual std::uint64_t process_time_us() const = 0;
  virtual asio::any_io_executor executor() const = 0;  // the engine loop's own
  virtual asio::any_io_executor blocking() const = 0;  // the pool for blocking work
  // Posts a feature event from any thread; false once the engine has ended.
  using EventPoster = std::function<bool(std::shared_ptr<FeatureEvent>)>;
  virtual EventPoster event_poster() const = 0;

  // What the user sees.
  virtual void add_warning(std::string_view code, std::string_view message) = 0;
  virtual void clear_warning(std::string_view code) = 0;
  virtual void mark_dirty() = 0;  // the state changed: publish it
  virtual void push_ui_event(ui::UiEvent event) = 0;

  // The other features: a hotkey action that is not the caller's, and notices.
  virtual bool hotkey(std::uint32_t action) = 0;
  virtual void notify(Notice notice) = 0;
  // The partner's picture shown here appeared, moved or went away: the features that route the
  // pointer follow it, before this call returns.
  virtual void viewer_changed(const ViewerChange&) {}
  // A facility reported that its devices changed (one was added, removed or replaced): the
  // engine asks the facilities again what this device can offer and, when that changed,
  // rebuilds the local Hello, so the next handshake carries it.
  virtual void facilities_changed() {}
};

// The partner's name for texts: that of the paired peer record the live session was set up
// with, else the name its Hello gives; empty without a session.
std::string partner_name(const FeatureHost& h);

// A feature of the agent. Every member has a do-nothing default, so a feature fills only its
// own parts; "not mine" answers let the next feature (or the engine) have the message.
class Feature {
public:
  virtual ~Feature() = default;
  virtual std::string_view name() const = 0;

  // Blocking, on the blocking pool, once at start-up (not in logon-screen mode) before the
  // virtual monitor is switched off and before the engine record exists; the engine waits for
  // it. Repairs what a crashed run of this feature left behind in the data folder.
  virtual void recover_at_start(const platform::Platform&, const config::Config&,
                                const std::filesystem::path& /*data_dir*/) {}
  // The capability names this device offers through this feature (the engine orders them).
  virtual void capabilities(const FeatureHost&, std::vector<std::string>&) const {}
  // Once, after the engine record is built and before the loop takes events.
  virtual void start(FeatureHost&) {}
  virtual void session_started(FeatureHost&) {}
  virtual void session_ended(FeatureHost&, std::string_view /*reason*/) {}
  // A partner Control message; true when it was this feature's.
  virtual bool control(FeatureHost&, const corvane::v1::Control&) { return false; }
  // A message of the partner's input stream, for the current session.
  virtual bool partner_input(FeatureHost&, const corvane::v1::InputEvent&) { return false; }
  virtual bool event(FeatureHost&, FeatureEvent&) { return false; }
  virtual void screens_changed(FeatureHost&) {}
  virtual void power(FeatureHost&, platform::PowerEvent) {}
  virtual void tick(FeatureHost&, TickStep, std::uint64_t /*tick_count*/) {}
  virtual void shutdown(FeatureHost&, ShutdownStep) {}
  // A UI request; none when it is not this feature's.
  virtual std::optional<UiReply> ui_request(FeatureHost&, const ui::UiRequest&) { return std::nullopt; }
  // After a whole new configuration was taken (set_config); `before` is the one it replaced.
  virtual void settings_applied(FeatureHost&, const config::Config& /*before*/) {}
  virtual bool hotkey(FeatureHost&, std::uint32_t /*action*/) { return false; }
  virtual void notice(FeatureHost&, Notice) {}
  virtual void viewer_changed(FeatureHost&, const ViewerChange&) {}
  // The feature's part of the state the UI sees.
  virtual void snapshot(const FeatureHost&, ui::AppState&) const {}
  // Work is running that the UI should follow closely (it is then refreshed ten times a second).
  virtual bool busy(const FeatureHost&) const { return false; }
};

using FeatureList = std::vector<std::shared_ptr<Feature>>;

}  // namespace cv::engine
