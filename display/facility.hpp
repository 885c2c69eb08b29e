#pragma once
// The display facility, written once over the raw display calls: the virtual monitor on and
// off, the saved topology, the focus switch, the driver's modes and the monitor's scale. Every
// operation but the status holds the facility lock for its whole run.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display/calls.hpp"
#include "display/ccd.hpp"
#include "platform/display_control.hpp"

namespace cv::display {

struct DisplaySettings {
  std::filesystem::path vdd_dir;
  std::chrono::milliseconds appear_timeout{5000};
  std::chrono::milliseconds device_step_timeout{25000};
  std::chrono::milliseconds path_timeout{3000};
  std::chrono::milliseconds poll_interval{100};
  bool reload_over_pipe = true;
  // Asks the secure-desktop helper to put the real displays back on the desktop.
  std::function<std::expected<void, platform::PlatformError>()> real_display_fallback;
};

// The settings with the driver's folder from the registry value (the default folder without it).
DisplaySettings vdd_settings_dir(DisplayCalls& calls);

// The GPU that should render the virtual monitor; none leaves the driver's default.
std::optional<RenderAdapter> choose_render_adapter(const std::vector<RenderAdapter>& adapters,
                                                   const std::optional<std::string>& hint);
// The scale table entry for `percent` among `steps` steps (index into 100…500).
std::size_t scale_index(std::int32_t min, std::int32_t max, std::uint32_t percent);
std::uint32_t scale_percent_at(std::size_t index);

class DisplayFacility final : public platform::DisplayControl {
public:
  DisplayFacility(std::shared_ptr<DisplayCalls> calls, DisplaySettings settings);

  bool virtual_display_status() override;
  std::expected<std::uint32_t, platform::PlatformError> enable_virtual_display(
      platform::Mode mode, std::optional<std::string> render_hint) override;
  std::expected<void, platform::PlatformError> disable_virtual_display() override;
  std::expected<std::string, platform::PlatformError> save_topology() override;
  std::expected<void, platform::PlatformError> restore_topology(const std::string& saved) override;
  std::expected<void, platform::PlatformError> apply_focus_configuration(std::uint32_t screen,
                                                                        bool disable_internal) override;
  std::expected<void, platform::PlatformError> set_virtual_modes(const std::vector<platform::Mode>& modes) override;
  std::expected<std::uint32_t, platform::PlatformError> set_virtual_scale(std::uint32_t screen,
                                                                         std::uint32_t percent) override;

  const DisplaySettings& settings() const { return settings_; }

  // Lookups, used under the lock.
  std::expected<std::size_t, platform::PlatformError> path_for_screen(std::uint32_t screen, const SavedTopology& t);
  bool wait_for_display_target(std::chrono::milliseconds limit, const TargetKey& target);
  bool wait_for_device_state(std::chrono::milliseconds limit);
  std::optional<SavedTopology> wait_for_display_path(std::chrono::milliseconds limit, const TargetKey& target);
  std::expected<std::uint32_t, platform::PlatformError> wait_for_screen(const std::string& gdi,
                                                                        const std::string& monitor);
  std::expected<void, platform::PlatformError> run_display_step(std::chrono::milliseconds limit, bool enable);
  std::expected<void, platform::PlatformError> reload_vdd_driver();

private:
  std::expected<std::uint32_t, platform::PlatformError> bring_up(platform::Mode mode,
                                                                 const std::optional<std::string>& hint,
                                                                 const VddDevice& dev);
  std::expected<bool, platform::PlatformError> ensure_real_display();
  template <class Look>
  auto poll(std::chrono::milliseconds limit, Look look) -> decltype(look());

  std::shared_ptr<DisplayCalls> calls_;
  DisplaySettings settings_;
  std::mutex lock_;
};

}  // namespace cv::display
