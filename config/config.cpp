#include "config/config.hpp"

#include <cmath>

namespace cv::config {

Config default_config() { return Config{}; }
GeneralConfig default_general_config() { return GeneralConfig{}; }
FocusConfig default_focus_config() { return FocusConfig{}; }

std::string device_name(const EnvLookup& env) {
  // An empty variable names nothing; the device would otherwise appear nameless.
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    if (auto v = env(var); v && !v->empty()) return *v;
  }
  return "Corvane";
}

namespace {
bool blank(std::string_view s) {
  for (char ch : s) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\v' && ch != '\f') return false;
  }
  return true;
}

template <class T>
void clamp_to(T& v, T lo, T hi) {
  if (v < lo) v = lo;
  if (v > hi) v = hi;
}
}  // namespace

void correct_config(Config& c, CorrectionPoint point, std::string_view machine_name) {
  c.schema_version = kSchemaVersion;
  if (c.network.port < 1024) c.network.port = 47820;
  clamp_to<std::uint32_t>(c.files.parallel_streams, 1, 8);
  clamp_to<std::uint32_t>(c.clipboard.max_size_mb, 1, 16384);
  const bool unnamed = point == CorrectionPoint::Start ? c.device.name.empty() : blank(c.device.name);
  if (unnamed) c.device.name = std::string(machine_name);

  if (c.input.switch_delay_ms > 500) c.input.switch_delay_ms = 500;
  clamp_to<std::int32_t>(c.input.corner_margin_px, 0, 200);
  auto& lap = c.audio.laptop_to_pc;
  if (!std::isfinite(lap.volume)) lap.volume = LaptopAudio{}.volume;
  clamp_to(lap.volume, 0.0f, 1.5f);
  clamp_to<std::uint32_t>(lap.opus_bitrate_kbps, 32, 510);
  clamp_to<std::uint32_t>(c.focus.split_percent, 20, 80);
  clamp_to<std::uint32_t>(c.focus.bitrate_kbps, 5000, 400000);
}

Config corrected(Config c, CorrectionPoint point, std::string_view machine_name) {
  correct_config(c, point, machine_name);
  return c;
}

void apply_logon_screen_overrides(Config& c) {
  c.device.input_source = false;
  c.device.headset_sink = false;
  c.device.stream_source = false;
  c.general.paused = false;
  c.clipboard.send = false;
  c.clipboard.receive = false;
  c.update = UpdateConfig{false, false, false};
  c.audio.laptop_to_pc.enabled = false;
  c.audio.mic_to_laptop.enabled = false;
  c.focus.lid_auto = false;
}

}  // namespace cv::config
