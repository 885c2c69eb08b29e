#pragma once
// The display facility's raw calls on Windows: CCD, SetupAPI and the configuration manager, GDI
// modes, DXGI adapters, the registry, the token, the driver's pipe and driver store. No Windows
// header reaches the includer.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "display/calls.hpp"
#include "display/owner_check.hpp"
#include "platform/display_control.hpp"

namespace cv::platform::win {

class WinDisplayCalls : public display::DisplayCalls {
public:
  // `folder_owner_ok` and `is_reparse_point` answer the settings-folder checks; wine has no
  // junctions and no owners worth the name, so tests give their own answers.
  struct FolderChecks {
    std::function<bool(const std::filesystem::path&)> is_reparse_point;
    std::function<bool(const std::filesystem::path&)> owned_by_admins_or_system;
  };
  explicit WinDisplayCalls(FolderChecks checks = {});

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

private:
  FolderChecks checks_;
};

// The strings of a REG_MULTI_SZ or hardware-id buffer: split at NULs, empty pieces skipped.
std::vector<std::string> parse_multi_sz(const std::uint16_t* units, std::size_t bytes);

display::ProcessFacts probe_process(std::uint32_t pid);
std::uint32_t current_process_id();

// The facility over the real calls, its fallback asking the secure-desktop helper for the real displays.
std::shared_ptr<DisplayControl> make_win_display_facility(
    std::function<std::expected<void, PlatformError>()> real_display_fallback);

}  // namespace cv::platform::win
