#pragma once
// The virtual camera "Corvane Kamera": the COM class of corvane_vcam.dll in HKLM, and the
// software camera Windows 11's camera stack is told about. Registration needs administrator
// rights; the camera service (Local Service) then loads the registered DLL, so only a DLL that
// users other than administrators cannot change is registered.
#include <windows.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/virtual_camera.hpp"

namespace cv::platform::win::mfvc {

enum Type : int { SoftwareCameraSource = 0 };
enum Lifetime : int { LifetimeSession = 0, LifetimeSystem = 1 };
enum Access : int { AccessCurrentUser = 0, AccessAllUsers = 1 };
struct IMFVirtualCamera;  // mf_virtual_camera.hpp
using CreateVirtualCamera = HRESULT(WINAPI*)(Type type, Lifetime lifetime, Access access, LPCWSTR friendly_name,
                                             LPCWSTR source_id, const GUID* categories, ULONG category_count,
                                             IMFVirtualCamera** camera);

}  // namespace cv::platform::win::mfvc

namespace cv::platform::win::camera {

inline constexpr wchar_t kSourceId[] = L"{5B3F8C21-7A4E-4D19-B6C2-9E1F04A7D385}";
inline constexpr wchar_t kFriendlyName[] = L"Corvane Kamera";
inline constexpr wchar_t kClassKey[] = L"SOFTWARE\\Classes\\CLSID\\{5B3F8C21-7A4E-4D19-B6C2-9E1F04A7D385}";
inline constexpr wchar_t kServerKey[] =
    L"SOFTWARE\\Classes\\CLSID\\{5B3F8C21-7A4E-4D19-B6C2-9E1F04A7D385}\\InprocServer32";
inline constexpr auto& kNeedsWindows11 = platform::kVirtualCamerasNeedWindows11;

// What the registration asks of the system; tests put stand-ins in.
struct CameraSystem {
  // MFCreateVirtualCamera, or null where Windows offers no virtual cameras.
  std::function<mfvc::CreateVirtualCamera()> create_function;
  // Why users other than administrators could change the DLL or its folder; none when they
  // cannot.
  std::function<std::optional<std::string>(const std::filesystem::path&)> open_to_others;

  static CameraSystem real();
};

// mfsensorgroup.dll's MFCreateVirtualCamera, loaded anew (and kept) on every call.
mfvc::CreateVirtualCamera find_create_virtual_camera();
// Reads the owner and access list of the DLL and of its folder.
std::optional<std::string> dll_open_to_others(const std::filesystem::path& dll);
// The same rule on one security descriptor: its owner and every access entry that applies to
// the object itself and allows a change must be the system, the administrators or the
// installer service. `what` names the object in the answer.
std::optional<std::string> descriptor_open_to_others(PSECURITY_DESCRIPTOR sd, const std::string& what);

// The registered DLL path, none when there is none or it does not fit 1023 UTF-16 units.
std::optional<std::filesystem::path> camera_registration();
std::expected<void, PlatformError> write_camera_registration(const std::filesystem::path& dll);
std::expected<void, PlatformError> delete_camera_registration();

std::expected<void, PlatformError> register_virtual_camera(const std::filesystem::path& dll,
                                                           const CameraSystem& sys = CameraSystem::real());
std::expected<void, PlatformError> unregister_virtual_camera(const CameraSystem& sys = CameraSystem::real());

// The switch and state of the registered camera, for the laptop's virtual camera facility.
bool virtual_camera_supported(const CameraSystem& sys = CameraSystem::real());
std::optional<std::string> virtual_camera_setup_hint(const CameraSystem& sys = CameraSystem::real());
std::expected<void, PlatformError> set_virtual_camera_enabled(bool on, const CameraSystem& sys = CameraSystem::real());

}  // namespace cv::platform::win::camera
