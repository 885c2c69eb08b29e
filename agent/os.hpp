#pragma once
// The machine-specific steps of the agent program, one implementation per build.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "agent/camera_start.hpp"
#include "config/paths.hpp"
#include "display/engine/display_feature.hpp"
#include "platform/error.hpp"
#include "platform/platform.hpp"
#include "platform/ui_pipe.hpp"

namespace cv::agent::os {

// Held while this process is the agent of its instance name; released on drop or death.
class InstanceGuard {
public:
  virtual ~InstanceGuard() = default;
};
struct GuardError {
  bool already_running = false;
  std::string text;
};
std::expected<std::unique_ptr<InstanceGuard>, GuardError> acquire_instance_mutex(const std::string& name);

// Puts back what an earlier run may have left changed on the desktop (per-monitor DPI
// awareness first, then the system cursors) and, on a machine that receives the partner's input
// (`receives_input`), releases the keys the system still reports as held. Runs before the
// platform is built.
void restore_desktop_state(bool receives_input);
platform::Platform build_platform(const config::AgentPaths& paths);
// What display control asks of this machine about processes (the focus marker's owner check).
display::DisplayFeature::Machine display_machine();
bool is_elevated();
std::uint32_t own_pid();
std::expected<std::string, platform::PlatformError> own_executable();
// Runs our executable with `args`, standard streams on nothing; the child's pid.
std::expected<std::uint32_t, platform::PlatformError> start_process(const std::vector<std::string>& args);
// Runs our executable through the system's elevation prompt with the parameter text `params`;
// the new process's id (0 when the system gave no handle). Empty where there is no such prompt.
using ElevatedStart = std::function<std::expected<std::uint32_t, platform::PlatformError>(const std::string& params)>;
ElevatedStart elevated_start();
void wait_for_pid_exit(std::uint32_t pid, std::chrono::milliseconds limit);
std::unique_ptr<platform::UiPipeEndpoint> make_ui_pipe(asio::any_io_executor ex, std::string pipe_name);

// Keeps the logon-screen profile up to date from the user's folders until cancelled; the
// native build has no logon screen and returns at once.
asio::awaitable<void> sync_logon_profile(config::AgentPaths source, asio::any_io_executor blocking);
// The user signed in at the console ("DOMAIN\user"); none while nobody is, and always none
// where there is no logon screen.
std::optional<std::string> console_user();
// The agent run with --logon-screen; its exit code.
int run_logon_agent();

// The virtual camera of this machine.
std::expected<void, platform::PlatformError> register_virtual_camera(const std::filesystem::path& dll);
std::expected<void, platform::PlatformError> unregister_virtual_camera();
// What the start-up registration of the camera asks of this system; none where the agent
// registers no camera itself.
std::optional<CameraStartSystem> camera_start_system();

}  // namespace cv::agent::os
