#include "platform-windows/camera/consent_logic.hpp"

#include "base/text.hpp"

namespace cv::platform::win::camera {

std::string packaged_app_label(std::string_view key_name) {
  return std::string(key_name.substr(0, key_name.find('_')));
}

std::optional<std::string> program_label(std::string_view key_name) {
  const auto hash = key_name.rfind('#');
  const std::string_view file = hash == std::string_view::npos ? key_name : key_name.substr(hash + 1);
  if (ascii_iequal(file, "corvane-agent.exe")) return std::nullopt;
  return std::string(file);
}

std::optional<std::string> camera_consumer(const std::vector<ConsentEntry>& packaged,
                                           const std::vector<ConsentEntry>& programs) {
  std::optional<std::string> best;
  std::uint64_t best_start = 0;
  auto consider = [&](const ConsentEntry& e, std::optional<std::string> label) {
    if (!label || !e.last_used_start || !e.last_used_stop) return;
    if (*e.last_used_start == 0 || *e.last_used_stop != 0) return;  // never used, or done with it
    if (best && *e.last_used_start <= best_start) return;
    best = std::move(label);
    best_start = *e.last_used_start;
  };
  for (const auto& e : packaged) {
    if (e.name == kNonPackagedKey) continue;
    consider(e, packaged_app_label(e.name));
  }
  for (const auto& e : programs) consider(e, program_label(e.name));
  return best;
}

}  // namespace cv::platform::win::camera
