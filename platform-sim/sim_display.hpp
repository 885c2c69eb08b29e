#pragma once
// A simulated laptop display system that answers the display facility's raw calls as Windows
// would: an LVDS panel 1920x1080, optionally an external monitor, one GPU with four sources,
// the outside driver's device node (absent, or problem 0, 22 or 28), its driver-store entry
// and a VDDPATH folder in the data root. Enabling the node reads the vdd_settings.xml the
// agent wrote and adds an indirect "KIV" monitor with those modes. Supplied configurations are
// checked as Windows checks them. The state lives in sim-display.json in the data root, so a
// restarted agent finds what a killed one left; every change is logged to sim-display.log.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display/calls.hpp"
#include "display/lid_override.hpp"

namespace cv::platform::sim {

struct SimDisplayOptions {
  bool external_monitor = false;
  // The driver's device node: -1 absent, else its problem code (0 running, 22 disabled, 28 no driver).
  int device_problem = 22;
  bool driver_store_entry = true;
};

class SimDisplaySystem final : public display::DisplayCalls, public display::PowerSchemes {
public:
  // Loads the state of `data_root` or starts one from `options`.
  SimDisplaySystem(std::filesystem::path data_root, SimDisplayOptions options = {});
  ~SimDisplaySystem() override;

  std::int32_t get_buffer_sizes(std::uint32_t flags, std::uint32_t& paths, std::uint32_t& modes) override;
  std::int32_t query_config(std::uint32_t flags, std::uint32_t& npaths, display::ccd::PathInfo* paths,
                            std::uint32_t& nmodes, display::ccd::ModeInfo* modes) override;
  std::int32_t set_config(std::uint32_t npaths, const display::ccd::PathInfo* paths, std::uint32_t nmodes,
                          const display::ccd::ModeInfo* modes, std::uint32_t flags) override;
  std::optional<std::string> adapter_device_path(display::ccd::Luid adapter) override;
  std::optional<TargetName> target_name(display::ccd::Luid adapter, std::uint32_t target) override;
  std::optional<std::string> source_gdi_name(display::ccd::Luid adapter, std::uint32_t source) override;
  std::int32_t get_dpi_steps(display::ccd::Luid adapter, std::uint32_t source, std::int32_t& min, std::int32_t& cur,
                             std::int32_t& max) override;
  std::int32_t set_dpi_step(display::ccd::Luid adapter, std::uint32_t source, std::int32_t step) override;
  std::expected<std::vector<DeviceNode>, PlatformError> display_devices() override;
  std::expected<void, PlatformError> change_vdd_state(bool enable) override;
  std::optional<display::CurrentDisplayMode> current_mode(const std::string& gdi) override;
  std::vector<Mode> gdi_modes(const std::string& gdi) override;
  std::int32_t change_mode(const std::string& gdi, Mode mode, bool test_only) override;
  std::expected<std::vector<display::RenderAdapter>, PlatformError> render_adapters() override;
  std::optional<std::string> vdd_path_value() override;
  bool is_elevated() override;
  std::optional<std::vector<std::string>> driver_store_entries() override;
  PipeAttempt pipe_send(std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::string> check_settings_folder(const std::filesystem::path& folder) override;
  std::vector<ScreenInfo> screens() override;

  std::expected<display::Guid, PlatformError> active_scheme() override;
  std::expected<void, PlatformError> set_active_scheme(const display::Guid& scheme) override;
  std::expected<std::uint32_t, PlatformError> read_lid(const display::Guid& scheme, bool ac) override;
  std::expected<void, PlatformError> write_lid(const display::Guid& scheme, bool ac, std::uint32_t value) override;

  // The machine's side, for tests, the probe and the sim script.
  void on_screens(std::function<void(std::vector<ScreenInfo>)> f);
  // Faults and machine changes: "query-122 N", "vm-aware-87 on|off", "refuse-set N" (supplied
  // applies), "hang enable|disable|query MS" (the next such call), "no-appear on|off",
  // "sticky-device on|off", "scheme-unreadable on|off", "not-elevated on|off", "external on|off",
  // "device absent|0|22|28". False when unknown.
  bool inject_fault(const std::string& line);
  // The active layout as "name@x,y WxH@hz" entries, primary first.
  std::string layout() const;
  bool hang_on_save() const;

  struct State;

private:
  void changed(std::string_view what);
  void save_locked();
  std::vector<ScreenInfo> screens_locked() const;

  std::filesystem::path root_;
  mutable std::mutex mu_;
  std::unique_ptr<State> st_;
  std::function<void(std::vector<ScreenInfo>)> on_screens_;
};

// The facility over a simulated display system, as the agent of the native build gets it.
std::shared_ptr<DisplayControl> make_sim_display_facility(std::shared_ptr<SimDisplaySystem> system);

}  // namespace cv::platform::sim
