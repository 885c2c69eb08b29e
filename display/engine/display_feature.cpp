#include "display/engine/display_feature.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/display_control.hpp"
#include "platform/power.hpp"

namespace cv::display {

namespace {
constexpr std::string_view kEngineLog = "corvane_core::engine";
}

OwnerCheck DisplayFeature::owner_check() const {
  return [probe = machine_.probe](std::uint32_t pid, std::uint64_t started) {
    return marker_owner_alive(pid, started, probe);
  };
}

void DisplayFeature::recover_at_start(const platform::Platform& platform, const config::Config& config,
                                      const std::filesystem::path& data_dir) {
  // A lid override that a run ending in focus mode left behind, whatever the setting says: with
  // lid_do_nothing the lid would otherwise do nothing until focus mode runs and ends again.
  (void)config;
  if (platform.power) (void)platform.power->set_lid_action(false);
  if (!platform.display) return;
  for (const auto& [file, kept] : keep_oversized_state_files(session_paths(data_dir / "topology.json")))
    kept_aside_.push_back(fmt::format("Die Datei {} war größer als jede, die Corvane schreibt, und wurde als {} "
                                      "beiseitegelegt; die Anzeige von vor dem Fokusmodus wird ohne sie wiederhergestellt.",
                                      file.filename().string(), kept.filename().string()));
  auto r = recover_display_state(data_dir / "topology.json", platform.display, limits_, owner_check(), machine_.own_pid);
  if (!r) {
    CV_LOG_WARN(kEngineLog, "display recovery failed: " + r.error().display());
  } else {
    CV_LOG_INFO(kEngineLog, "display recovery check", "outcome", r->debug());
  }
}

void DisplayFeature::start(engine::FeatureHost& host) {
  std::string text;
  for (const auto& k : kept_aside_) text += (text.empty() ? "" : " ") + k;
  if (!text.empty()) host.add_warning("display_state_aside", text);
  kept_aside_.clear();
}

}  // namespace cv::display
