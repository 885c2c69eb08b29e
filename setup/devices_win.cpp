// Root devices and driver packages through SetupAPI and newdev.dll.
#include <windows.h>
#include <devpropdef.h>
#include <setupapi.h>

#include "setup/com_win.hpp"
#include "setup/devices.hpp"
#include "setup/inf.hpp"
#include "setup/system_win.hpp"
#include "setup/text.hpp"

namespace cv::setup {

namespace {

// The thread's last error as an HRESULT; SetupAPI's own codes (0xE000....) stay as they are.
std::uint32_t last_hresult() { return hresult_from_win32(GetLastError()); }

// The published INF name of a device's driver package.
const DEVPROPKEY kDriverInfPath{{0xa8b865dd, 0x2e3d, 0x4094, {0xad, 0x97, 0xe5, 0x93, 0xa7, 0x0c, 0x75, 0xd6}}, 5};

// newdev.dll's driver-store calls, taken from the system folder when first needed: older
// systems and some implementations lack one or the other.
using DiInstallDriverW_t = BOOL(WINAPI*)(HWND, LPCWSTR, DWORD, PBOOL);
using UpdateDriverW_t = BOOL(WINAPI*)(HWND, LPCWSTR, LPCWSTR, DWORD, PBOOL);
using DiUninstallDriverW_t = BOOL(WINAPI*)(HWND, LPCWSTR, DWORD, PBOOL);

template <class F>
F newdev_function(const char* name) {
  static HMODULE module = LoadLibraryExW(L"newdev.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

class DeviceList {
 public:
  explicit DeviceList(HDEVINFO h) : h_(h) {}
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  ~DeviceList() {
    if (h_ != INVALID_HANDLE_VALUE) (void)SetupDiDestroyDeviceInfoList(h_);
  }
  HDEVINFO get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HDEVINFO h_;
};

class WinDeviceView : public DeviceView {
 public:
  WinDeviceView(HDEVINFO set, SP_DEVINFO_DATA& data) : set_(set), data_(data) {}
  std::vector<std::string> hardware_ids() override {
    DWORD size = 0;
    (void)SetupDiGetDeviceRegistryPropertyW(set_, &data_, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size);
    if (size == 0) return {};
    std::string buf(size, '\0');
    if (!SetupDiGetDeviceRegistryPropertyW(set_, &data_, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(buf.data()),
                                           size, nullptr))
      return {};
    return multi_sz_strings(buf);
  }
  std::optional<std::string> driver_inf_name() override {
    std::string buf(520, '\0');
    DEVPROPTYPE type = 0;
    DWORD size = 0;
    if (!SetupDiGetDevicePropertyW(set_, &data_, &kDriverInfPath, &type, reinterpret_cast<BYTE*>(buf.data()), 520, &size,
                                   0))
      return std::nullopt;
    const auto names = multi_sz_strings(std::string_view(buf).substr(0, std::min<DWORD>(size, 520)));
    if (names.empty()) return std::nullopt;
    return names.front();
  }
  std::uint32_t remove() override {
    return SetupDiCallClassInstaller(DIF_REMOVE, set_, &data_) ? 0 : last_hresult();
  }

 private:
  HDEVINFO set_;
  SP_DEVINFO_DATA& data_;
};

class WinDeviceApi : public DeviceApi {
 public:
  explicit WinDeviceApi(WinSetupSystem& sys) : sys_(sys) {}

  std::string error_text(std::uint32_t hr) override { return hresult_text(static_cast<HRESULT>(hr)); }

  Result<std::string> canonical_path(const std::string& path) override {
    HANDLE h = CreateFileW(to_wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(Error(win_error_text(GetLastError())));
    std::wstring buf(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    const DWORD e = GetLastError();
    CloseHandle(h);
    if (n == 0 || n >= buf.size()) return std::unexpected(Error(win_error_text(e)));
    return from_wide(buf.data(), n);
  }

  Result<std::string> read_file(const std::string& path) override {
    auto r = sys_.read_file(path);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(Error(win_error_text(ERROR_FILE_NOT_FOUND)));
    return std::move(**r);
  }

  Status each_device(const std::function<Status(DeviceView&)>& visit) override {
    // Every class, and devices that are not present as well: a disabled root device exists.
    DeviceList list(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES));
    if (!list.valid()) return hr_error("SetupDiGetClassDevsW", static_cast<HRESULT>(last_hresult()));
    for (DWORD i = 0;; ++i) {
      SP_DEVINFO_DATA data{};
      data.cbSize = sizeof data;
      if (!SetupDiEnumDeviceInfo(list.get(), i, &data)) {
        const std::uint32_t hr = last_hresult();
        if (hr == kNoMoreItems) return {};
        return hr_error("SetupDiEnumDeviceInfo", static_cast<HRESULT>(hr));
      }
      WinDeviceView view(list.get(), data);
      if (auto r = visit(view); !r) return r;
    }
  }

  std::uint32_t install_driver_package(const std::string& inf, bool& need_reboot) override {
    auto f = newdev_function<DiInstallDriverW_t>("DiInstallDriverW");
    if (!f) return last_hresult();
    BOOL reboot = FALSE;
    if (!f(nullptr, to_wide(inf).c_str(), 0, &reboot)) return last_hresult();
    need_reboot = reboot != FALSE;
    return 0;
  }

  Status create_root_device(const RootDeviceRequest& r) override {
    GUID guid{};
    std::wstring class_name;
    if (r.class_guid) {
      const auto g = parse_guid_text(*r.class_guid);
      if (!g) return fail("unreadable ClassGuid " + quoted_form(*r.class_guid));
      guid.Data1 = g->data1;
      guid.Data2 = g->data2;
      guid.Data3 = g->data3;
      for (std::size_t i = 0; i < 8; ++i) guid.Data4[i] = g->data4[i];
      if (r.class_name) {
        class_name = to_wide(*r.class_name);
      } else {
        wchar_t buf[128] = {};
        if (!SetupDiClassNameFromGuidW(&guid, buf, 128, nullptr))
          return hr_error("SetupDiClassNameFromGuidW", static_cast<HRESULT>(last_hresult()));
        class_name = buf;
      }
    } else {
      class_name = to_wide(r.class_name.value_or(std::string()));
      DWORD required = 0;
      if (!SetupDiClassGuidsFromNameW(class_name.c_str(), &guid, 1, &required))
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
          return hr_error("SetupDiClassGuidsFromNameW", static_cast<HRESULT>(last_hresult()));
      if (required == 0) return fail("unknown device class " + quoted_form(r.class_name.value_or(std::string())));
    }
    DeviceList list(SetupDiCreateDeviceInfoList(&guid, nullptr));
    if (!list.valid()) return hr_error("SetupDiCreateDeviceInfoList", static_cast<HRESULT>(last_hresult()));
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiCreateDeviceInfoW(list.get(), class_name.c_str(), &guid, to_wide(r.description).c_str(), nullptr,
                                  DICD_GENERATE_ID, &data))
      return hr_error("SetupDiCreateDeviceInfoW", static_cast<HRESULT>(last_hresult()));
    // One string and the empty one that ends the list.
    std::wstring ids = to_wide(r.hwid);
    ids.push_back(L'\0');
    ids.push_back(L'\0');
    if (!SetupDiSetDeviceRegistryPropertyW(list.get(), &data, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids.data()),
                                           static_cast<DWORD>(ids.size() * sizeof(wchar_t))))
      return hr_error("SetupDiSetDeviceRegistryPropertyW(HARDWAREID)", static_cast<HRESULT>(last_hresult()));
    if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, list.get(), &data))
      return hr_error("SetupDiCallClassInstaller(DIF_REGISTERDEVICE)", static_cast<HRESULT>(last_hresult()));
    return {};
  }

  std::uint32_t update_driver(const std::string& hwid, const std::string& inf, bool& need_reboot) override {
    auto f = newdev_function<UpdateDriverW_t>("UpdateDriverForPlugAndPlayDevicesW");
    if (!f) return last_hresult();
    BOOL reboot = FALSE;
    if (!f(nullptr, to_wide(hwid).c_str(), to_wide(inf).c_str(), 0, &reboot)) return last_hresult();
    need_reboot = reboot != FALSE;
    return 0;
  }

  std::uint32_t uninstall_driver_package(const std::string& inf_path, bool& need_reboot) override {
    auto f = newdev_function<DiUninstallDriverW_t>("DiUninstallDriverW");
    if (!f) return last_hresult();
    BOOL reboot = FALSE;
    if (!f(nullptr, to_wide(inf_path).c_str(), 0, &reboot)) return last_hresult();
    need_reboot = reboot != FALSE;
    return 0;
  }

 private:
  WinSetupSystem& sys_;
};

class NoOutput : public Output {
 public:
  void stdout_line(const std::string&) override {}
  void log(Level, const std::string&, const std::string&) override {}
};

}  // namespace

Result<DriverOutcome> WinSetupSystem::install_root_device(const std::string& inf, const std::string& hwid,
                                                          const std::string& name, bool dry_run) {
  WinDeviceApi api(*this);
  NoOutput none;
  return cv::setup::install_root_device(api, out_ ? *out_ : none, inf, hwid, name, dry_run);
}

Result<DriverRemovalCount> WinSetupSystem::remove_driver(const std::string& hwid, bool dry_run) {
  WinDeviceApi api(*this);
  NoOutput none;
  const auto root = env("SystemRoot");
  return cv::setup::remove_driver(api, out_ ? *out_ : none, hwid, root && !root->empty() ? *root : "C:\\Windows",
                                  dry_run);
}

Result<bool> WinSetupSystem::device_with_hwid_exists(const std::string& hwid) {
  WinDeviceApi api(*this);
  return cv::setup::device_with_hwid_exists(api, hwid);
}

}  // namespace cv::setup
