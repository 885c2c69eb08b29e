#include "platform-sim/sim_facilities.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace cv::platform::sim {

std::vector<ScreenInfo> SimScreenSource::screens() const {
  std::lock_guard lk(mu_);
  return screens_;
}

std::expected<void, PlatformError> SimScreenSource::watch(Sink<ScreenChange> sink) {
  if (fail_watch_) return std::unexpected(PlatformError::other("display watch did not start"));
  watchers_.add(std::move(sink));
  return {};
}

void SimScreenSource::sim_set_screens(std::vector<ScreenInfo> screens) {
  {
    std::lock_guard lk(mu_);
    screens_ = std::move(screens);
  }
  watchers_.emit(ScreenChange{});
}

std::expected<void, PlatformError> SimPowerControl::start_power_watcher(Sink<PowerEvent> sink) {
  if (fail_watch_) return std::unexpected(PlatformError::other("power watch thread did not start"));
  watchers_.add(std::move(sink));
  return {};
}

std::expected<void, PlatformError> SimPowerControl::set_lid_action(bool do_nothing) {
  if (!schemes_) return std::unexpected(PlatformError::unsupported("lid close action"));
  return display::set_lid_action(*schemes_, lid_backup_, do_nothing);
}

std::expected<void, PlatformError> SimDisplayControl::disable_virtual_display() {
  if (log_) log_->add("display.disable_virtual_display");
  if (!installed_) return std::unexpected(PlatformError::device_not_found("Root\\KivVDD"));
  monitor_on_ = false;
  return {};
}

void SimInputCapture::stop() {
  if (log_) log_->add("input_capture.stop");
  running_ = false;
}

SimSystemInfo::SimSystemInfo(const Clock& clock, std::shared_ptr<CallLog> log)
    : clock_(clock), log_(std::move(log)), last_input_(clock.now()) {}

std::optional<std::chrono::milliseconds> SimSystemInfo::idle_ms() const {
  if (refuse_idle_) return std::nullopt;
  std::lock_guard lk(mu_);
  auto d = clock_.now() - last_input_;
  if (d.count() < 0) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

std::expected<void, PlatformError> SimSystemInfo::nudge_input() {
  if (log_) {
    log_->add("system_info.key_down 126");
    log_->add("system_info.key_up 126");
  }
  sim_user_input();
  return {};
}

void SimSystemInfo::sim_user_input() {
  std::lock_guard lk(mu_);
  last_input_ = clock_.now();
}

void SimSystemInfo::sim_set_teams_running(std::optional<bool> running) {
  std::lock_guard lk(mu_);
  teams_override_ = running;
}

bool is_teams_process_name(std::string_view name) {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "teams.exe" || lower == "ms-teams.exe" || lower == "teams" || lower == "ms-teams";
}

bool SimSystemInfo::teams_running() const {
  {
    std::lock_guard lk(mu_);
    if (teams_override_) return *teams_override_;
  }
  // The process list of this machine; a process that ends while we read it is skipped.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto& dir = entry.path();
    const auto fname = dir.filename().string();
    if (fname.empty() || !std::ranges::all_of(fname, [](unsigned char c) { return std::isdigit(c) != 0; })) continue;
    std::ifstream comm(dir / "comm");
    std::string name;
    if (comm && std::getline(comm, name) && is_teams_process_name(name)) return true;
  }
  return false;
}

}  // namespace cv::platform::sim
