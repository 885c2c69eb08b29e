#pragma once
// Keeps one connection to the agent open, reconnects after a loss, and starts the agent when
// its pipe is missing: at most 4 attempts between two connects, 15, 30 and 60 s apart, none
// while a hold-off runs.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "agent/pipe_client_stream.hpp"
#include "app/shell/ipc_client.hpp"

namespace cv::app {

struct OpenError {
  enum class Kind { Busy, NotFound, Other };
  Kind kind = Kind::Other;
  std::string text;  // the system's text, for Other
};
using OpenResult = std::expected<std::unique_ptr<agent::ClientPipe>, OpenError>;

// The machine steps of starting the agent. Windows: the scheduled task "Corvane Agent", then
// corvane-agent.exe beside the app; Linux: an optional task command, then corvane-agent.
class AgentStarter {
public:
  virtual ~AgentStarter() = default;
  // Blocking. True when the task ran and reported success; logs its own failures.
  virtual bool run_task() = 0;
  virtual bool pipe_exists() = 0;
  virtual std::optional<std::filesystem::path> own_folder() = 0;
  virtual bool program_exists(const std::filesystem::path& p) = 0;
  virtual std::expected<void, std::string> start_program(const std::filesystem::path& p) = 0;
  virtual std::string program_name() const = 0;
};

// Time, waiting, opening the pipe and the blocking pool, injected so the loop runs on a fake clock.
class ConnectEnv {
public:
  virtual ~ConnectEnv() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // False ends the loop (only tests stop it).
  virtual asio::awaitable<bool> sleep(std::chrono::steady_clock::duration d) = 0;
  virtual asio::awaitable<OpenResult> open() = 0;
  // The starter's run_task, run off the runtime's threads.
  virtual asio::awaitable<bool> run_task() = 0;
  virtual AgentStarter& starter() = 0;
};

// One start attempt; true when a process was started or the task made the pipe appear.
asio::awaitable<bool> start_attempt(ConnectEnv& env);

asio::awaitable<void> connect_loop(IpcClient& client, ConnectEnv& env, ClientListener& listener);

}  // namespace cv::app
