#include "platform-windows/camera/registration.hpp"

#include "platform-windows/camera/media_foundation.hpp"
#include "platform-windows/camera/mf_virtual_camera.hpp"

#include <aclapi.h>
#include <mfapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include <system_error>

#include "platform-windows/win.hpp"

namespace cv::platform::win::camera {

namespace {

PlatformError call_failed(std::string_view call, HRESULT hr) {
  return PlatformError::other(fmt::format("{}: {} (0x{:08X})", call, system_message(hr), static_cast<std::uint32_t>(hr)));
}
PlatformError win32_failed(std::string_view call, LSTATUS status) {
  return call_failed(call, hresult_from_win32(static_cast<std::uint32_t>(status)));
}

// The accounts that may change what the camera service loads.
bool trusted_sid(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return false;
  const std::string s = from_wide(text);
  LocalFree(text);
  return s == kSystemSid || s == kAdministratorsSid ||
         s == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"  // TrustedInstaller
         || s == "S-1-3-0";  // CREATOR OWNER: stands for the creator of a child, matches no one here
}

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string s = from_wide(text);
  LocalFree(text);
  return s;
}

// Rights that let their holder replace the file or what the loader finds beside it.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                      WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::expected<HKEY, PlatformError> create_key(const wchar_t* path) {
  HKEY key = nullptr;
  const LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &key, nullptr);
  if (s != ERROR_SUCCESS) return std::unexpected(win32_failed("RegCreateKeyExW", s));
  return key;
}

std::expected<void, PlatformError> set_string(HKEY key, const wchar_t* name, const std::wstring& value) {
  const LSTATUS s = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (s != ERROR_SUCCESS) return std::unexpected(win32_failed("RegSetValueExW", s));
  return {};
}

class Camera {
public:
  explicit Camera(mfvc::IMFVirtualCamera* c) : c_(c) {}
  Camera(Camera&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;
  // Every use ends with Shutdown; with the system lifetime the camera stays registered.
  ~Camera() {
    if (c_) {
      c_->Shutdown();
      c_->Release();
    }
  }
  mfvc::IMFVirtualCamera* operator->() const { return c_; }

private:
  mfvc::IMFVirtualCamera* c_;
};

std::expected<Camera, PlatformError> create_virtual_camera(const CameraSystem& sys) {
  const auto create = sys.create_function();
  if (!create) return std::unexpected(PlatformError::unsupported(kNeedsWindows11));
  // Loaded at run time like the camera function: the agent must start on Windows editions
  // without Media Foundation too.
  const auto media = mf::calls();
  if (!media) return std::unexpected(media.error());
  if (const HRESULT hr = (*media)->startup(MF_VERSION, MFSTARTUP_FULL); FAILED(hr))
    return std::unexpected(call_failed("MFStartup", hr));
  mfvc::IMFVirtualCamera* cam = nullptr;
  const HRESULT hr = create(mfvc::SoftwareCameraSource, mfvc::LifetimeSystem, mfvc::AccessAllUsers, kFriendlyName,
                            kSourceId, nullptr, 0, &cam);
  if (FAILED(hr) || !cam) return std::unexpected(call_failed("MFCreateVirtualCamera", FAILED(hr) ? hr : E_POINTER));
  return Camera(cam);
}

}  // namespace

CameraSystem CameraSystem::real() { return {find_create_virtual_camera, dll_open_to_others}; }

mfvc::CreateVirtualCamera find_create_virtual_camera() {
  // Only from the system folder, so a DLL of that name beside the program is never loaded.
  HMODULE lib = LoadLibraryExW(L"mfsensorgroup.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) return nullptr;
  return reinterpret_cast<mfvc::CreateVirtualCamera>(reinterpret_cast<void*>(GetProcAddress(lib, "MFCreateVirtualCamera")));
}

std::optional<std::string> descriptor_open_to_others(PSECURITY_DESCRIPTOR sd, const std::string& what) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !owner) return what + " has no owner that can be read";
  if (!trusted_sid(owner)) return what + " belongs to " + sid_text(owner);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return what + " has no access list that can be read";
  if (!present || !dacl) return what + " can be changed by everyone";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return what + " has an access list that cannot be read";
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & kChangeRights) && !trusted_sid(sid)) return what + " can be changed by " + sid_text(sid);
  }
  return std::nullopt;
}

std::optional<std::string> dll_open_to_others(const std::filesystem::path& dll) {
  const std::filesystem::path targets[] = {dll, dll.parent_path()};
  for (const auto& t : targets) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD err = GetNamedSecurityInfoW(t.c_str(), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, nullptr, nullptr, &sd);
    const std::string what = from_wide(t.wstring());
    if (err != ERROR_SUCCESS) return "the permissions of " + what + " cannot be read";
    auto reason = descriptor_open_to_others(sd, what);
    LocalFree(sd);
    if (reason) return reason;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> camera_registration() {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kServerKey, nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::filesystem::path(std::wstring(buf, wcsnlen(buf, std::size(buf))));
}

std::expected<void, PlatformError> write_camera_registration(const std::filesystem::path& dll) {
  {
    auto key = create_key(kClassKey);
    if (!key) return std::unexpected(key.error());
    auto r = set_string(*key, nullptr, kFriendlyName);
    RegCloseKey(*key);
    if (!r) return r;
  }
  auto key = create_key(kServerKey);
  if (!key) return std::unexpected(key.error());
  auto r = set_string(*key, nullptr, dll.wstring());
  if (r) r = set_string(*key, L"ThreadingModel", L"Both");
  RegCloseKey(*key);
  return r;
}

std::expected<void, PlatformError> delete_camera_registration() {
  const LSTATUS s = RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClassKey);
  if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) return std::unexpected(win32_failed("RegDeleteTreeW", s));
  return {};
}

std::expected<void, PlatformError> register_virtual_camera(const std::filesystem::path& dll, const CameraSystem& sys) {
  if (!sys.create_function()) return std::unexpected(PlatformError::unsupported(kNeedsWindows11));
  if (!is_file(dll)) return std::unexpected(PlatformError::other(from_wide(dll.wstring()) + " not found"));
  // The camera service loads whatever the class names, with its own rights: a DLL that other
  // users can replace would run their code there.
  if (auto reason = sys.open_to_others(dll))
    return std::unexpected(PlatformError::other(fmt::format(
        "{} not registered: {}; install Corvane in a folder only administrators can change", from_wide(dll.wstring()),
        *reason)));
  if (camera_registration() != dll)
    if (auto r = write_camera_registration(dll); !r) return r;
  auto cam = create_virtual_camera(sys);
  if (!cam) return std::unexpected(cam.error());
  if (const HRESULT hr = (*cam)->Start(nullptr); FAILED(hr))
    return std::unexpected(call_failed("IMFVirtualCamera::Start", hr));
  return {};
}

std::expected<void, PlatformError> unregister_virtual_camera(const CameraSystem& sys) {
  if (sys.create_function()) {
    if (auto cam = create_virtual_camera(sys)) (*cam)->Remove();
  }
  return delete_camera_registration();
}

bool virtual_camera_supported(const CameraSystem& sys) {
  if (!sys.create_function()) return false;
  const auto reg = camera_registration();
  return reg && is_file(*reg);
}

std::optional<std::string> virtual_camera_setup_hint(const CameraSystem& sys) {
  if (!sys.create_function()) {
    // An N edition of Windows 11 has the camera function only with the Media Feature Pack.
    if (!mf::calls()) return std::string(mf::kMissing);
    return virtual_camera_hint(false, std::nullopt, false);
  }
  const auto reg = camera_registration();
  return virtual_camera_hint(true, reg ? std::optional(from_wide(reg->wstring())) : std::nullopt, reg && is_file(*reg));
}

std::expected<void, PlatformError> set_virtual_camera_enabled(bool on, const CameraSystem& sys) {
  auto cam = create_virtual_camera(sys);
  if (!cam) return std::unexpected(cam.error());
  const HRESULT hr = on ? (*cam)->Start(nullptr) : (*cam)->Stop();
  if (FAILED(hr)) return std::unexpected(call_failed(on ? "IMFVirtualCamera::Start" : "IMFVirtualCamera::Stop", hr));
  return {};
}

}  // namespace cv::platform::win::camera
