// Fuzz entry for the reader of config.toml: the user's own file, edited by hand.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config_file.hpp"
#include "config/toml_form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = cv::config::parse_config_text(text, "config.toml");
  if (!cfg) {
    if (cfg.error().display().empty()) std::abort();
    return 0;
  }
  // What was read is within every bound: a file over them is cut as it is read.
  if (cv::config::first_bound_breach(*cfg)) std::abort();
  // A record that was read is saved in a form that reads as the same record.
  auto written = cv::config::serialize_config_toml(*cfg);
  if (!written) return 0;  // a layout revision no TOML integer holds
  auto again = cv::config::parse_config_text(*written, "config.toml");
  if (!again || !(*again == *cfg)) std::abort();
  return 0;
}
