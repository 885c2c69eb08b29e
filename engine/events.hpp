#pragma once
// Everything that reaches the engine reaches it as one EngineEvent on one channel; the engine
// loop is the channel's only receiver. The alternatives are in kind order (0 to 33), so
// `event.index()` is the kind number. Payloads of features that live outside the engine core
// are carried as shared pointers to their (forward-declared) records, which their features own.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "ui/request.hpp"
#include "corvane/v1/control.pb.h"
#include "corvane/v1/input.pb.h"
#include "platform/audio.hpp"
#include "platform/power.hpp"

namespace cv::input {
struct CapturedInput;
}
namespace cv::clipboard {
struct ClipboardNotice;
}
namespace cv::focus {
struct PreparedSource;
struct ViewerOpenOutcome;
}  // namespace cv::focus
namespace cv::display {
struct FocusDisplaySession;
}

namespace cv::engine {

struct Engine;
class SessionLink;
struct IncomingConnection;

// A device found by mDNS, as the engine keeps it, with the time it was last seen.
struct DiscoveredDevice {
  std::string id;
  std::string name;
  std::string version;
  std::uint32_t proto = 0;
  std::vector<asio::ip::address> addresses;
  std::uint16_t port = 0;
  bool public_network = false;
  bool vpn_route = false;
  std::string vpn_name;
  std::chrono::steady_clock::time_point seen{};  // set when the engine stores it
};

// A UI request's answer: a JSON value, or the error text the UI shows.
using UiReply = std::expected<nlohmann::json, std::string>;
// The answer to a request that no part of this agent handles.
inline constexpr std::string_view kRequestNotSupported = "Diese Anfrage wird von diesem Agenten nicht unterstützt.";

namespace ev {

struct Ui {  // 0
  ui::UiRequest request;
  OneShot<UiReply>::Sender reply;
};
struct Discovered {  // 1: a found device, or the removal of a device id (36-character text)
  std::variant<DiscoveredDevice, std::string> what;
};
struct Incoming {  // 2: a session or a pairing connection, as the accept path matched it
  std::shared_ptr<IncomingConnection> connection;
};
struct SessionUp {  // 3
  std::shared_ptr<SessionLink> session;
};
struct ConnectFailed {  // 4
  std::string error;
  std::string device_id;
};
struct SessionClosed {  // 5
  std::string reason;
  std::uint64_t session_id = 0;
};
struct Control {  // 6
  corvane::v1::Control msg;
  std::uint64_t session_id = 0;
};
struct PeerInput {  // 7
  std::uint64_t session_id = 0;
  corvane::v1::InputEvent input;
};
struct LocalInput {  // 8
  std::shared_ptr<const input::CapturedInput> record;
};
struct InputTick {};  // 9
struct Clipboard {    // 10
  std::shared_ptr<const clipboard::ClipboardNotice> notice;
};
struct Power {  // 11
  platform::PowerEvent event = platform::PowerEvent::NetworkChanged;
};
struct ScreensChanged {};  // 12
struct PairedPartner {
  std::string name;
  std::string device_id;
  std::array<std::uint8_t, 32> fingerprint{};
};
struct Paired {  // 13
  bool ok = false;
  std::string message;
  std::optional<PairedPartner> partner;
  std::optional<asio::ip::udp::endpoint> address;
  // The code-showing side stores the partner before it lets the other side finish; its event
  // says so, with the write error when peers.toml could not be written.
  bool stored = false;
  std::optional<std::string> save_error;
};
struct Warning {  // 14
  std::string code;
  std::string message;
};
struct MicInUse {  // 15
  std::optional<std::string> process;
  bool in_use = false;
};
struct CameraUse {  // 16
  std::optional<std::string> app;
  std::uint32_t width = 0, height = 0, fps = 0;
  bool in_use = false;
};
struct CameraSenderEnded {  // 17
  std::optional<std::string> error;
  std::uint64_t generation = 0;
};
struct TestToneElapsed {};  // 18
struct FocusSourceReady {   // 19
  std::shared_ptr<focus::PreparedSource> source;
};
struct ViewerRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};
struct FocusViewerStatus {  // 20
  std::uint64_t viewer_id = 0;
  std::optional<ViewerRect> rect;
  bool closed = false;
  std::uint8_t window_state = 0;
};
struct FocusViewerOpened {  // 21
  std::shared_ptr<focus::ViewerOpenOutcome> outcome;
  std::uint64_t request_id = 0;
};
struct FocusSourceFailed {  // 22
  std::string reason;
};
struct AudioDevicesChanged {  // 23
  platform::AudioDeviceEvent event;
};
struct ReleaseInfo {
  std::string version;
  std::string url;
  std::string notes;
  bool operator==(const ReleaseInfo&) const = default;
};
struct NoNewerRelease {};
struct ReleaseChecked {  // 24
  std::variant<std::string, NoNewerRelease, ReleaseInfo> result;
};
struct NetworkCategory {  // 25: Public network names, or none when the query failed
  std::optional<std::vector<std::string>> public_networks;
  std::uint64_t guard = 0;  // the check generation it was started under
};
struct RouteVpn {
  std::string peer;
  std::string interface;
  asio::ip::address_v4 ip;
  bool operator==(const RouteVpn&) const = default;
};
struct RouteStatus {  // 26
  std::optional<RouteVpn> finding;
  std::uint64_t guard = 0;
};
struct FocusDecodeFailed {  // 27
  std::string error;
  std::uint64_t viewer_id = 0;
};
struct DisplayRestored {  // 28
  std::optional<std::string> error;
  std::shared_ptr<display::FocusDisplaySession> session;
};
struct InstallerOffer {
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
  std::string path;
  std::string version;
  bool install = false;
};
struct InstallerHashed {  // 29
  std::variant<std::string, InstallerOffer> result;
};
struct UpdateReceived {  // 30
  std::string path;
  std::string version;
};
struct Tick {};      // 31
struct Shutdown {};  // 32

// The engine's own completion of work it moved to the blocking pool and that has no kind of its
// own (a process query, a probe): `apply` runs on the engine loop, but only while `guard` is
// still the generation of that job's slot; a late result of a superseded job is dropped.
struct JobDone {  // 33
  std::uint64_t guard = 0;
  std::function<void(Engine&)> apply;
};

}  // namespace ev

using EngineEvent = std::variant<ev::Ui, ev::Discovered, ev::Incoming, ev::SessionUp, ev::ConnectFailed,
                                 ev::SessionClosed, ev::Control, ev::PeerInput, ev::LocalInput, ev::InputTick,
                                 ev::Clipboard, ev::Power, ev::ScreensChanged, ev::Paired, ev::Warning,
                                 ev::MicInUse, ev::CameraUse, ev::CameraSenderEnded, ev::TestToneElapsed,
                                 ev::FocusSourceReady, ev::FocusViewerStatus, ev::FocusViewerOpened,
                                 ev::FocusSourceFailed, ev::AudioDevicesChanged, ev::ReleaseChecked,
                                 ev::NetworkCategory, ev::RouteStatus, ev::FocusDecodeFailed, ev::DisplayRestored,
                                 ev::InstallerHashed, ev::UpdateReceived, ev::Tick, ev::Shutdown, ev::JobDone>;

// Kinds 0 to 32 are the ones other components post; 33 is the engine's own job completion.
static_assert(std::variant_size_v<EngineEvent> == 34);

// The kind number of an event.
inline std::size_t event_kind(const EngineEvent& e) { return e.index(); }
// The kind's name as logs print it ("Ui", "Tick", ...).
std::string_view event_kind_name(std::size_t kind);

using EventChannel = UnboundedMpsc<EngineEvent>;
using EventSender = EventChannel::Sender;
using EventReceiver = EventChannel::Receiver;

}  // namespace cv::engine
