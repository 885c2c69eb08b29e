#pragma once
// The power facility on Windows: the lid close action override over the power scheme store,
// the power watch thread with its pop-up window, and keep-awake. No Windows header reaches the
// includer.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "display/keep_awake.hpp"
#include "display/lid_override.hpp"
#include "display/power_filter.hpp"
#include "platform/power.hpp"

namespace cv::platform::win {

// The lid close action of the current user's power schemes (powrprof).
class WinPowerSchemes final : public display::PowerSchemes {
public:
  std::expected<display::Guid, PlatformError> active_scheme() override;
  std::expected<void, PlatformError> set_active_scheme(const display::Guid& scheme) override;
  std::expected<std::uint32_t, PlatformError> read_lid(const display::Guid& scheme, bool ac) override;
  std::expected<void, PlatformError> write_lid(const display::Guid& scheme, bool ac, std::uint32_t value) override;
};

// %LOCALAPPDATA%\velmora\Corvane\lid-backup.json (the temporary folder without the variable).
std::filesystem::path default_lid_backup_path();

// SetThreadExecutionState itself.
display::KeepAwake::SetExecutionState thread_execution_state();

class WinPowerControl final : public PowerControl {
public:
  explicit WinPowerControl(std::filesystem::path lid_backup = default_lid_backup_path(),
                           std::shared_ptr<display::PowerSchemes> schemes = std::make_shared<WinPowerSchemes>(),
                           display::KeepAwake::SetExecutionState execution_state = thread_execution_state());
  ~WinPowerControl() override;
  std::expected<void, PlatformError> start_power_watcher(Sink<PowerEvent> sink) override;
  std::expected<void, PlatformError> set_lid_action(bool do_nothing) override;
  void set_keep_awake(bool on) override;

private:
  struct Watcher {
    std::thread thread;
    void* window = nullptr;
  };
  std::filesystem::path backup_;
  std::shared_ptr<display::PowerSchemes> schemes_;
  std::mutex watchers_mu_;
  std::vector<Watcher> watchers_;
  display::KeepAwake keep_awake_;
};

// What a power broadcast means for the watch, for tests: feeds one WM_POWERBROADCAST's event
// type and setting data into the watch's filter.
std::optional<PowerEvent> power_broadcast_event(display::PowerEventFilter& filter, unsigned event_type,
                                                const void* setting);

}  // namespace cv::platform::win
