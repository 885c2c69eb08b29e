#include "config/json_form.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

namespace cv::config {
using json = nlohmann::json;

// ---- strict reading --------------------------------------------------------------------

namespace {
class TreeBuilder final : public nlohmann::json_sax<json> {
public:
  explicit TreeBuilder(size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Value{}); }
  bool boolean(bool b) override { return put(Value::make_bool(b)); }
  bool number_integer(number_integer_t v) override { return put(Value::make_int(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
      return put(Value::make_int(static_cast<std::int64_t>(v)));
    Value x;
    x.kind = Value::Kind::Unsigned;
    x.uinteger = v;
    return put(std::move(x));
  }
  bool number_float(number_float_t v, const string_t& raw) override {
    Value x = Value::make_float(v);
    // An integer literal too large for 64 bits reaches us as a float; it is still an integer.
    if (raw.find_first_of(".eE") == string_t::npos) {
      x.kind = Value::Kind::BigInteger;
      x.text = raw;
    }
    return put(std::move(x));
  }
  bool string(string_t& s) override { return put(Value::make_string(std::move(s))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Value::make_table()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::make_array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (!error_) error_ = ReadError{ex.what(), {}};
    return false;
  }

  ReadResult<Value> result() && {
    if (error_) return std::unexpected(std::move(*error_));
    if (!done_) return std::unexpected(ReadError{"incomplete JSON document", {}});
    return std::move(root_);
  }

private:
  bool fail(std::string msg) {
    if (!error_) error_ = ReadError{std::move(msg), {}};
    return false;
  }
  // Places a finished value into the open container, or makes it the document.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.kind == Value::Kind::Array) {
      top.items.push_back(std::move(v));
      return &top.items.back();
    }
    top.members.emplace_back(std::move(key_), std::move(v));
    return &top.members.back().second;
  }
  bool put(Value v) {
    place(std::move(v));
    if (stack_.empty()) done_ = true;
    return true;
  }
  bool open(Value v) {
    if (stack_.size() >= max_depth_) return fail(fmt::format("JSON nesting deeper than {} levels", max_depth_));
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  size_t max_depth_;
  Value root_;
  // Pointers stay valid: a container is only appended to while it is the innermost open one,
  // and the children of an outer container do not move while an inner one is open.
  std::vector<Value*> stack_;
  std::string key_;
  bool done_ = false;
  std::optional<ReadError> error_;
};
}  // namespace

ReadResult<Value> parse_json_strict(std::string_view text, size_t max_depth) {
  TreeBuilder b(max_depth);
  try {
    json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(ReadError{e.what(), {}});
  }
  return std::move(b).result();
}

json to_nlohmann(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.boolean;
    case Value::Kind::Integer: return v.integer;
    case Value::Kind::Unsigned: return v.uinteger;
    case Value::Kind::BigInteger:
    case Value::Kind::Float: return v.number;
    case Value::Kind::String:
    case Value::Kind::DateTime: return v.text;
    case Value::Kind::Array: {
      json a = json::array();
      for (const auto& item : v.items) a.push_back(to_nlohmann(item));
      return a;
    }
    case Value::Kind::Table: {
      json o = json::object();
      for (const auto& [k, m] : v.members) o[k] = to_nlohmann(m);
      return o;
    }
  }
  return nullptr;
}

Value from_nlohmann(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return Value{};
    case json::value_t::boolean: return Value::make_bool(j.get<bool>());
    case json::value_t::number_integer: return Value::make_int(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value::make_int(static_cast<std::int64_t>(u));
      Value v;
      v.kind = Value::Kind::Unsigned;
      v.uinteger = u;
      return v;
    }
    case json::value_t::number_float: return Value::make_float(j.get<double>());
    case json::value_t::string: return Value::make_string(j.get<std::string>());
    case json::value_t::array:
    case json::value_t::binary: {
      Value v = Value::make_array();
      if (j.is_array())
        for (const auto& item : j) v.items.push_back(from_nlohmann(item));
      return v;
    }
    case json::value_t::object: {
      Value v = Value::make_table();
      for (const auto& [k, m] : j.items()) v.members.emplace_back(k, from_nlohmann(m));
      return v;
    }
  }
  return Value{};
}

ReadResult<Config> deserialize_config_json(const json& j) { return deserialize_config_value(from_nlohmann(j)); }

ReadResult<Config> deserialize_config_json(const Value& v) { return deserialize_config_value(v); }

ReadResult<Config> deserialize_config_json_text(std::string_view text) {
  auto tree = parse_json_strict(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return deserialize_config_value(*tree);
}

// ---- writing ---------------------------------------------------------------------------
// nlohmann's object is a std::map keyed by std::string, so members come out in byte order of
// their names whatever the insertion order; the insertion below follows the declaration order.

namespace {
json string_list(const std::vector<std::string>& list) {
  json a = json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

json volume_value(float v) {
  // A volume that is not a number cannot travel as one; the default stands in for it, so a
  // client that sends the object back is not refused.
  if (!std::isfinite(v)) return static_cast<double>(LaptopAudio{}.volume);
  return static_cast<double>(v);
}
}  // namespace

void clipboard_config_to_value(json& root, const ClipboardConfig& c) {
  json o = json::object();
  o["send"] = c.send;
  o["receive"] = c.receive;
  o["max_size_mb"] = c.max_size_mb;
  o["eager_limit_kb"] = c.eager_limit_kb;
  o["sync_images"] = c.sync_images;
  o["sync_rich_text"] = c.sync_rich_text;
  o["sync_files"] = c.sync_files;
  o["files_on_arrival"] = c.files_on_arrival;
  o["respect_sensitive"] = c.respect_sensitive;
  root["clipboard"] = std::move(o);
}

void files_config_to_value(json& root, const FilesConfig& c) {
  json o = json::object();
  o["target_dir"] = c.target_dir;
  o["parallel_streams"] = c.parallel_streams;
  root["files"] = std::move(o);
}

void audio_config_to_value(json& root, const AudioConfig& c) {
  const auto& l = c.laptop_to_pc;
  json lap = json::object();
  lap["enabled"] = l.enabled;
  lap["output_device"] = l.output_device;
  lap["volume"] = volume_value(l.volume);
  lap["mute"] = l.mute;
  lap["codec"] = l.codec;
  lap["opus_bitrate_kbps"] = l.opus_bitrate_kbps;
  lap["buffer_ms"] = l.buffer_ms;
  lap["mute_local_output"] = l.mute_local_output;
  const auto& m = c.mic_to_laptop;
  json mic = json::object();
  mic["enabled"] = m.enabled;
  mic["input_device"] = m.input_device;
  mic["only_when_used"] = m.only_when_used;
  mic["mute"] = m.mute;
  mic["set_as_default"] = m.set_as_default;
  json o = json::object();
  o["laptop_to_pc"] = std::move(lap);
  o["mic_to_laptop"] = std::move(mic);
  root["audio"] = std::move(o);
}

void camera_config_to_value(json& root, const CameraConfig& c) {
  json o = json::object();
  o["enabled"] = c.enabled;
  o["input_device"] = c.input_device;
  o["mute"] = c.mute;
  o["bitrate_kbps"] = c.bitrate_kbps;
  root["camera"] = std::move(o);
}

void focus_config_to_value(json& root, const FocusConfig& c) {
  json o = json::object();
  o["mode"] = c.mode;
  o["split_side"] = c.split_side;
  o["split_percent"] = c.split_percent;
  o["target_monitor"] = c.target_monitor;
  o["fps"] = c.fps;
  o["codec"] = c.codec;
  o["bitrate_auto"] = c.bitrate_auto;
  o["bitrate_kbps"] = c.bitrate_kbps;
  o["yuv444"] = c.yuv444;
  o["disable_internal_display"] = c.disable_internal_display;
  o["lid_auto"] = c.lid_auto;
  o["lid_do_nothing"] = c.lid_do_nothing;
  root["focus"] = std::move(o);
}

void layout_config_to_value(json& root, const LayoutConfig& c) {
  json placements = json::array();
  for (const auto& p : c.placement) {
    json e = json::object();
    e["device_id"] = p.device_id;
    e["screen_id"] = p.screen_id;
    e["x"] = p.x;
    e["y"] = p.y;
    placements.push_back(std::move(e));
  }
  json o = json::object();
  o["placement"] = std::move(placements);
  o["revision"] = c.revision;
  o["default_side"] = c.default_side;
  root["layout"] = std::move(o);
}

void update_config_to_value(json& root, const UpdateConfig& c) {
  json o = json::object();
  o["check_automatically"] = c.check_automatically;
  o["offer_partner_update"] = c.offer_partner_update;
  o["allow_partner_install"] = c.allow_partner_install;
  root["update"] = std::move(o);
}

json config_to_json(const Config& c) {
  json root = json::object();
  root["schema_version"] = c.schema_version;

  json device = json::object();
  device["name"] = c.device.name;
  device["input_source"] = c.device.input_source;
  device["headset_sink"] = c.device.headset_sink;
  device["stream_source"] = c.device.stream_source;
  device["onboarding_done"] = c.device.onboarding_done;
  root["device"] = std::move(device);

  json general = json::object();
  general["autostart"] = c.general.autostart;
  general["language"] = c.general.language;
  general["theme"] = c.general.theme;
  general["log_level"] = c.general.log_level;
  general["paused"] = c.general.paused;
  general["logon_screen"] = c.general.logon_screen;
  general["keep_teams_online"] = c.general.keep_teams_online;
  root["general"] = std::move(general);

  json network = json::object();
  network["port"] = c.network.port;
  network["manual_hosts"] = string_list(c.network.manual_hosts);
  network["bind_address"] = c.network.bind_address;
  network["advertise_addresses"] = string_list(c.network.advertise_addresses);
  root["network"] = std::move(network);

  json input = json::object();
  input["enabled"] = c.input.enabled;
  input["switch_delay_ms"] = c.input.switch_delay_ms;
  input["require_modifier"] = c.input.require_modifier;
  input["corner_margin_px"] = c.input.corner_margin_px;
  input["double_bump"] = c.input.double_bump;
  input["raw_one_to_one"] = c.input.raw_one_to_one;
  input["hide_cursor_on_remote"] = c.input.hide_cursor_on_remote;
  root["input"] = std::move(input);

  json hotkeys = json::object();
  for (const auto& [action, combo] : c.hotkeys) hotkeys[action] = combo;
  root["hotkeys"] = std::move(hotkeys);

  clipboard_config_to_value(root, c.clipboard);
  files_config_to_value(root, c.files);
  audio_config_to_value(root, c.audio);
  camera_config_to_value(root, c.camera);
  focus_config_to_value(root, c.focus);
  layout_config_to_value(root, c.layout);
  update_config_to_value(root, c.update);
  return root;
}

}  // namespace cv::config
