#pragma once
// The agent's settings record. One model with one set of defaults; config.toml and the
// JSON form of the UI are two renderings of it (toml_form.hpp, json_form.hpp).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::config {

inline constexpr std::uint32_t kSchemaVersion = 1;

struct DeviceConfig {
  std::string name;
  bool input_source = true;
  bool headset_sink = true;
  bool stream_source = false;
  bool onboarding_done = false;
  bool operator==(const DeviceConfig&) const = default;
};

struct GeneralConfig {
  bool autostart = true;
  std::string language = "auto";
  std::string theme = "system";
  std::string log_level = "info";
  bool paused = false;
  bool logon_screen = true;
  bool keep_teams_online = false;
  bool operator==(const GeneralConfig&) const = default;
};

struct NetworkConfig {
  std::uint16_t port = 47820;
  std::vector<std::string> manual_hosts;
  std::string bind_address;
  std::vector<std::string> advertise_addresses;
  bool operator==(const NetworkConfig&) const = default;
};

struct InputConfig {
  bool enabled = true;
  std::uint32_t switch_delay_ms = 0;
  std::string require_modifier = "none";
  std::int32_t corner_margin_px = 8;
  bool double_bump = false;
  bool raw_one_to_one = false;
  bool hide_cursor_on_remote = false;
  bool operator==(const InputConfig&) const = default;
};

// Action name to key combination, ordered by the bytes of the names.
using HotkeyMap = std::map<std::string, std::string>;

struct ClipboardConfig {
  bool send = true;
  bool receive = true;
  std::uint32_t max_size_mb = 512;
  std::uint32_t eager_limit_kb = 1024;
  bool sync_images = true;
  bool sync_rich_text = true;
  bool sync_files = true;
  bool files_on_arrival = true;
  bool respect_sensitive = true;
  bool operator==(const ClipboardConfig&) const = default;
};

struct FilesConfig {
  std::string target_dir;
  std::uint32_t parallel_streams = 4;
  bool operator==(const FilesConfig&) const = default;
};

struct LaptopAudio {
  bool enabled = true;
  std::string output_device;
  float volume = 1.0f;
  bool mute = false;
  std::string codec = "auto";
  std::uint32_t opus_bitrate_kbps = 160;
  std::uint32_t buffer_ms = 0;
  bool mute_local_output = true;
  bool operator==(const LaptopAudio&) const = default;
};

struct MicAudio {
  bool enabled = true;
  std::string input_device;
  bool only_when_used = true;
  bool mute = false;
  bool set_as_default = true;
  bool operator==(const MicAudio&) const = default;
};

struct AudioConfig {
  LaptopAudio laptop_to_pc;
  MicAudio mic_to_laptop;
  bool operator==(const AudioConfig&) const = default;
};

struct CameraConfig {
  bool enabled = true;
  std::string input_device;
  bool mute = false;
  std::uint32_t bitrate_kbps = 0;
  bool operator==(const CameraConfig&) const = default;
};

struct FocusConfig {
  std::string mode = "full";
  std::string split_side = "right";
  std::uint32_t split_percent = 50;
  std::int32_t target_monitor = -1;
  std::uint32_t fps = 0;
  std::string codec = "auto";
  bool bitrate_auto = true;
  std::uint32_t bitrate_kbps = 120000;
  bool yuv444 = false;
  bool disable_internal_display = true;
  bool lid_auto = false;
  bool lid_do_nothing = false;
  bool operator==(const FocusConfig&) const = default;
};

// One screen's position in the shared desktop space; every field is required when read.
struct PlacementConfig {
  std::string device_id;
  std::uint32_t screen_id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PlacementConfig&) const = default;
};

struct LayoutConfig {
  std::vector<PlacementConfig> placement;
  std::uint64_t revision = 0;
  std::string default_side;
  bool operator==(const LayoutConfig&) const = default;
};

struct UpdateConfig {
  bool check_automatically = true;
  bool offer_partner_update = true;
  bool allow_partner_install = true;
  bool operator==(const UpdateConfig&) const = default;
};

struct Config {
  std::uint32_t schema_version = kSchemaVersion;
  DeviceConfig device;
  GeneralConfig general;
  NetworkConfig network;
  InputConfig input;
  HotkeyMap hotkeys;
  ClipboardConfig clipboard;
  FilesConfig files;
  AudioConfig audio;
  CameraConfig camera;
  FocusConfig focus;
  LayoutConfig layout;
  UpdateConfig update;
  bool operator==(const Config&) const = default;
};

Config default_config();
GeneralConfig default_general_config();
FocusConfig default_focus_config();

// Reads one environment variable; nullopt when it is unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env();

// The machine's name for an empty device name: COMPUTERNAME, else HOSTNAME, else "Corvane".
std::string device_name(const EnvLookup& env);

// A device name travels in the session Hello and in the LAN announcement. The announcement's
// instance name is one DNS label (at most 63 bytes) holding one byte per character of the name,
// then "-" and 8 hex digits; so 54 characters is what both carry (at most 216 bytes, inside a
// 255-byte TXT entry). A longer name is cut there, at a character boundary.
inline constexpr std::size_t kMaxDeviceNameChars = 54;
bool device_name_fits(std::string_view name);
std::string bounded_device_name(std::string_view name);

// The engine corrects the record it is handed at two points; they differ only in what counts
// as an unset device name (empty at start, empty or blank on set_config).
enum class CorrectionPoint { Start, SetConfig };

// Brings out-of-range values into range. The corrected record is the one used, saved and
// shown. A volume that is not a finite number becomes the default volume, so the JSON form
// never has to carry null for it.
void correct_config(Config& c, CorrectionPoint point, std::string_view machine_name);
Config corrected(Config c, CorrectionPoint point, std::string_view machine_name);

// The in-memory copy of the logon-screen agent: every role and sending feature switched off.
// It is never saved.
void apply_logon_screen_overrides(Config& c);

}  // namespace cv::config
