#include "config/toml_form.hpp"

#include "config/read_error.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <limits>
#include <sstream>

namespace cv::config {

// ---- reading ---------------------------------------------------------------------------

namespace {
template <class T>
std::string text_of(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}
}  // namespace

Value toml_to_value(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: {
      Value v = Value::make_table();
      for (const auto& [k, child] : *n.as_table()) v.members.emplace_back(std::string(k.str()), toml_to_value(child));
      return v;
    }
    case toml::node_type::array: {
      Value v = Value::make_array();
      for (const auto& child : *n.as_array()) v.items.push_back(toml_to_value(child));
      return v;
    }
    case toml::node_type::string: return Value::make_string(std::string(n.as_string()->get()));
    case toml::node_type::integer: return Value::make_int(n.as_integer()->get());
    case toml::node_type::floating_point: return Value::make_float(n.as_floating_point()->get());
    case toml::node_type::boolean: return Value::make_bool(n.as_boolean()->get());
    case toml::node_type::date: {
      Value v = Value::make_string(text_of(n.as_date()->get()));
      v.kind = Value::Kind::DateTime;
      return v;
    }
    case toml::node_type::time: {
      Value v = Value::make_string(text_of(n.as_time()->get()));
      v.kind = Value::Kind::DateTime;
      return v;
    }
    case toml::node_type::date_time: {
      Value v = Value::make_string(text_of(n.as_date_time()->get()));
      v.kind = Value::Kind::DateTime;
      return v;
    }
    case toml::node_type::none: break;
  }
  return Value{};
}

ReadResult<Config> deserialize_config_toml(const toml::table& root) {
  return deserialize_config_value(toml_to_value(root));
}

// ---- writing ---------------------------------------------------------------------------

namespace {
bool is_control(unsigned char u) { return u < 0x20 || u == 0x7F; }

bool literal_fits(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return false;
  for (char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    if (is_control(u) && ch != '\t' && ch != '\n') return false;
  }
  if (s.find("'''") != std::string_view::npos) return false;
  return s.back() != '\'';
}

std::string basic_escaped(std::string_view s, bool keep_line_feeds) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += keep_line_feeds ? "\n" : "\\n"; break;
      default:
        if (is_control(u))
          out += fmt::format("\\u{:04X}", u);
        else
          out += ch;
    }
  }
  return out;
}

bool bare_key_ok(std::string_view k) {
  if (k.empty()) return false;
  for (char ch : k) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                    ch == '-';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

std::string toml_string_literal(std::string_view s) {
  const bool multiline = s.find('\n') != std::string_view::npos;
  if (literal_fits(s)) {
    if (multiline) return fmt::format("'''\n{}'''", s);
    if (s.find('\'') != std::string_view::npos) return fmt::format("'''{}'''", s);
    return fmt::format("'{}'", s);
  }
  if (multiline) return fmt::format("\"\"\"\n{}\"\"\"", basic_escaped(s, true));
  return fmt::format("\"{}\"", basic_escaped(s, false));
}

std::string toml_key(std::string_view key) {
  if (bare_key_ok(key)) return std::string(key);
  return fmt::format("\"{}\"", basic_escaped(key, false));
}

std::string toml_float(double d) { return plain_float_text(d); }

namespace {
class Writer {
public:
  void header(std::string_view name) { out_ += fmt::format("\n[{}]\n", name); }
  void array_header(std::string_view name) { out_ += fmt::format("\n[[{}]]\n", name); }
  void key(std::string_view k, bool v) { line(k, v ? "true" : "false"); }
  void key(std::string_view k, std::int64_t v) { line(k, fmt::format("{}", v)); }
  void key(std::string_view k, std::string_view v) { line(k, toml_string_literal(v)); }
  void key(std::string_view k, const std::string& v) { key(k, std::string_view(v)); }
  void key(std::string_view k, const char* v) = delete;
  void key_float(std::string_view k, double v) { line(k, toml_float(v)); }
  void key(std::string_view k, const std::vector<std::string>& list) {
    if (list.empty()) return line(k, "[]");
    if (list.size() == 1) return line(k, fmt::format("[{}]", toml_string_literal(list[0])));
    std::string v = "[\n";
    for (const auto& s : list) v += fmt::format("    {},\n", toml_string_literal(s));
    v += "]";
    line(k, v);
  }
  void raw_line(std::string_view text) {
    out_ += text;
    out_ += '\n';
  }
  std::string take() { return std::move(out_); }

private:
  void line(std::string_view k, std::string_view v) { out_ += fmt::format("{} = {}\n", toml_key(k), v); }
  std::string out_;
};

std::int64_t i(std::uint32_t v) { return static_cast<std::int64_t>(v); }
}  // namespace

std::expected<std::string, std::string> serialize_config_toml(const Config& c) {
  if (c.layout.revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(fmt::format("layout.revision {} is larger than the largest TOML integer",
                                       c.layout.revision));
  Writer w;
  w.key("schema_version", i(c.schema_version));

  w.header("device");
  w.key("name", c.device.name);
  w.key("input_source", c.device.input_source);
  w.key("headset_sink", c.device.headset_sink);
  w.key("stream_source", c.device.stream_source);
  w.key("onboarding_done", c.device.onboarding_done);

  w.header("general");
  w.key("autostart", c.general.autostart);
  w.key("language", c.general.language);
  w.key("theme", c.general.theme);
  w.key("log_level", c.general.log_level);
  w.key("paused", c.general.paused);
  w.key("logon_screen", c.general.logon_screen);
  w.key("keep_teams_online", c.general.keep_teams_online);

  w.header("network");
  w.key("port", static_cast<std::int64_t>(c.network.port));
  w.key("manual_hosts", c.network.manual_hosts);
  w.key("bind_address", c.network.bind_address);
  w.key("advertise_addresses", c.network.advertise_addresses);

  w.header("input");
  w.key("enabled", c.input.enabled);
  w.key("switch_delay_ms", i(c.input.switch_delay_ms));
  w.key("require_modifier", c.input.require_modifier);
  w.key("corner_margin_px", static_cast<std::int64_t>(c.input.corner_margin_px));
  w.key("double_bump", c.input.double_bump);
  w.key("raw_one_to_one", c.input.raw_one_to_one);
  w.key("hide_cursor_on_remote", c.input.hide_cursor_on_remote);

  w.header("hotkeys");
  for (const auto& [action, combo] : c.hotkeys) w.key(action, combo);

  w.header("clipboard");
  w.key("send", c.clipboard.send);
  w.key("receive", c.clipboard.receive);
  w.key("max_size_mb", i(c.clipboard.max_size_mb));
  w.key("eager_limit_kb", i(c.clipboard.eager_limit_kb));
  w.key("sync_images", c.clipboard.sync_images);
  w.key("sync_rich_text", c.clipboard.sync_rich_text);
  w.key("sync_files", c.clipboard.sync_files);
  w.key("files_on_arrival", c.clipboard.files_on_arrival);
  w.key("respect_sensitive", c.clipboard.respect_sensitive);

  w.header("files");
  w.key("target_dir", c.files.target_dir);
  w.key("parallel_streams", i(c.files.parallel_streams));

  const auto& lap = c.audio.laptop_to_pc;
  w.header("audio.laptop_to_pc");
  w.key("enabled", lap.enabled);
  w.key("output_device", lap.output_device);
  w.key_float("volume", static_cast<double>(lap.volume));
  w.key("mute", lap.mute);
  w.key("codec", lap.codec);
  w.key("opus_bitrate_kbps", i(lap.opus_bitrate_kbps));
  w.key("buffer_ms", i(lap.buffer_ms));
  w.key("mute_local_output", lap.mute_local_output);

  const auto& mic = c.audio.mic_to_laptop;
  w.header("audio.mic_to_laptop");
  w.key("enabled", mic.enabled);
  w.key("input_device", mic.input_device);
  w.key("only_when_used", mic.only_when_used);
  w.key("mute", mic.mute);
  w.key("set_as_default", mic.set_as_default);

  w.header("camera");
  w.key("enabled", c.camera.enabled);
  w.key("input_device", c.camera.input_device);
  w.key("mute", c.camera.mute);
  w.key("bitrate_kbps", i(c.camera.bitrate_kbps));

  const auto& f = c.focus;
  w.header("focus");
  w.key("mode", f.mode);
  w.key("split_side", f.split_side);
  w.key("split_percent", i(f.split_percent));
  w.key("target_monitor", static_cast<std::int64_t>(f.target_monitor));
  w.key("fps", i(f.fps));
  w.key("codec", f.codec);
  w.key("bitrate_auto", f.bitrate_auto);
  w.key("bitrate_kbps", i(f.bitrate_kbps));
  w.key("yuv444", f.yuv444);
  w.key("disable_internal_display", f.disable_internal_display);
  w.key("lid_auto", f.lid_auto);
  w.key("lid_do_nothing", f.lid_do_nothing);

  const auto& l = c.layout;
  w.header("layout");
  if (l.placement.empty()) w.raw_line("placement = []");
  w.key("revision", static_cast<std::int64_t>(l.revision));
  w.key("default_side", l.default_side);
  for (const auto& p : l.placement) {
    w.array_header("layout.placement");
    w.key("device_id", p.device_id);
    w.key("screen_id", i(p.screen_id));
    w.key("x", static_cast<std::int64_t>(p.x));
    w.key("y", static_cast<std::int64_t>(p.y));
  }

  w.header("update");
  w.key("check_automatically", c.update.check_automatically);
  w.key("offer_partner_update", c.update.offer_partner_update);
  w.key("allow_partner_install", c.update.allow_partner_install);
  return w.take();
}

}  // namespace cv::config
