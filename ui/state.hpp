#pragma once
// The state snapshot that the agent shows its desktop app: `AppState` and every record in it.
//
// A snapshot travels in two forms: the line form of a state push, written straight from the
// fields with keys in declaration order, and the value form of the "get_state" reply, a generic
// JSON value whose objects list their keys in ascending byte order and whose single-precision
// numbers are widened to double. Both forms always carry every member; an absent optional
// value is null.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace cv::ui {

// Written as its name; the first value is the one of the empty snapshot.
enum class ConnectionState : std::uint8_t {
  idle,
  discovering,
  connecting,
  handshaking,  // never set by the engine; readers accept it
  connected,
  degraded,
  reconnecting,
  paused,
};

enum class FeatureState : std::uint8_t { off, ready, live, unavailable };

std::string_view to_string(ConnectionState state);
std::string_view to_string(FeatureState state);

// --- Screen layout -----------------------------------------------------------------------------

struct ScreenDto {
  std::string device_id;
  std::uint32_t id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t dpi = 0;
  bool primary = false;
  std::string name;
  bool operator==(const ScreenDto&) const = default;
};

// One monitor's top-left corner in the combined layout, in 96-dpi units. Also the row of the
// "set_layout" request and of the configuration's layout placements.
struct PlacementDto {
  std::string device_id;
  std::uint32_t screen_id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PlacementDto&) const = default;
};

struct ScreensDto {
  std::vector<ScreenDto> screens;
  std::vector<PlacementDto> placements;
  std::uint64_t revision = 0;
  bool operator==(const ScreensDto&) const = default;
};

// --- Features -------------------------------------------------------------------------------

struct FeatureDto {
  bool enabled = false;
  FeatureState state = FeatureState::off;
  std::optional<std::string> detail;
  bool operator==(const FeatureDto&) const = default;
};

// The common fields come first and are written inline, not nested.
struct AudioFeatureDto {
  bool enabled = false;
  FeatureState state = FeatureState::off;
  std::optional<std::string> detail;
  bool muted = false;
  float level = 0.0F;
  std::optional<float> latency_ms;
  std::string codec;
  std::optional<float> buffer_ms;
  std::optional<std::string> device_name;
  bool device_missing = false;
  bool operator==(const AudioFeatureDto&) const = default;
};

struct CameraFeatureDto {
  bool enabled = false;
  FeatureState state = FeatureState::off;
  std::optional<std::string> detail;
  bool muted = false;
  std::optional<std::string> device_name;
  std::optional<std::string> app;
  std::optional<std::string> resolution;
  std::optional<float> fps;
  bool operator==(const CameraFeatureDto&) const = default;
};

struct StreamStatsDto {
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  float loss_pct = 0.0F;
  float encode_ms = 0.0F;
  float network_ms = 0.0F;
  float decode_ms = 0.0F;
  float total_ms = 0.0F;
  bool operator==(const StreamStatsDto&) const = default;
};

struct FocusDto {
  bool enabled = false;
  FeatureState state = FeatureState::off;
  std::optional<std::string> detail;
  std::string phase;
  std::string mode;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::string codec;
  std::string encoder;
  std::optional<StreamStatsDto> stats;
  std::optional<std::string> unavailable_reason;
  bool operator==(const FocusDto&) const = default;
};

struct FeaturesDto {
  FeatureDto input;
  AudioFeatureDto laptop_audio;
  AudioFeatureDto mic;
  CameraFeatureDto camera;
  FeatureDto clipboard;
  FocusDto focus;
  bool operator==(const FeaturesDto&) const = default;
};

// --- Transfers, update, metrics --------------------------------------------------------------

struct TransferDto {
  std::uint64_t id = 0;
  std::string direction;  // "send" or "receive"
  std::string name;
  std::uint32_t files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t done_bytes = 0;
  std::string status;  // "running", "done" or "failed"
  std::optional<std::string> path;
  std::uint64_t started_unix_ms = 0;
  bool operator==(const TransferDto&) const = default;
};

struct UpdateDto {
  std::string current;
  std::optional<std::string> available;
  bool checking = false;
  std::optional<std::string> url;
  std::optional<std::string> error;
  std::optional<std::uint64_t> last_checked_unix_ms;
  bool installer_available = false;
  bool partner_remote = false;
  std::optional<std::string> partner_updating;
  bool updating_from_partner = false;
  bool operator==(const UpdateDto&) const = default;
};

struct MetricsDto {
  std::vector<std::uint32_t> rtt_history_us;  // oldest first, at most 60
  std::optional<std::uint32_t> input_latency_p50_us;
  std::optional<std::uint32_t> input_latency_p95_us;
  std::optional<std::uint32_t> input_latency_max_us;
  std::optional<float> audio_buffer_fill_ms;
  std::optional<float> audio_drift_ppm;
  std::optional<float> audio_loss_pct;
  std::optional<float> agent_cpu_pct;
  std::optional<float> agent_rss_mb;
  bool operator==(const MetricsDto&) const = default;
};

// --- Snapshot records ------------------------------------------------------------------------

struct PeerDto {
  std::string id;  // 36-character device id
  std::string name;
  bool online = false;
  std::string fingerprint_short;  // "0123-4567-89ab-cdef", or empty
  std::optional<std::string> last_ip;
  bool operator==(const PeerDto&) const = default;
};

struct DeviceDto {
  std::string id;
  std::string name;
  std::string version;
  std::string os;
  bool input_source = false;
  bool headset_sink = false;
  bool stream_source = false;
  bool onboarding_done = false;
  std::vector<std::string> addresses;  // "address:port", IPv6 in brackets
  bool operator==(const DeviceDto&) const = default;
};

struct ConnectionDto {
  ConnectionState state = ConnectionState::idle;
  std::optional<PeerDto> peer;
  std::optional<std::uint32_t> rtt_us;
  std::optional<std::int64_t> clock_offset_us;
  std::string link;
  std::optional<std::uint64_t> since_unix_ms;
  std::optional<std::string> error;
  bool version_mismatch = false;
  std::optional<std::string> peer_version;
  bool peer_logon_screen = false;  // reads as false when absent
  bool operator==(const ConnectionDto&) const = default;
};

struct DiscoveredDto {
  std::string id;
  std::string name;
  std::string address;
  std::string version;
  bool paired = false;
  bool operator==(const DiscoveredDto&) const = default;
};

struct PairingDto {
  std::string code;  // six digits, leading zeros kept
  std::uint32_t seconds_left = 0;
  bool operator==(const PairingDto&) const = default;
};

struct WarningDto {
  std::string code;
  std::string message;
  bool operator==(const WarningDto&) const = default;
};

// The whole snapshot. A default-constructed AppState is the empty snapshot.
struct AppState {
  DeviceDto device;
  ConnectionDto connection;
  std::vector<PeerDto> peers;
  std::vector<DiscoveredDto> discovered;
  std::optional<PairingDto> pairing;
  FeaturesDto features;
  ScreensDto screens;
  std::string location;  // "local" or "remote"
  bool cursor_locked = false;
  std::vector<WarningDto> warnings;
  std::vector<TransferDto> transfers;
  UpdateDto update;
  MetricsDto metrics;
  bool paused = false;
  bool teams_running = false;
  // The revision of the configuration this snapshot was built with; a whole-record
  // "set_config" names the revision it edited. Reads as 0 when absent.
  std::uint64_t config_revision = 0;
  bool operator==(const AppState&) const = default;
};

// Brings every single-precision number of the snapshot to a finite value: an optional one that
// is NaN or infinite becomes absent, a required one becomes 0. The snapshot builder calls it
// on every snapshot, so that the value form always reads back (a JSON number cannot be NaN).
void sanitize(AppState& state);

// Appends the line form of the snapshot (keys in declaration order).
void write_app_state(std::string& out, const AppState& state);
void write_peer_dto(std::string& out, const PeerDto& peer);
void write_placement_dto(std::string& out, const PlacementDto& placement);

// The value form, as the "get_state" reply carries it.
nlohmann::json app_state_to_value(const AppState& state);
nlohmann::json pairing_dto_to_value(const std::optional<PairingDto>& pairing);
nlohmann::json warnings_to_value(const std::vector<WarningDto>& warnings);

// Reads a snapshot back from its value form (or any JSON value of the same shape). Nothing of
// a value that breaks a rule is taken over; the error names the first fault.
std::expected<AppState, std::string> deserialize_app_state(const nlohmann::json& value);
std::expected<AppState, std::string> deserialize_app_state(const nlohmann::ordered_json& value);

// "0123-4567-89ab-cdef": lower-case hex of the first min(size, 8) bytes in groups of four.
std::string fingerprint_short(const std::vector<std::uint8_t>& bytes);

// One row of `peers` (or the `peer` of `connection`) from the fields of a stored peer. The
// fingerprint is the stored 64-digit hex text; any other text gives an empty short form.
PeerDto peer_dto_row(std::string id, std::string name, std::string_view fingerprint_hex,
                     std::optional<std::string> last_ip, bool online);

}  // namespace cv::ui
