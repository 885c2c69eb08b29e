#include "service/server/svc_cable_mic.hpp"

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/json_input.hpp"

namespace cv::service {

bool parse_cable_mic_managed(std::string_view text) {
  // The parser allows white space on both ends; the file's form allows no other trailing text,
  // which the whole-input parse refuses.
  if (json_nul_error(text)) return false;
  auto v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  const auto it = v.find("managed");
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

std::string cable_mic_file_text(bool managed) { return managed ? R"({"managed":true})" : R"({"managed":false})"; }

CableMicState::CableMicState(std::filesystem::path path, CableMicVisibility set_visible, StateFileWriter write)
    : path_(std::move(path)), set_visible_(std::move(set_visible)), write_(std::move(write)) {
  if (auto text = read_file(path_)) managed_ = parse_cable_mic_managed(*text);
}

bool CableMicState::managed() const {
  std::lock_guard lk(mu_);
  return managed_;
}

std::expected<void, std::string> CableMicState::set_cable_mic(bool enabled, bool managed) {
  {
    std::lock_guard lk(mu_);
    if (managed_ != managed) {
      managed_ = managed;
      (void)write_(path_, cable_mic_file_text(managed));  // a failure only loses the change at the next start
    }
  }
  if (auto r = set_visible_(enabled || !managed); !r) return std::unexpected(r.error().display());
  CV_LOG_INFO(kCableMicTarget, "cable microphone set on request of the agent", "enabled", enabled, "managed", managed);
  return {};
}

void CableMicState::disable_without_agent() {
  if (!managed()) return;
  if (auto r = set_visible_(false); !r) {
    CV_LOG_DEBUG(kCableMicTarget, fmt::format("cable microphone not disabled: {}", r.error().display()));
    return;
  }
  CV_LOG_INFO(kCableMicTarget, "no agent running: cable microphone disabled");
}

void CableMicState::reenable() {
  if (!managed()) return;
  if (auto r = set_visible_(true); !r) {
    CV_LOG_DEBUG(kCableMicTarget, fmt::format("cable microphone not re-enabled: {}", r.error().display()));
  }
}

}  // namespace cv::service
