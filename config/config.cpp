#include "config/config.hpp"

#include "base/utf8.hpp"
#include "config/field_table.hpp"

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


bool device_name_fits(std::string_view name) { return utf8_head_chars(name, kMaxDeviceNameChars).size() == name.size(); }

std::string bounded_device_name(std::string_view name) {
  return std::string(name.substr(0, utf8_head_chars(name, kMaxDeviceNameChars).size()));
}

void correct_config(Config& c, CorrectionPoint point, std::string_view machine_name) {
  correct_record(record_table<Config>(), &c, CorrectionContext{point, machine_name});
}

Config corrected(Config c, CorrectionPoint point, std::string_view machine_name) {
  correct_config(c, point, machine_name);
  return c;
}

void apply_logon_screen_overrides(Config& c) { logon_off_record(record_table<Config>(), &c); }

}  // namespace cv::config
