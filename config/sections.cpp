#include "config/sections.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <span>

namespace cv::config {
namespace {
using K = Value::Kind;

// One field of a record: its key and how its value is read into the record.
template <class R>
struct Field {
  const char* name;
  std::expected<void, ReadError> (*read)(const Value&, R&);
};

// Assigns the result of a value reader to a member.
#define CV_FIELD(Rec, member, reader)                                           \
  Field<Rec> {                                                                  \
    #member, [](const Value& v, Rec& r) -> std::expected<void, ReadError> {     \
      auto x = reader(v);                                                       \
      if (!x) return std::unexpected(std::move(x.error()));                     \
      r.member = std::move(*x);                                                 \
      return {};                                                                \
    }                                                                           \
  }

enum class Required { No, All };

template <class R, size_t N>
ReadResult<R> read_record(const Value& v, std::string_view expected, const std::array<Field<R>, N>& fields,
                          R start, Required required = Required::No) {
  R rec = std::move(start);
  if (v.kind == K::Table) {
    std::array<bool, N> seen{};
    for (const auto& [key, val] : v.members) {
      size_t i = 0;
      while (i < N && key != fields[i].name) ++i;
      if (i == N) continue;  // names no field: skipped whatever it holds
      if (seen[i]) return std::unexpected(ReadError::duplicate_field(key));
      if (auto r = fields[i].read(val, rec); !r) return std::unexpected(std::move(r.error()).in(key));
      seen[i] = true;
    }
    if (required == Required::All) {
      for (size_t i = 0; i < N; ++i)
        if (!seen[i]) return std::unexpected(ReadError::missing_field(fields[i].name));
    }
    return rec;
  }
  if (v.kind == K::Array) {
    const size_t n = v.items.size();
    for (size_t i = 0; i < n && i < N; ++i) {
      if (auto r = fields[i].read(v.items[i], rec); !r) return std::unexpected(std::move(r.error()));
    }
    if (n > N) return std::unexpected(ReadError::invalid_length(n, "fewer elements in array"));
    if (required == Required::All && n < N)
      return std::unexpected(ReadError::invalid_length(n, fmt::format("{} with {} elements", expected, N)));
    return rec;
  }
  return std::unexpected(ReadError::invalid_type(v, expected));
}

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

ReadResult<DeviceConfig> read_device_section(const Value& v) {
  static const std::array<Field<DeviceConfig>, 5> fields{
      CV_FIELD(DeviceConfig, name, deserialize_string),
      CV_FIELD(DeviceConfig, input_source, toml_value_as_bool),
      CV_FIELD(DeviceConfig, headset_sink, toml_value_as_bool),
      CV_FIELD(DeviceConfig, stream_source, toml_value_as_bool),
      CV_FIELD(DeviceConfig, onboarding_done, toml_value_as_bool),
  };
  return read_record(v, "struct DeviceConfig", fields, DeviceConfig{});
}

ReadResult<GeneralConfig> read_general_section(const Value& v) {
  static const std::array<Field<GeneralConfig>, 7> fields{
      CV_FIELD(GeneralConfig, autostart, toml_value_as_bool),
      CV_FIELD(GeneralConfig, language, deserialize_string),
      CV_FIELD(GeneralConfig, theme, deserialize_string),
      CV_FIELD(GeneralConfig, log_level, deserialize_string),
      CV_FIELD(GeneralConfig, paused, toml_value_as_bool),
      CV_FIELD(GeneralConfig, logon_screen, toml_value_as_bool),
      CV_FIELD(GeneralConfig, keep_teams_online, toml_value_as_bool),
  };
  return read_record(v, "struct GeneralConfig", fields, default_general_config());
}

ReadResult<NetworkConfig> read_network_section(const Value& v) {
  static const std::array<Field<NetworkConfig>, 4> fields{
      CV_FIELD(NetworkConfig, port, deserialize_u16),
      CV_FIELD(NetworkConfig, manual_hosts, deserialize_string_list),
      CV_FIELD(NetworkConfig, bind_address, deserialize_string),
      CV_FIELD(NetworkConfig, advertise_addresses, deserialize_string_list),
  };
  return read_record(v, "struct NetworkConfig", fields, NetworkConfig{});
}

ReadResult<InputConfig> deserialize_input_config(const Value& v) {
  static const std::array<Field<InputConfig>, 7> fields{
      CV_FIELD(InputConfig, enabled, toml_value_as_bool),
      CV_FIELD(InputConfig, switch_delay_ms, deserialize_u32),
      CV_FIELD(InputConfig, require_modifier, deserialize_string),
      CV_FIELD(InputConfig, corner_margin_px, toml_value_as_i32),
      CV_FIELD(InputConfig, double_bump, toml_value_as_bool),
      CV_FIELD(InputConfig, raw_one_to_one, toml_value_as_bool),
      CV_FIELD(InputConfig, hide_cursor_on_remote, toml_value_as_bool),
  };
  return read_record(v, "struct InputConfig", fields, InputConfig{});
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

ReadResult<ClipboardConfig> read_clipboard_section(const Value& v) {
  static const std::array<Field<ClipboardConfig>, 9> fields{
      CV_FIELD(ClipboardConfig, send, toml_value_as_bool),
      CV_FIELD(ClipboardConfig, receive, toml_value_as_bool),
      CV_FIELD(ClipboardConfig, max_size_mb, deserialize_u32),
      CV_FIELD(ClipboardConfig, eager_limit_kb, deserialize_u32),
      CV_FIELD(ClipboardConfig, sync_images, toml_value_as_bool),
      CV_FIELD(ClipboardConfig, sync_rich_text, toml_value_as_bool),
      CV_FIELD(ClipboardConfig, sync_files, toml_value_as_bool),
      CV_FIELD(ClipboardConfig, files_on_arrival, toml_value_as_bool),
      CV_FIELD(ClipboardConfig, respect_sensitive, toml_value_as_bool),
  };
  return read_record(v, "struct ClipboardConfig", fields, ClipboardConfig{});
}

ReadResult<FilesConfig> read_files_section(const Value& v) {
  static const std::array<Field<FilesConfig>, 2> fields{
      CV_FIELD(FilesConfig, target_dir, deserialize_string),
      CV_FIELD(FilesConfig, parallel_streams, deserialize_u32),
  };
  return read_record(v, "struct FilesConfig", fields, FilesConfig{});
}

ReadResult<LaptopAudio> deserialize_laptop_audio(const Value& v) {
  static const std::array<Field<LaptopAudio>, 8> fields{
      CV_FIELD(LaptopAudio, enabled, toml_value_as_bool),
      CV_FIELD(LaptopAudio, output_device, deserialize_string),
      CV_FIELD(LaptopAudio, volume, toml_value_as_f32),
      CV_FIELD(LaptopAudio, mute, toml_value_as_bool),
      CV_FIELD(LaptopAudio, codec, deserialize_string),
      CV_FIELD(LaptopAudio, opus_bitrate_kbps, deserialize_u32),
      CV_FIELD(LaptopAudio, buffer_ms, deserialize_u32),
      CV_FIELD(LaptopAudio, mute_local_output, toml_value_as_bool),
  };
  return read_record(v, "struct LaptopAudio", fields, LaptopAudio{});
}

ReadResult<MicAudio> deserialize_mic_audio(const Value& v) {
  static const std::array<Field<MicAudio>, 5> fields{
      CV_FIELD(MicAudio, enabled, toml_value_as_bool),
      CV_FIELD(MicAudio, input_device, deserialize_string),
      CV_FIELD(MicAudio, only_when_used, toml_value_as_bool),
      CV_FIELD(MicAudio, mute, toml_value_as_bool),
      CV_FIELD(MicAudio, set_as_default, toml_value_as_bool),
  };
  return read_record(v, "struct MicAudio", fields, MicAudio{});
}

ReadResult<AudioConfig> deserialize_audio_config(const Value& v) {
  static const std::array<Field<AudioConfig>, 2> fields{
      CV_FIELD(AudioConfig, laptop_to_pc, deserialize_laptop_audio),
      CV_FIELD(AudioConfig, mic_to_laptop, deserialize_mic_audio),
  };
  return read_record(v, "struct AudioConfig", fields, AudioConfig{});
}

ReadResult<CameraConfig> read_camera_section(const Value& v) {
  static const std::array<Field<CameraConfig>, 4> fields{
      CV_FIELD(CameraConfig, enabled, toml_value_as_bool),
      CV_FIELD(CameraConfig, input_device, deserialize_string),
      CV_FIELD(CameraConfig, mute, toml_value_as_bool),
      CV_FIELD(CameraConfig, bitrate_kbps, deserialize_u32),
  };
  return read_record(v, "struct CameraConfig", fields, CameraConfig{});
}

ReadResult<FocusConfig> deserialize_focus_config(const Value& v) {
  static const std::array<Field<FocusConfig>, 12> fields{
      CV_FIELD(FocusConfig, mode, deserialize_string),
      CV_FIELD(FocusConfig, split_side, deserialize_string),
      CV_FIELD(FocusConfig, split_percent, deserialize_u32),
      CV_FIELD(FocusConfig, target_monitor, toml_value_as_i32),
      CV_FIELD(FocusConfig, fps, deserialize_u32),
      CV_FIELD(FocusConfig, codec, deserialize_string),
      CV_FIELD(FocusConfig, bitrate_auto, toml_value_as_bool),
      CV_FIELD(FocusConfig, bitrate_kbps, deserialize_u32),
      CV_FIELD(FocusConfig, yuv444, toml_value_as_bool),
      CV_FIELD(FocusConfig, disable_internal_display, toml_value_as_bool),
      CV_FIELD(FocusConfig, lid_auto, toml_value_as_bool),
      CV_FIELD(FocusConfig, lid_do_nothing, toml_value_as_bool),
  };
  return read_record(v, "struct FocusConfig", fields, default_focus_config());
}

ReadResult<PlacementConfig> deserialize_placement(const Value& v) {
  static const std::array<Field<PlacementConfig>, 4> fields{
      CV_FIELD(PlacementConfig, device_id, deserialize_string),
      CV_FIELD(PlacementConfig, screen_id, deserialize_u32),
      CV_FIELD(PlacementConfig, x, toml_value_as_i32),
      CV_FIELD(PlacementConfig, y, toml_value_as_i32),
  };
  return read_record(v, "struct PlacementConfig", fields, PlacementConfig{}, Required::All);
}

ReadResult<std::vector<PlacementConfig>> deserialize_placements(const Value& v) {
  if (v.kind != K::Array) return std::unexpected(ReadError::invalid_type(v, "a sequence"));
  std::vector<PlacementConfig> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto p = deserialize_placement(item);
    if (!p) return std::unexpected(std::move(p.error()));  // element errors carry no index
    out.push_back(std::move(*p));
  }
  return out;
}

ReadResult<LayoutConfig> deserialize_layout_config(const Value& v) {
  static const std::array<Field<LayoutConfig>, 3> fields{
      CV_FIELD(LayoutConfig, placement, deserialize_placements),
      CV_FIELD(LayoutConfig, revision, deserialize_u64),
      CV_FIELD(LayoutConfig, default_side, deserialize_string),
  };
  return read_record(v, "struct LayoutConfig", fields, LayoutConfig{});
}

ReadResult<UpdateConfig> read_update_section(const Value& v) {
  static const std::array<Field<UpdateConfig>, 3> fields{
      CV_FIELD(UpdateConfig, check_automatically, toml_value_as_bool),
      CV_FIELD(UpdateConfig, offer_partner_update, toml_value_as_bool),
      CV_FIELD(UpdateConfig, allow_partner_install, toml_value_as_bool),
  };
  return read_record(v, "struct UpdateConfig", fields, UpdateConfig{});
}

ReadResult<Config> deserialize_config_value(const Value& root) {
  static const std::array<Field<Config>, 13> fields{
      CV_FIELD(Config, schema_version, deserialize_u32),
      CV_FIELD(Config, device, read_device_section),
      CV_FIELD(Config, general, read_general_section),
      CV_FIELD(Config, network, read_network_section),
      CV_FIELD(Config, input, deserialize_input_config),
      CV_FIELD(Config, hotkeys, read_hotkeys_section),
      CV_FIELD(Config, clipboard, read_clipboard_section),
      CV_FIELD(Config, files, read_files_section),
      CV_FIELD(Config, audio, deserialize_audio_config),
      CV_FIELD(Config, camera, read_camera_section),
      CV_FIELD(Config, focus, deserialize_focus_config),
      CV_FIELD(Config, layout, deserialize_layout_config),
      CV_FIELD(Config, update, read_update_section),
  };
  return read_record(root, "struct Config", fields, default_config());
}

}  // namespace cv::config
