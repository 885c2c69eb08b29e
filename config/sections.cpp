#include "config/sections.hpp"

#include "config/field_table.hpp"

#include <fmt/format.h>

#include <limits>

namespace cv::config {
namespace {
using K = Value::Kind;

template <class T>
ReadResult<T> read_unsigned(const Value& v, std::string_view expected, std::uint64_t max) {
  switch (v.kind) {
    case K::Integer:
      if (v.integer < 0 || static_cast<std::uint64_t>(v.integer) > max)
        return std::unexpected(ReadError::invalid_value(v, expected));
      return static_cast<T>(v.integer);
    case K::Unsigned:
      if (v.uinteger > max) return std::unexpected(ReadError::invalid_value(v, expected));
      return static_cast<T>(v.uinteger);
    case K::BigInteger: return std::unexpected(ReadError::invalid_value(v, expected));
    default: return std::unexpected(ReadError::invalid_type(v, expected));
  }
}
}  // namespace

// ---- value kinds -----------------------------------------------------------------------

ReadResult<bool> toml_value_as_bool(const Value& v) {
  if (v.kind != K::Bool) return std::unexpected(ReadError::invalid_type(v, "a boolean"));
  return v.boolean;
}

ReadResult<std::int32_t> toml_value_as_i32(const Value& v) {
  switch (v.kind) {
    case K::Integer:
      if (v.integer < std::numeric_limits<std::int32_t>::min() || v.integer > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(ReadError::invalid_value(v, "i32"));
      return static_cast<std::int32_t>(v.integer);
    case K::Unsigned:
    case K::BigInteger: return std::unexpected(ReadError::invalid_value(v, "i32"));
    default: return std::unexpected(ReadError::invalid_type(v, "i32"));
  }
}

ReadResult<float> toml_value_as_f32(const Value& v) {
  switch (v.kind) {
    case K::Float:
    case K::BigInteger: return static_cast<float>(v.number);
    case K::Integer: return static_cast<float>(v.integer);
    case K::Unsigned: return static_cast<float>(v.uinteger);
    default: return std::unexpected(ReadError::invalid_type(v, "f32"));
  }
}

ReadResult<std::uint16_t> deserialize_u16(const Value& v) {
  return read_unsigned<std::uint16_t>(v, "u16", std::numeric_limits<std::uint16_t>::max());
}
ReadResult<std::uint32_t> deserialize_u32(const Value& v) {
  return read_unsigned<std::uint32_t>(v, "u32", std::numeric_limits<std::uint32_t>::max());
}
ReadResult<std::uint64_t> deserialize_u64(const Value& v) {
  return read_unsigned<std::uint64_t>(v, "u64", std::numeric_limits<std::int64_t>::max());
}

ReadResult<std::string> deserialize_string(const Value& v) {
  if (v.kind != K::String && v.kind != K::DateTime) return std::unexpected(ReadError::invalid_type(v, "a string"));
  return v.text;
}

ReadResult<std::vector<std::string>> deserialize_string_list(const Value& v) {
  if (v.kind != K::Array) return std::unexpected(ReadError::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto s = deserialize_string(item);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

ReadResult<HotkeyMap> read_hotkeys_section(const Value& v) {
  if (v.kind != K::Table) return std::unexpected(ReadError::invalid_type(v, "a map"));
  HotkeyMap out;
  for (const auto& [action, combo] : v.members) {
    auto s = deserialize_string(combo);
    if (!s) return std::unexpected(std::move(s.error()).in(action));
    out[action] = std::move(*s);  // a repeated action name keeps the later value
  }
  return out;
}

// ---- the records' tables -----------------------------------------------------------------

namespace {
bool blank(std::string_view s) {
  for (char ch : s) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\v' && ch != '\f') return false;
  }
  return true;
}

// An unset name becomes the machine's name; what counts as unset differs between the start
// (empty) and set_config (empty or blank). Any name is then cut to what the wire and the LAN
// announcement carry.
void correct_device_name(std::string& name, const CorrectionContext& ctx) {
  const bool unnamed = ctx.point == CorrectionPoint::Start ? name.empty() : blank(name);
  if (unnamed) name = std::string(ctx.machine_name);
  if (!device_name_fits(name)) name = bounded_device_name(name);
}

template <class R, size_t N>
const RecordTable& table(std::string_view expected, const FieldDesc (&fields)[N], bool all_required = false) {
  static const RecordTable t{expected, std::span<const FieldDesc>(fields, N), all_required};
  return t;
}
}  // namespace

#define F(Record, member) CV_CONFIG_FIELD(Record, member)

template <>
const RecordTable& record_table<DeviceConfig>() {
  static const FieldDesc f[] = {
      F(DeviceConfig, name).corrected_by(&correct_device_name).bounded_by_correction().controls_stripped_on_read(),
      F(DeviceConfig, input_source).off_on_logon_screen(),
      F(DeviceConfig, headset_sink).off_on_logon_screen(),
      F(DeviceConfig, stream_source).off_on_logon_screen(),
      F(DeviceConfig, onboarding_done),
  };
  return table<DeviceConfig>("struct DeviceConfig", f);
}

template <>
const RecordTable& record_table<GeneralConfig>() {
  static const FieldDesc f[] = {
      F(GeneralConfig, autostart),
      F(GeneralConfig, language).text_at_most(kMaxChoiceBytes),
      F(GeneralConfig, theme).text_at_most(kMaxChoiceBytes),
      F(GeneralConfig, log_level).text_at_most(kMaxChoiceBytes),
      F(GeneralConfig, paused).off_on_logon_screen(),
      F(GeneralConfig, logon_screen),
      F(GeneralConfig, keep_teams_online),
  };
  return table<GeneralConfig>("struct GeneralConfig", f);
}

template <>
const RecordTable& record_table<NetworkConfig>() {
  static const FieldDesc f[] = {
      F(NetworkConfig, port).default_below(1024),
      F(NetworkConfig, manual_hosts).items_at_most(kMaxManualHosts).text_at_most(kMaxHostBytes),
      F(NetworkConfig, bind_address).text_at_most(kMaxAddressBytes),
      F(NetworkConfig, advertise_addresses).items_at_most(kMaxAdvertiseAddresses).text_at_most(kMaxAddressBytes),
  };
  return table<NetworkConfig>("struct NetworkConfig", f);
}

template <>
const RecordTable& record_table<InputConfig>() {
  static const FieldDesc f[] = {
      F(InputConfig, enabled),
      F(InputConfig, switch_delay_ms).at_most(500),
      F(InputConfig, require_modifier).text_at_most(kMaxChoiceBytes),
      F(InputConfig, corner_margin_px).clamp(0, 200),
      F(InputConfig, double_bump),
      F(InputConfig, raw_one_to_one),
      F(InputConfig, hide_cursor_on_remote),
  };
  return table<InputConfig>("struct InputConfig", f);
}

template <>
const RecordTable& record_table<ClipboardConfig>() {
  static const FieldDesc f[] = {
      F(ClipboardConfig, send).off_on_logon_screen(),
      F(ClipboardConfig, receive).off_on_logon_screen(),
      F(ClipboardConfig, max_size_mb).clamp(1, 16384),
      F(ClipboardConfig, eager_limit_kb),
      F(ClipboardConfig, sync_images),
      F(ClipboardConfig, sync_rich_text),
      F(ClipboardConfig, sync_files),
      F(ClipboardConfig, files_on_arrival),
      F(ClipboardConfig, respect_sensitive),
  };
  return table<ClipboardConfig>("struct ClipboardConfig", f);
}

template <>
const RecordTable& record_table<FilesConfig>() {
  static const FieldDesc f[] = {
      F(FilesConfig, target_dir).text_at_most(kMaxPathUnits, TextUnit::Utf16),
      F(FilesConfig, parallel_streams).clamp(1, 8),
  };
  return table<FilesConfig>("struct FilesConfig", f);
}

template <>
const RecordTable& record_table<LaptopAudio>() {
  static const FieldDesc f[] = {
      F(LaptopAudio, enabled).off_on_logon_screen(),
      F(LaptopAudio, output_device).text_at_most(kMaxEndpointIdBytes),
      F(LaptopAudio, volume).clamp(0.0, 1.5),
      F(LaptopAudio, mute),
      F(LaptopAudio, codec).text_at_most(kMaxChoiceBytes),
      F(LaptopAudio, opus_bitrate_kbps).clamp(32, 510),
      F(LaptopAudio, buffer_ms),
      F(LaptopAudio, mute_local_output),
  };
  return table<LaptopAudio>("struct LaptopAudio", f);
}

template <>
const RecordTable& record_table<MicAudio>() {
  static const FieldDesc f[] = {
      F(MicAudio, enabled).off_on_logon_screen(),
      F(MicAudio, input_device).text_at_most(kMaxEndpointIdBytes),
      F(MicAudio, only_when_used),
      F(MicAudio, mute),
      F(MicAudio, set_as_default),
  };
  return table<MicAudio>("struct MicAudio", f);
}

template <>
const RecordTable& record_table<AudioConfig>() {
  static const FieldDesc f[] = {
      F(AudioConfig, laptop_to_pc),
      F(AudioConfig, mic_to_laptop),
  };
  return table<AudioConfig>("struct AudioConfig", f);
}

template <>
const RecordTable& record_table<CameraConfig>() {
  static const FieldDesc f[] = {
      F(CameraConfig, enabled),
      F(CameraConfig, input_device).text_at_most(kMaxEndpointIdBytes),
      F(CameraConfig, mute),
      F(CameraConfig, bitrate_kbps),
  };
  return table<CameraConfig>("struct CameraConfig", f);
}

template <>
const RecordTable& record_table<FocusConfig>() {
  static const FieldDesc f[] = {
      F(FocusConfig, mode).text_at_most(kMaxChoiceBytes),
      F(FocusConfig, split_side).text_at_most(kMaxChoiceBytes),
      F(FocusConfig, split_percent).clamp(20, 80),
      F(FocusConfig, target_monitor),
      F(FocusConfig, fps),
      F(FocusConfig, codec).text_at_most(kMaxChoiceBytes),
      F(FocusConfig, bitrate_auto),
      F(FocusConfig, bitrate_kbps).clamp(5000, 400000),
      F(FocusConfig, yuv444),
      F(FocusConfig, disable_internal_display),
      F(FocusConfig, lid_auto).off_on_logon_screen(),
      F(FocusConfig, lid_do_nothing),
  };
  return table<FocusConfig>("struct FocusConfig", f);
}

// No defaults: every key of a placement is required.
template <>
const RecordTable& record_table<PlacementConfig>() {
  static const FieldDesc f[] = {
      F(PlacementConfig, device_id).text_at_most(kMaxPlacementDeviceIdBytes),
      F(PlacementConfig, screen_id),
      F(PlacementConfig, x),
      F(PlacementConfig, y),
  };
  return table<PlacementConfig>("struct PlacementConfig", f, /*all_required=*/true);
}

template <>
const RecordTable& record_table<LayoutConfig>() {
  static const FieldDesc f[] = {
      F(LayoutConfig, placement).items_at_most(kMaxPlacements),
      F(LayoutConfig, revision),
      F(LayoutConfig, default_side).text_at_most(kMaxChoiceBytes),
  };
  return table<LayoutConfig>("struct LayoutConfig", f);
}

template <>
const RecordTable& record_table<UpdateConfig>() {
  static const FieldDesc f[] = {
      F(UpdateConfig, check_automatically).off_on_logon_screen(),
      F(UpdateConfig, offer_partner_update).off_on_logon_screen(),
      F(UpdateConfig, allow_partner_install).off_on_logon_screen(),
  };
  return table<UpdateConfig>("struct UpdateConfig", f);
}

SectionRegistry& config_sections() {
  // Ranks leave room between the built-in sections for sections that features bring.
  static SectionRegistry* registry = [] {
    auto* r = new SectionRegistry;
    std::uint32_t rank = 0;
    for (const FieldDesc& row : {
             F(Config, schema_version).always_default(),
             F(Config, device),
             F(Config, general),
             F(Config, network),
             F(Config, input),
             F(Config, hotkeys),
             F(Config, clipboard),
             F(Config, files),
             F(Config, audio),
             F(Config, camera),
             F(Config, focus),
             F(Config, layout),
             F(Config, update),
         }) {
      rank += 100;
      r->add(rank, row);
    }
    return r;
  }();
  return *registry;
}

template <>
const RecordTable& record_table<Config>() {
  static const RecordTable t{"struct Config", config_sections().rows()};
  return t;
}

#undef F

// ---- readers by section ----------------------------------------------------------------

ReadResult<DeviceConfig> read_device_section(const Value& v) { return read_record<DeviceConfig>(v); }
ReadResult<GeneralConfig> read_general_section(const Value& v) { return read_record<GeneralConfig>(v); }
ReadResult<NetworkConfig> read_network_section(const Value& v) { return read_record<NetworkConfig>(v); }
ReadResult<InputConfig> deserialize_input_config(const Value& v) { return read_record<InputConfig>(v); }
ReadResult<ClipboardConfig> read_clipboard_section(const Value& v) { return read_record<ClipboardConfig>(v); }
ReadResult<FilesConfig> read_files_section(const Value& v) { return read_record<FilesConfig>(v); }
ReadResult<LaptopAudio> deserialize_laptop_audio(const Value& v) { return read_record<LaptopAudio>(v); }
ReadResult<MicAudio> deserialize_mic_audio(const Value& v) { return read_record<MicAudio>(v); }
ReadResult<AudioConfig> deserialize_audio_config(const Value& v) { return read_record<AudioConfig>(v); }
ReadResult<CameraConfig> read_camera_section(const Value& v) { return read_record<CameraConfig>(v); }
ReadResult<FocusConfig> deserialize_focus_config(const Value& v) { return read_record<FocusConfig>(v); }
ReadResult<PlacementConfig> deserialize_placement(const Value& v) { return read_record<PlacementConfig>(v); }
ReadResult<std::vector<PlacementConfig>> deserialize_placements(const Value& v) {
  return detail::ListKind<PlacementConfig>::read(v);
}
ReadResult<LayoutConfig> deserialize_layout_config(const Value& v) { return read_record<LayoutConfig>(v); }
ReadResult<UpdateConfig> read_update_section(const Value& v) { return read_record<UpdateConfig>(v); }

ReadResult<Config> deserialize_config_value(const Value& root) { return read_record<Config>(root); }

}  // namespace cv::config
