#include "platform-windows/display/win_display_calls.hpp"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <cfgmgr32.h>
#include <dxgi.h>
#include <setupapi.h>
// clang-format on

#include <cstring>

#include "display/facility.hpp"
#include "platform-windows/screen_source.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win {

namespace ccd = display::ccd;

// The raw records are laid out exactly like the system's.
static_assert(sizeof(DISPLAYCONFIG_PATH_INFO) == 72 && sizeof(ccd::PathInfo) == 72);
static_assert(sizeof(DISPLAYCONFIG_MODE_INFO) == 64 && sizeof(ccd::ModeInfo) == 64);
static_assert(sizeof(DISPLAYCONFIG_PATH_SOURCE_INFO) == sizeof(ccd::PathSourceInfo));
static_assert(sizeof(DISPLAYCONFIG_PATH_TARGET_INFO) == sizeof(ccd::PathTargetInfo));
static_assert(offsetof(DISPLAYCONFIG_MODE_INFO, targetMode) == offsetof(ccd::ModeInfo, body));
static_assert(sizeof(SP_PROPCHANGE_PARAMS) == 20);
static_assert(sizeof(DEVMODEW) == 220);
static_assert(sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME) == 420);
static_assert(sizeof(DISPLAYCONFIG_ADAPTER_NAME) == 276);
static_assert(sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME) == 84);

namespace {

// {4D36E968-E325-11CE-BFC1-08002BE10318}
constexpr GUID kDisplayClass{0x4d36e968, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr std::int32_t kDpiGet = -3;
constexpr std::int32_t kDpiSet = -4;

LUID to_luid(ccd::Luid l) {
  LUID out;
  out.LowPart = l.low;
  out.HighPart = l.high;
  return out;
}

struct DpiGet {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  std::int32_t min, cur, max;
};
static_assert(sizeof(DpiGet) == 32);
struct DpiSet {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  std::int32_t step;
};
static_assert(sizeof(DpiSet) == 24);

std::int32_t hresult_of(DWORD e) { return hresult_from_win32(e); }

// Runs `f` on every member of the display class; stops when it returns true.
template <class F>
std::expected<void, PlatformError> each_display_device(F f) {
  HDEVINFO set = SetupDiGetClassDevsW(&kDisplayClass, nullptr, nullptr, 0);
  if (set == INVALID_HANDLE_VALUE || !set) {
    const DWORD e = GetLastError();
    return std::unexpected(PlatformError::os(hresult_of(e), "SetupDiGetClassDevsW: " + system_message(hresult_of(e))));
  }
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof(d);
    if (!SetupDiEnumDeviceInfo(set, i, &d)) break;
    if (f(set, d)) break;
  }
  SetupDiDestroyDeviceInfoList(set);
  return {};
}

std::vector<std::string> hardware_ids(HDEVINFO set, SP_DEVINFO_DATA& d) {
  alignas(4) std::uint8_t buf[2048] = {};
  DWORD size = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_HARDWAREID, nullptr, buf, sizeof(buf), &size)) return {};
  return parse_multi_sz(reinterpret_cast<const std::uint16_t*>(buf), std::min<DWORD>(size, sizeof(buf)));
}

}  // namespace

std::vector<std::string> parse_multi_sz(const std::uint16_t* units, std::size_t bytes) {
  std::vector<std::string> out;
  const std::size_t n = bytes / 2;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    if (i == n || units[i] == 0) {
      if (i > start) out.push_back(from_wide(std::wstring_view(reinterpret_cast<const wchar_t*>(units + start), i - start)));
      start = i + 1;
    }
  }
  return out;
}

WinDisplayCalls::WinDisplayCalls(FolderChecks checks) : checks_(std::move(checks)) {}

std::int32_t WinDisplayCalls::get_buffer_sizes(std::uint32_t flags, std::uint32_t& paths, std::uint32_t& modes) {
  UINT32 p = 0, m = 0;
  const LONG rc = GetDisplayConfigBufferSizes(flags, &p, &m);
  paths = p;
  modes = m;
  return rc;
}

std::int32_t WinDisplayCalls::query_config(std::uint32_t flags, std::uint32_t& npaths, ccd::PathInfo* paths,
                                           std::uint32_t& nmodes, ccd::ModeInfo* modes) {
  UINT32 p = npaths, m = nmodes;
  const LONG rc = QueryDisplayConfig(flags, &p, reinterpret_cast<DISPLAYCONFIG_PATH_INFO*>(paths), &m,
                                     reinterpret_cast<DISPLAYCONFIG_MODE_INFO*>(modes), nullptr);
  npaths = p;
  nmodes = m;
  return rc;
}

std::int32_t WinDisplayCalls::set_config(std::uint32_t npaths, const ccd::PathInfo* paths, std::uint32_t nmodes,
                                         const ccd::ModeInfo* modes, std::uint32_t flags) {
  return SetDisplayConfig(npaths, const_cast<DISPLAYCONFIG_PATH_INFO*>(reinterpret_cast<const DISPLAYCONFIG_PATH_INFO*>(paths)),
                          nmodes, const_cast<DISPLAYCONFIG_MODE_INFO*>(reinterpret_cast<const DISPLAYCONFIG_MODE_INFO*>(modes)),
                          flags);
}

std::optional<std::string> WinDisplayCalls::adapter_device_path(ccd::Luid adapter) {
  DISPLAYCONFIG_ADAPTER_NAME r{};
  r.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_ADAPTER_NAME;
  r.header.size = sizeof(r);
  r.header.adapterId = to_luid(adapter);
  r.header.id = 0;
  if (DisplayConfigGetDeviceInfo(&r.header) != 0) return std::nullopt;
  return from_wide_buffer(r.adapterDevicePath, 128);
}

std::optional<display::DisplayCalls::TargetName> WinDisplayCalls::target_name(ccd::Luid adapter, std::uint32_t target) {
  DISPLAYCONFIG_TARGET_DEVICE_NAME r{};
  r.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
  r.header.size = sizeof(r);
  r.header.adapterId = to_luid(adapter);
  r.header.id = target;
  if (DisplayConfigGetDeviceInfo(&r.header) != 0) return std::nullopt;
  return TargetName{from_wide_buffer(r.monitorDevicePath, 128), from_wide_buffer(r.monitorFriendlyDeviceName, 64),
                    r.edidManufactureId, r.edidProductCodeId, r.connectorInstance};
}

std::optional<std::string> WinDisplayCalls::source_gdi_name(ccd::Luid adapter, std::uint32_t source) {
  DISPLAYCONFIG_SOURCE_DEVICE_NAME r{};
  r.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
  r.header.size = sizeof(r);
  r.header.adapterId = to_luid(adapter);
  r.header.id = source;
  if (DisplayConfigGetDeviceInfo(&r.header) != 0) return std::nullopt;
  return from_wide_buffer(r.viewGdiDeviceName, 32);
}

std::int32_t WinDisplayCalls::get_dpi_steps(ccd::Luid adapter, std::uint32_t source, std::int32_t& min, std::int32_t& cur,
                                            std::int32_t& max) {
  DpiGet r{};
  r.header.type = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(kDpiGet);
  r.header.size = sizeof(r);
  r.header.adapterId = to_luid(adapter);
  r.header.id = source;
  const LONG rc = DisplayConfigGetDeviceInfo(&r.header);
  min = r.min;
  cur = r.cur;
  max = r.max;
  return rc;
}

std::int32_t WinDisplayCalls::set_dpi_step(ccd::Luid adapter, std::uint32_t source, std::int32_t step) {
  DpiSet r{};
  r.header.type = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(kDpiSet);
  r.header.size = sizeof(r);
  r.header.adapterId = to_luid(adapter);
  r.header.id = source;
  r.step = step;
  return DisplayConfigSetDeviceInfo(&r.header);
}

std::expected<std::vector<display::DisplayCalls::DeviceNode>, PlatformError> WinDisplayCalls::display_devices() {
  std::vector<DeviceNode> out;
  auto r = each_display_device([&](HDEVINFO set, SP_DEVINFO_DATA& d) {
    DeviceNode n;
    n.hardware_ids = hardware_ids(set, d);
    ULONG status = 0, problem = 0;
    if (CM_Get_DevNode_Status(&status, &problem, d.DevInst, 0) == CR_SUCCESS) n.status_problem = std::pair{status, problem};
    wchar_t id[512] = {};
    if (SetupDiGetDeviceInstanceIdW(set, &d, id, 512, nullptr)) n.instance_id = from_wide_buffer(id, 512);
    std::uint8_t drv[512];
    n.has_driver = SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_DRIVER, nullptr, drv, sizeof(drv), nullptr) != 0;
    out.push_back(std::move(n));
    return false;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<void, PlatformError> WinDisplayCalls::change_vdd_state(bool enable) {
  std::expected<void, PlatformError> result =
      std::unexpected(PlatformError::device_not_found("virtual display device node (Root\\KivVDD)"));
  auto r = each_display_device([&](HDEVINFO set, SP_DEVINFO_DATA& d) {
    if (!display::find_vdd_hardware_id(hardware_ids(set, d))) return false;
    ULONG status = 0, problem = 0;
    if (CM_Get_DevNode_Status(&status, &problem, d.DevInst, 0) != CR_SUCCESS) return false;
    SP_PROPCHANGE_PARAMS p{};
    p.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    p.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    p.StateChange = enable ? DICS_ENABLE : DICS_DISABLE;
    p.Scope = DICS_FLAG_GLOBAL;
    p.HwProfile = 0;
    if (!SetupDiSetClassInstallParamsW(set, &d, &p.ClassInstallHeader, sizeof(p))) {
      const auto e = hresult_of(GetLastError());
      result = std::unexpected(PlatformError::os(e, "SetupDiSetClassInstallParamsW: " + system_message(e)));
      return true;
    }
    const bool ok = SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &d) != 0;
    const auto e = ok ? 0 : hresult_of(GetLastError());
    SetupDiSetClassInstallParamsW(set, &d, nullptr, 0);
    if (ok) {
      result = {};
    } else {
      result = std::unexpected(PlatformError::os(e, "SetupDiCallClassInstaller(DIF_PROPERTYCHANGE): " + system_message(e)));
    }
    return true;
  });
  if (!r) return r;
  return result;
}

std::optional<display::CurrentDisplayMode> WinDisplayCalls::current_mode(const std::string& gdi) {
  DEVMODEW dm{};
  dm.dmSize = sizeof(dm);
  const auto name = to_wide_nul(gdi);
  if (!EnumDisplaySettingsW(name.data(), ENUM_CURRENT_SETTINGS, &dm) || dm.dmPelsWidth == 0) return std::nullopt;
  return display::CurrentDisplayMode{dm.dmPosition.x, dm.dmPosition.y, dm.dmPelsWidth, dm.dmPelsHeight,
                                     dm.dmDisplayFrequency};
}

std::vector<Mode> WinDisplayCalls::gdi_modes(const std::string& gdi) {
  std::vector<Mode> out;
  const auto name = to_wide_nul(gdi);
  for (DWORD i = 0;; ++i) {
    DEVMODEW dm{};
    dm.dmSize = sizeof(dm);
    if (!EnumDisplaySettingsW(name.data(), i, &dm)) break;
    out.push_back({dm.dmPelsWidth, dm.dmPelsHeight, dm.dmDisplayFrequency});
  }
  return out;
}

std::int32_t WinDisplayCalls::change_mode(const std::string& gdi, Mode mode, bool test_only) {
  DEVMODEW dm{};
  dm.dmSize = sizeof(dm);
  dm.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  dm.dmPelsWidth = mode.width;
  dm.dmPelsHeight = mode.height;
  dm.dmDisplayFrequency = mode.hz;
  const auto name = to_wide_nul(gdi);
  return ChangeDisplaySettingsExW(name.data(), &dm, nullptr, test_only ? CDS_TEST : CDS_UPDATEREGISTRY, nullptr);
}

std::expected<std::vector<display::RenderAdapter>, PlatformError> WinDisplayCalls::render_adapters() {
  IDXGIFactory1* factory = nullptr;
  HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory));
  if (FAILED(hr) || !factory) return std::unexpected(PlatformError::os(hr, "CreateDXGIFactory1: " + system_message(hr)));
  std::vector<display::RenderAdapter> out;
  for (UINT i = 0;; ++i) {
    IDXGIAdapter1* a = nullptr;
    hr = factory->EnumAdapters1(i, &a);
    if (hr == DXGI_ERROR_NOT_FOUND) break;
    if (FAILED(hr)) {
      factory->Release();
      return std::unexpected(PlatformError::os(hr, "EnumAdapters1: " + system_message(hr)));
    }
    DXGI_ADAPTER_DESC1 d{};
    if (SUCCEEDED(a->GetDesc1(&d))) {
      out.push_back({from_wide_buffer(d.Description, 128), static_cast<std::uint64_t>(d.DedicatedVideoMemory), d.VendorId,
                     (d.Flags & 2) != 0});
    }
    a->Release();
  }
  factory->Release();
  return out;
}

std::optional<std::string> WinDisplayCalls::vdd_path_value() {
  wchar_t buf[520] = {};
  DWORD size = sizeof(buf);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Drevantis\\VirtualDisplayDriver", L"VDDPATH", RRF_RT_REG_SZ | RRF_NOEXPAND, nullptr,
                   buf, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return from_wide_buffer(buf, std::min<std::size_t>(size / 2, 520));
}

bool WinDisplayCalls::is_elevated() { return win::is_elevated(); }

std::optional<std::vector<std::string>> WinDisplayCalls::driver_store_entries() {
  wchar_t root[MAX_PATH] = {};
  const DWORD n = GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
  std::filesystem::path folder = (n > 0 && n < MAX_PATH) ? std::filesystem::path(root) : std::filesystem::path(L"C:\\Windows");
  folder /= L"System32\\DriverStore\\FileRepository";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(from_wide(it->path().filename().wstring()));
  }
  return out;
}

display::DisplayCalls::PipeAttempt WinDisplayCalls::pipe_send(std::span<const std::uint8_t> bytes) {
  HANDLE h = CreateFileW(L"\\\\.\\pipe\\KIVVirtualDisplayPipe", GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    return {e == ERROR_PIPE_BUSY ? PipeAttempt::Kind::Busy : PipeAttempt::Kind::OpenFailed, system_message(hresult_of(e))};
  }
  std::size_t done = 0;
  PipeAttempt result{PipeAttempt::Kind::Sent, {}};
  while (done < bytes.size()) {
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote, nullptr)) {
      result = {PipeAttempt::Kind::WriteFailed, system_message(hresult_of(GetLastError()))};
      break;
    }
    if (wrote == 0) {
      result = {PipeAttempt::Kind::WriteFailed, "failed to write whole buffer"};
      break;
    }
    done += wrote;
  }
  CloseHandle(h);
  return result;
}

namespace {

bool reparse_point(const std::filesystem::path& folder) {
  const DWORD a = GetFileAttributesW(folder.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Owned by BUILTIN\Administrators or SYSTEM.
bool trusted_owner(const std::filesystem::path& folder) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  const bool ok = owner && (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid));
  LocalFree(sd);
  return ok;
}

}  // namespace

std::expected<void, std::string> WinDisplayCalls::check_settings_folder(const std::filesystem::path& folder) {
  const auto is_reparse = checks_.is_reparse_point ? checks_.is_reparse_point : reparse_point;
  const auto owner_ok = checks_.owned_by_admins_or_system ? checks_.owned_by_admins_or_system : trusted_owner;
  if (is_reparse(folder)) return std::unexpected(std::string("the folder is a reparse point"));
  if (!owner_ok(folder)) return std::unexpected(std::string("the folder is not owned by the administrators or the system"));
  return {};
}

std::vector<ScreenInfo> WinDisplayCalls::screens() { return load_screen_ids(); }

display::ProcessFacts probe_process(std::uint32_t pid) {
  display::ProcessFacts f;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) {
    f.open = GetLastError() == ERROR_ACCESS_DENIED ? display::ProcessFacts::Open::AccessDenied
                                                   : display::ProcessFacts::Open::Failed;
    return f;
  }
  f.open = display::ProcessFacts::Open::Opened;
  DWORD code = 0;
  f.still_active = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(h, &created, &exited, &kernel, &user)) {
    const std::uint64_t t = (std::uint64_t(created.dwHighDateTime) << 32 | created.dwLowDateTime) / 10000;
    f.created_ms = t > 11644473600000ull ? t - 11644473600000ull : 0;
  }
  CloseHandle(h);
  return f;
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

std::shared_ptr<DisplayControl> make_win_display_facility(
    std::function<std::expected<void, PlatformError>()> real_display_fallback) {
  auto calls = std::make_shared<WinDisplayCalls>();
  auto settings = display::vdd_settings_dir(*calls);
  settings.real_display_fallback = std::move(real_display_fallback);
  return std::make_shared<display::DisplayFacility>(std::move(calls), std::move(settings));
}

}  // namespace cv::platform::win
