#pragma once
// The raw calls the display facility makes of the machine, one virtual each, at the level of
// the system's own interfaces: CCD queries and sets on mirror records laid out exactly like
// DISPLAYCONFIG_PATH_INFO and DISPLAYCONFIG_MODE_INFO, the device-information requests, the
// display device nodes, GDI modes, the render adapters, the registry value, elevation, the
// driver's pipe and driver store, and the screen list. The facility is written once over
// them; Windows answers them for real, the simulated machine of the native build as Windows
// would.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/display_control.hpp"
#include "platform/screen_source.hpp"

namespace cv::display {

namespace ccd {

struct Luid {
  std::uint32_t low = 0;
  std::int32_t high = 0;
};
struct Rational {
  std::uint32_t num = 0;
  std::uint32_t den = 0;
};
struct PathSourceInfo {
  Luid adapter;
  std::uint32_t id = 0;
  std::uint32_t mode_info_idx = 0;  // or sourceModeInfoIdx << 16 | cloneGroupId
  std::uint32_t status_flags = 0;
};
struct PathTargetInfo {
  Luid adapter;
  std::uint32_t id = 0;
  std::uint32_t mode_info_idx = 0;  // or targetModeInfoIdx << 16 | desktopModeInfoIdx
  std::int32_t output_technology = 0;
  std::int32_t rotation = 0;
  std::int32_t scaling = 0;
  Rational refresh;
  std::int32_t scanline_ordering = 0;
  std::int32_t target_available = 0;
  std::uint32_t status_flags = 0;
};
struct PathInfo {
  PathSourceInfo source;
  PathTargetInfo target;
  std::uint32_t flags = 0;
};
struct Size2 {
  std::uint32_t cx = 0;
  std::uint32_t cy = 0;
};
struct PointL {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct RectL {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};
struct VideoSignalInfo {
  std::uint64_t pixel_rate = 0;
  Rational h_sync;
  Rational v_sync;
  Size2 active;
  Size2 total;
  std::uint32_t signal_flags = 0;
  std::int32_t scanline_ordering = 0;
};
struct SourceModeInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t pixel_format = 0;
  PointL position;
};
struct DesktopImageInfo {
  PointL path_source_size;
  RectL region;
  RectL clip;
};
struct ModeInfo {
  std::int32_t info_type = 0;
  std::uint32_t id = 0;
  Luid adapter;
  union Body {
    VideoSignalInfo target;
    SourceModeInfo source;
    DesktopImageInfo desktop;
  } body{};
};
static_assert(sizeof(PathSourceInfo) == 20);
static_assert(sizeof(PathTargetInfo) == 48);
static_assert(sizeof(PathInfo) == 72);
static_assert(sizeof(ModeInfo) == 64);
static_assert(offsetof(ModeInfo, body) == 16);

inline constexpr std::uint32_t kModeIdxInvalid = 0xFFFFFFFF;
inline constexpr std::uint32_t kPathActive = 0x1;

inline constexpr std::uint32_t kQdcAllPaths = 0x1;
inline constexpr std::uint32_t kQdcOnlyActivePaths = 0x2;
inline constexpr std::uint32_t kQdcVirtualModeAware = 0x10;

inline constexpr std::uint32_t kSdcTopologyInternal = 0x1;
inline constexpr std::uint32_t kSdcTopologyClone = 0x2;
inline constexpr std::uint32_t kSdcTopologyExtend = 0x4;
inline constexpr std::uint32_t kSdcTopologyExternal = 0x8;
inline constexpr std::uint32_t kSdcUseDatabaseCurrent = 0xF;
inline constexpr std::uint32_t kSdcUseSuppliedDisplayConfig = 0x20;
inline constexpr std::uint32_t kSdcValidate = 0x40;
inline constexpr std::uint32_t kSdcApply = 0x80;
inline constexpr std::uint32_t kSdcNoOptimization = 0x100;
inline constexpr std::uint32_t kSdcSaveToDatabase = 0x200;
inline constexpr std::uint32_t kSdcAllowChanges = 0x400;
inline constexpr std::uint32_t kSdcVirtualModeAware = 0x8000;

inline constexpr std::int32_t kErrorInvalidParameter = 87;
inline constexpr std::int32_t kErrorInsufficientBuffer = 122;
inline constexpr std::int32_t kErrorGenFailure = 31;

inline constexpr std::uint32_t kDnStarted = 0x8;
inline constexpr std::uint32_t kProblemDisabled = 22;
inline constexpr std::uint32_t kProblemFailedInstall = 28;

}  // namespace ccd

struct CurrentDisplayMode {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hz = 0;
};

struct RenderAdapter {
  std::string name;
  std::uint64_t dedicated_video_memory = 0;
  std::uint32_t vendor_id = 0;
  bool is_software = false;
};

class DisplayCalls {
public:
  virtual ~DisplayCalls() = default;

  // CCD: return codes as the system gives them (0 success).
  virtual std::int32_t get_buffer_sizes(std::uint32_t flags, std::uint32_t& paths, std::uint32_t& modes) = 0;
  virtual std::int32_t query_config(std::uint32_t flags, std::uint32_t& npaths, ccd::PathInfo* paths,
                                    std::uint32_t& nmodes, ccd::ModeInfo* modes) = 0;
  // Null arrays with zero counts for the topology requests.
  virtual std::int32_t set_config(std::uint32_t npaths, const ccd::PathInfo* paths, std::uint32_t nmodes,
                                  const ccd::ModeInfo* modes, std::uint32_t flags) = 0;
  // Device-information requests; none when the request fails.
  virtual std::optional<std::string> adapter_device_path(ccd::Luid adapter) = 0;
  struct TargetName {
    std::string device_path;
    std::string friendly_name;
    std::uint16_t edid_manufacture_id = 0;
    std::uint16_t edid_product_code = 0;
    std::uint32_t connector_instance = 0;
  };
  virtual std::optional<TargetName> target_name(ccd::Luid adapter, std::uint32_t target) = 0;
  virtual std::optional<std::string> source_gdi_name(ccd::Luid adapter, std::uint32_t source) = 0;
  // The scale requests: steps relative to the recommended one.
  virtual std::int32_t get_dpi_steps(ccd::Luid adapter, std::uint32_t source, std::int32_t& min, std::int32_t& cur,
                                     std::int32_t& max) = 0;
  virtual std::int32_t set_dpi_step(ccd::Luid adapter, std::uint32_t source, std::int32_t step) = 0;

  // Device nodes of the display adapter class, present or not.
  struct DeviceNode {
    std::vector<std::string> hardware_ids;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> status_problem;  // none: not present
    std::string instance_id;
    bool has_driver = false;
  };
  virtual std::expected<std::vector<DeviceNode>, platform::PlatformError> display_devices() = 0;
  // The property change (enable or disable) of the driver's device node, as the class installer
  // makes it; blocking.
  virtual std::expected<void, platform::PlatformError> change_vdd_state(bool enable) = 0;

  // GDI modes of a source by its GDI device name.
  virtual std::optional<CurrentDisplayMode> current_mode(const std::string& gdi) = 0;
  virtual std::vector<platform::Mode> gdi_modes(const std::string& gdi) = 0;
  virtual std::int32_t change_mode(const std::string& gdi, platform::Mode mode, bool test_only) = 0;

  virtual std::expected<std::vector<RenderAdapter>, platform::PlatformError> render_adapters() = 0;
  // HKLM\SOFTWARE\Drevantis\VirtualDisplayDriver VDDPATH as a REG_SZ; none otherwise.
  virtual std::optional<std::string> vdd_path_value() = 0;
  virtual bool is_elevated() = 0;
  // Names in the driver store folder; none when it cannot be listed.
  virtual std::optional<std::vector<std::string>> driver_store_entries() = 0;
  // One open-write-close of the driver's pipe.
  struct PipeAttempt {
    enum class Kind { Sent, Busy, OpenFailed, WriteFailed } kind = Kind::OpenFailed;
    std::string error;
  };
  virtual PipeAttempt pipe_send(std::span<const std::uint8_t> bytes) = 0;
  // Whether the settings folder may be written through (exists, no reparse point, owned by
  // the administrators or the system).
  virtual std::expected<void, std::string> check_settings_folder(const std::filesystem::path& folder) = 0;
  // The screen list as the screen source numbers it.
  virtual std::vector<platform::ScreenInfo> screens() = 0;

  // Time for the waits; tests and the simulated machine may replace it.
  virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
  virtual void sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
};

}  // namespace cv::display
