#pragma once
// Root devices and driver packages: the decisions of an installation and a removal, over the
// few SetupAPI and driver-store calls they need. The Windows build gives the calls; the tests
// give a device tree in memory.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "setup/commands.hpp"
#include "setup/error.hpp"
#include "setup/system.hpp"

namespace cv::setup {

inline constexpr const char* kDriverTarget = "corvane_setup::driver::sys";
// "no more items": the end of an enumeration, or nothing better to install.
inline constexpr std::uint32_t kNoMoreItems = 0x80070103u;

// One device of an enumeration, valid only inside the visit.
class DeviceView {
 public:
  virtual ~DeviceView() = default;
  virtual std::vector<std::string> hardware_ids() = 0;
  // The published INF name of the device's driver package (oem12.inf); none without a driver.
  virtual std::optional<std::string> driver_inf_name() = 0;
  // Removes the device (DIF_REMOVE): 0 or the failure's HRESULT.
  virtual std::uint32_t remove() = 0;
};

struct RootDeviceRequest {
  std::optional<std::string> class_guid;  // checked GUID text
  std::optional<std::string> class_name;
  std::string hwid, description;
};

class DeviceApi {
 public:
  virtual ~DeviceApi() = default;
  // "<system message> (0x........)" for an HRESULT.
  virtual std::string error_text(std::uint32_t hresult) = 0;
  // The file's canonical full path; an error (the system's text) when it does not exist.
  virtual Result<std::string> canonical_path(const std::string& path) = 0;
  virtual Result<std::string> read_file(const std::string& path) = 0;
  // Every device of every class, present or not. Errors end the enumeration: the listing's own
  // ("SetupDiGetClassDevsW", "SetupDiEnumDeviceInfo") and the first one the visit returns.
  virtual Status each_device(const std::function<Status(DeviceView&)>& visit) = 0;
  // DiInstallDriverW: 0 or the HRESULT; need_reboot filled on success.
  virtual std::uint32_t install_driver_package(const std::string& inf, bool& need_reboot) = 0;
  // A new root device with one hardware id; the error names the failing call.
  virtual Status create_root_device(const RootDeviceRequest& request) = 0;
  // UpdateDriverForPlugAndPlayDevicesW: 0 or the HRESULT.
  virtual std::uint32_t update_driver(const std::string& hwid, const std::string& inf, bool& need_reboot) = 0;
  // DiUninstallDriverW: 0 or the HRESULT.
  virtual std::uint32_t uninstall_driver_package(const std::string& inf_path, bool& need_reboot) = 0;
};

Result<bool> device_with_hwid_exists(DeviceApi& api, const std::string& hwid);
Result<DriverOutcome> install_root_device(DeviceApi& api, Output& out, const std::string& inf, const std::string& hwid,
                                          const std::string& name, bool dry_run);
// windows_dir: %SystemRoot%, where the driver store's published INF files live under "INF".
Result<DriverRemovalCount> remove_driver(DeviceApi& api, Output& out, const std::string& hwid,
                                         const std::string& windows_dir, bool dry_run);

}  // namespace cv::setup
