#include <unistd.h>

#include <cstdio>

#include "agent/os.hpp"
#include "platform-sim/process_probe.hpp"
#include "platform-sim/process_sim.hpp"
#include "platform-sim/sim_audio.hpp"
#include "platform-sim/sim_clipboard_driver.hpp"
#include "platform-sim/sim_desktop_driver.hpp"
#include "platform-sim/sim_platform.hpp"
#include "platform-sim/ui_pipe_sim.hpp"
#ifdef CV_SIM_VIDEO
#include <cstdlib>

#include "platform-sim/video/sim_video.hpp"
#include "platform-sim/video/sim_video_driver.hpp"
#endif

namespace cv::agent::os {

namespace {
class HeldGuard final : public InstanceGuard {
public:
  explicit HeldGuard(platform::sim::InstanceGuard g) : g_(std::move(g)) {}

private:
  platform::sim::InstanceGuard g_;
};
}  // namespace

std::expected<std::unique_ptr<InstanceGuard>, GuardError> acquire_instance_mutex(const std::string& name) {
  auto g = platform::sim::acquire_instance_guard(name);
  if (!g) return std::unexpected(GuardError{g.error().already_running, g.error().text});
  return std::make_unique<HeldGuard>(std::move(*g));
}

platform::Platform build_platform(const config::AgentPaths& paths) {
  auto p = platform::sim::build_sim_platform(paths.config_dir / "keys", false, paths.data_dir);
  // A test or the demo may play the user at this simulated desktop and read what happened there.
  static std::unique_ptr<platform::sim::SimDesktopDriver> driver;
  driver = platform::sim::driver_from_environment(p, paths.data_dir);
  // The sound system of this agent, rooted in its data folder, with its own driver.
  platform::sim::install_sim_sound(p, paths.data_dir);
  static std::unique_ptr<platform::sim::SimClipboardDriver> clipboard_driver;
  clipboard_driver = platform::sim::clipboard_driver_from_environment(p, paths.data_dir);
#ifdef CV_SIM_VIDEO
  // Asked for by the tests that stream: the linked FFmpeg's software codecs, the test pattern of
  // this machine's screens, and what the viewer shows written to a record in the data folder.
  if (const char* v = std::getenv("CORVANE_SIM_VIDEO"); v && std::string_view(v) == "1") {
    platform::sim::SimVideoOptions o;
    o.screens = p.screens;
    o.record = paths.data_dir / "focus-presenter.log";
    p.video = std::make_shared<platform::sim::SimCodecBackend>(std::move(o));
  }
  // A test may also play the screen, the viewer's window and the lid.
  static std::unique_ptr<platform::sim::SimVideoDriver> video_driver;
  video_driver = platform::sim::video_driver_from_environment(p, paths.data_dir);
#endif
  return p;
}

display::DisplayFeature::Machine display_machine() {
  return {platform::sim::probe_process, platform::sim::current_process_id()};
}

// Root is this platform's elevated account.
// The simulated desktops start clean with every process.
void restore_desktop_state(bool) {}

bool is_elevated() { return ::geteuid() == 0; }

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::expected<std::string, platform::PlatformError> own_executable() { return platform::sim::own_executable_path(); }

std::expected<std::uint32_t, platform::PlatformError> start_process(const std::vector<std::string>& args) {
  return platform::sim::spawn_own_executable(args);
}

// No elevation prompt here: an elevated restart starts the successor with the current rights.
ElevatedStart elevated_start() { return {}; }

void wait_for_pid_exit(std::uint32_t pid, std::chrono::milliseconds limit) { platform::sim::wait_for_process_exit(pid, limit); }

std::unique_ptr<platform::UiPipeEndpoint> make_ui_pipe(asio::any_io_executor ex, std::string pipe_name) {
  return platform::sim::make_ui_pipe_endpoint(std::move(ex), std::move(pipe_name));
}

asio::awaitable<void> sync_logon_profile(config::AgentPaths, asio::any_io_executor) { co_return; }

std::optional<std::string> console_user() { return std::nullopt; }

int run_logon_agent() {
  std::fputs("the logon-screen agent runs on Windows only\n", stderr);
  return 0;
}

std::expected<void, platform::PlatformError> register_virtual_camera(const std::filesystem::path&) {
  return std::unexpected(platform::PlatformError::unsupported("virtual camera"));
}

std::expected<void, platform::PlatformError> unregister_virtual_camera() {
  return std::unexpected(platform::PlatformError::unsupported("virtual camera"));
}

std::optional<CameraStartSystem> camera_start_system() { return std::nullopt; }

}  // namespace cv::agent::os
