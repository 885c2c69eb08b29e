#pragma once
// The agent's runtime ("cv-rt" worker threads on asio, the engine on its own thread) and the
// agent body: start the engine, serve the UI pipe, wait for an ending, shut the engine down in
// order and, for a restart, start the successor.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "engine/events.hpp"
#include "engine/warnings.hpp"
#include "platform/error.hpp"
#include "platform/platform.hpp"

namespace cv::agent {

// The self-restart's start of the successor; the exit code the agent then ends with: 0 once a
// successor runs, 1 when none could be started (a supervisor then starts the agent again).
struct SuccessorSteps {
  std::function<std::expected<std::string, platform::PlatformError>()> own_executable;
  std::function<bool()> is_elevated;
  // The elevated start through the system's prompt; none where the platform has no such prompt.
  std::function<std::expected<std::uint32_t, platform::PlatformError>(const std::string& params)> start_elevated;
  std::function<std::expected<std::uint32_t, platform::PlatformError>(const std::vector<std::string>& args)> start_plain;
  std::uint32_t own_pid = 0;
};
// This machine's steps: the running program, its rights, its shell's elevation prompt.
SuccessorSteps machine_successor_steps();
int start_successor(const SuccessorSteps& steps, bool elevated);

struct AgentContext {
  config::AgentPaths paths;
  config::Config config;
  platform::Platform platform;
  std::optional<std::string> ui_pipe;
  std::optional<config::AgentPaths> profile_sync;
  bool logon_mode = false;
  // What the start-up found that the user must see in the state (a settings file kept aside).
  std::vector<engine::WarningEntry> startup_warnings;
  // How a restart starts the successor; this machine's steps when not given.
  std::optional<SuccessorSteps> successor;
  // Logon-screen mode: the user signed in at the console, asked once a second; this machine's
  // answer when not given.
  std::function<std::optional<std::string>()> signed_in_user;
  // The settings file's port when CORVANE_PORT replaced it (in memory only).
  std::optional<std::uint16_t> port_from_file;
};

inline constexpr auto kPauseBeforeShutdown = std::chrono::milliseconds(150);
// The engine's end says goodbye to the partner and gives back the displays and the speakers;
// each display step has a limit of its own, so this bounds the whole.
inline constexpr auto kEngineStopLimit = std::chrono::seconds(20);
// Jobs on the blocking pool check the engine's shutdown and end; one that does not (a read
// stuck on a network share) is left behind after this long, so the process still ends and a
// successor waiting for it starts well within its wait.
inline constexpr auto kPoolStopLimit = std::chrono::seconds(5);
inline constexpr auto kSuccessorWait = std::chrono::milliseconds(15000);
static_assert(kSuccessorWait > 2 * kPoolStopLimit, "the successor outwaits the old instance's end");
inline constexpr auto kSignInCheck = std::chrono::seconds(1);

inline constexpr std::string_view kElevationWarning =
    "Corvane läuft ohne Administratorrechte: Eingaben in Programme mit erhöhten Rechten (z. B. Task-Manager) "
    "sind nicht möglich.";

// network.bind_address trimmed and read as IPv4, else IPv6, else 0.0.0.0, at network.port.
asio::ip::udp::endpoint engine_listen_address(const config::Config& c);


// The engine has ended once its event channel is closed (its loop drops the receiver after the
// orderly shutdown). True when that happened within `limit`.
asio::awaitable<bool> wait_engine_end(const engine::EventSender& events, std::chrono::milliseconds limit);

// Blocks the calling thread until the agent has ended; the exit code.
int run_runtime(AgentContext ctx);
// Whether run_runtime left a pool job running: the caller then ends the process at once
// (std::_Exit) once its logs are written, since no destructor may run under that job.
bool runtime_left_work();

}  // namespace cv::agent
