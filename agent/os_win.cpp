#include <windows.h>

#include <fmt/format.h>

#include "agent/elevate_win.hpp"
#include "agent/logon_win.hpp"
#include "agent/os.hpp"
#include "agent/secure_win.hpp"
#include "base/version.hpp"
#include "platform-windows/audio/endpoints.hpp"
#include "platform-windows/audio/win_audio.hpp"
#include "platform-windows/camera/registration.hpp"
#include "platform-windows/display/win_display_calls.hpp"
#include "platform-windows/input_capture.hpp"
#include "platform-windows/instance_mutex.hpp"
#include "platform-windows/platform.hpp"
#include "platform-windows/power/win_power.hpp"
#include "platform-windows/system_info.hpp"
#include "platform-windows/ui_pipe.hpp"
#include "platform-windows/updates/installer_start.hpp"
#include "platform-windows/updates/installer_trust.hpp"
#include "platform-windows/updates/web_client.hpp"
#include "platform-windows/win.hpp"
#include "service/helper_client.hpp"
#include "service/system_services_win.hpp"
#ifdef CV_WIN_VIDEO
#include "platform-windows/video/backend.hpp"
#include "service/secure_capture.hpp"
#endif

namespace cv::agent::os {

namespace {

class MutexGuard final : public InstanceGuard {
public:
  explicit MutexGuard(platform::win::Handle h) : h_(std::move(h)) {}

private:
  platform::win::Handle h_;
};

// One argument in the quoting that CommandLineToArgvW and the C runtime read back.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

std::expected<std::unique_ptr<InstanceGuard>, GuardError> acquire_instance_mutex(const std::string& name) {
  auto h = platform::win::acquire_instance_mutex(name);
  if (!h) return std::unexpected(GuardError{h.error().already_running, h.error().error.display()});
  return std::make_unique<MutexGuard>(std::move(*h));
}

void restore_desktop_state(bool receives_input) {
  platform::win::ensure_dpi_awareness();
  // Always: a run that crashed while the cursor was hidden left the blank cursors in place.
  platform::win::restore_system_cursors();
  if (receives_input) release_stuck_keys();
}

platform::Platform build_platform(const config::AgentPaths& paths) {
  platform::Platform p = platform::win::build_win_platform();
  // While a secure desktop takes the input, the events go to the service's helper.
  if (p.input_injector) p.input_injector = make_secure_injector(std::move(p.input_injector));
  // Ctrl+Alt+Del and the network category go through the service pipe. An installer starts
  // here, through the shell, only when it is an .exe in Updates or the installer folder and is
  // signed with this program's own certificate.
  platform::win::InstallerPlaces places;
  places.folders.push_back((paths.data_dir / "Updates").wstring());
  if (auto self = platform::win::own_program_path()) {
    places.folders.push_back((std::filesystem::path(*self).parent_path() / "installer").wstring());
    places.reference = *self;
  }
  p.system_services = platform::win::with_installer_start(service::make_win_system_services(), std::move(places));
  p.web_client = platform::win::make_win_web_client("Corvane/" + std::string(version_text()));
  // Display control; when only virtual displays are left, the helper puts the real ones back.
  p.display = platform::win::make_win_display_facility([] { return service::activate_real_displays(); });
  p.power = std::make_shared<platform::win::WinPowerControl>();
#ifdef CV_WIN_VIDEO
  // DXGI capture, FFmpeg codecs and the viewer; while the lock screen or an elevation prompt
  // is shown, the captures take the pictures of the service's helper instead.
  p.video = std::make_shared<platform::win::video::WinVideoBackend>(p.screens, std::make_shared<service::SecureCapture>());
#endif
  // Core Audio and WASAPI; the cable microphone is switched through the service, directly when
  // the service cannot.
  platform::win::audio::add_win_audio(
      p, service::make_cable_mic_callback([](bool visible) { return platform::win::audio::set_cable_mic_visible(visible); }));
  return p;
}

display::DisplayFeature::Machine display_machine() {
  return {platform::win::probe_process, platform::win::current_process_id()};
}

bool is_elevated() { return platform::win::is_elevated(); }

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::expected<std::string, platform::PlatformError> own_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(platform::win::last_os_error("GetModuleFileNameW"));
    if (n < buf.size()) return platform::win::from_wide(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return std::unexpected(platform::PlatformError::other("executable path too long"));
    buf.resize(buf.size() * 2);
  }
}

std::expected<std::uint32_t, platform::PlatformError> start_process(const std::vector<std::string>& args) {
  auto exe = own_executable();
  if (!exe) return std::unexpected(exe.error());
  const std::wstring wexe = platform::win::to_wide(*exe);
  std::wstring cmd = quote_argument(wexe);
  for (const auto& a : args) cmd += L" " + quote_argument(platform::win::to_wide(a));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // No handles are inherited: the successor shares nothing with this process but its name.
  if (!::CreateProcessW(wexe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return std::unexpected(platform::win::last_os_error("CreateProcessW"));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<std::uint32_t>(pi.dwProcessId);
}

ElevatedStart elevated_start() {
  return [](const std::string& params) -> std::expected<std::uint32_t, platform::PlatformError> {
    auto exe = own_executable();
    if (!exe) return std::unexpected(exe.error());
    return start_elevated_through(::ShellExecuteExW, platform::win::to_wide(*exe), params);
  };
}

void wait_for_pid_exit(std::uint32_t pid, std::chrono::milliseconds limit) {
  platform::win::Handle p(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!p) return;
  ::WaitForSingleObject(p.get(), static_cast<DWORD>(std::max<long long>(0, limit.count())));
}

std::unique_ptr<platform::UiPipeEndpoint> make_ui_pipe(asio::any_io_executor ex, std::string pipe_name) {
  return platform::win::make_ui_pipe_endpoint(std::move(ex), std::move(pipe_name));
}

asio::awaitable<void> sync_logon_profile(config::AgentPaths source, asio::any_io_executor blocking) {
  co_await agent::sync_logon_profile(std::move(source), std::move(blocking));
}

std::optional<std::string> console_user() { return platform::win::console_user_name(); }

int run_logon_agent() { return agent::run_logon_screen_agent(); }

std::expected<void, platform::PlatformError> register_virtual_camera(const std::filesystem::path& dll) {
  return platform::win::camera::register_virtual_camera(dll);
}

std::expected<void, platform::PlatformError> unregister_virtual_camera() {
  return platform::win::camera::unregister_virtual_camera();
}

std::optional<CameraStartSystem> camera_start_system() {
  namespace cam = platform::win::camera;
  return CameraStartSystem{[] { return cam::find_create_virtual_camera() != nullptr; }, [] { return cam::camera_registration(); },
                           [] { return platform::win::is_elevated(); },
                           [](const std::filesystem::path& dll) { return cam::register_virtual_camera(dll); }};
}

}  // namespace cv::agent::os
