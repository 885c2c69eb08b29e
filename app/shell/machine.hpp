#pragma once
// The machine's side of the app that each build gives its own way: the pipe, starting the
// agent, starting programs, and the folders.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/connect_loop.hpp"
#include "app/shell/web_host.hpp"

namespace cv::app {

// The agent's UI pipe. Windows: \\.\pipe\corvane-ui, fixed. Native build: CORVANE_PIPE as the
// agent reads it (a name, or a full \\ form), for tests that run agents side by side.
std::string app_pipe_name();

// Whether the pipe's server runs as this user. Windows asks the server's process token
// (GetNamedPipeServerProcessId), which wine cannot answer, so the answer is injectable there.
struct PeerUser {
  bool same = false;
  std::string why;  // when not the same: what was found
};

#ifdef _WIN32
// How the server's user is asked (tests give their own; under wine the real one cannot tell).
using PeerCheck = PeerUser (*)(void* pipe_handle);
void set_pipe_server_check(PeerCheck check);
#endif

// Connects to the pipe and checks its server's user before anything is sent.
OpenResult open_agent_pipe(const asio::any_io_executor& ex, const std::string& pipe_name);

std::unique_ptr<AgentStarter> make_agent_starter(const std::string& pipe_name);
std::unique_ptr<Launcher> make_system_launcher();

// The user's local application data folder (Windows: FOLDERID_LocalAppData; elsewhere
// $XDG_DATA_HOME or ~/.local/share); none when unknown.
std::optional<std::filesystem::path> local_app_data();

// The agent's folder of received or downloaded installers.
std::filesystem::path agent_updates_dir();

}  // namespace cv::app
