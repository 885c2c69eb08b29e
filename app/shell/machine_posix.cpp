#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <fmt/format.h>

#include "app/shell/app_log.hpp"
#include "app/shell/machine.hpp"
#include "platform-sim/pipe_path.hpp"
#include "platform-sim/process_sim.hpp"

extern char** environ;

namespace cv::app {

namespace fs = std::filesystem;

std::string app_pipe_name() {
  const char* v = std::getenv("CORVANE_PIPE");
  if (!v || !*v) return "\\\\.\\pipe\\corvane-ui";
  std::string s(v);
  if (s.size() > 1 && s.starts_with("\\\\")) return s;
  return "\\\\.\\pipe\\" + s;
}

OpenResult open_agent_pipe(const asio::any_io_executor& ex, const std::string& pipe_name) {
  const auto path = platform::sim::pipe_socket_path(pipe_name).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(OpenError{OpenError::Kind::Other, "pipe path too long"});
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(OpenError{OpenError::Kind::Other, std::strerror(errno)});
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    ::close(fd);
    // A socket file nobody listens on is an agent that ended.
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) return std::unexpected(OpenError{OpenError::Kind::NotFound, {}});
    if (err == EAGAIN) return std::unexpected(OpenError{OpenError::Kind::Busy, {}});
    return std::unexpected(OpenError{OpenError::Kind::Other, std::strerror(err)});
  }
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(OpenError{OpenError::Kind::Other, fmt::format("peer credentials unreadable: {}", std::strerror(err))});
  }
  if (cred.uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(
        OpenError{OpenError::Kind::Other, fmt::format("the agent pipe is served by uid {}, not by this user", cred.uid)});
  }
  asio::local::stream_protocol::socket s(ex);
  std::error_code ec;
  s.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(OpenError{OpenError::Kind::Other, ec.message()});
  }
  return std::make_unique<agent::StreamClientPipe<asio::local::stream_protocol::socket>>(std::move(s));
}

namespace {

// Starts `program` with `args`, its standard streams on /dev/null, in a session of its own;
// a thread reaps it when it ends. Returns the child's pid.
std::expected<pid_t, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> copy;
  copy.push_back(program);
  copy.insert(copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // No shell: the program and its arguments are taken as they are.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &at, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return pid;
}

void reap_later(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

class PosixStarter final : public AgentStarter {
public:
  explicit PosixStarter(std::string pipe_name) : pipe_name_(std::move(pipe_name)) {}

  // The native stand-in of the scheduled task: the program CORVANE_AGENT_TASK names, if any.
  bool run_task() override {
    const char* task = std::getenv("CORVANE_AGENT_TASK");
    if (!task || !*task) return false;
    auto pid = spawn_detached(task, {});
    if (!pid) {
      applog::debug(kIpcTarget, fmt::format("agent task not available: {}", pid.error()));
      return false;
    }
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    applog::info(kIpcTarget, "agent task failed", "code", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return false;
  }

  bool pipe_exists() override {
    struct stat st {};
    return ::stat(platform::sim::pipe_socket_path(pipe_name_).c_str(), &st) == 0;
  }

  std::optional<fs::path> own_folder() override {
    auto exe = platform::sim::own_executable_path();
    if (!exe) return std::nullopt;
    return fs::path(*exe).parent_path();
  }

  bool program_exists(const fs::path& p) override {
    std::error_code ec;
    return fs::exists(p, ec);
  }

  std::expected<void, std::string> start_program(const fs::path& p) override {
    auto pid = spawn_detached(p.string(), {});
    if (!pid) return std::unexpected(pid.error());
    reap_later(*pid);
    return {};
  }

  std::string program_name() const override { return "corvane-agent"; }

private:
  std::string pipe_name_;
};

class PosixLauncher final : public Launcher {
public:
  std::expected<void, std::string> start(const std::string& program, const std::vector<std::string>& args) override {
    auto pid = spawn_detached(program, args);
    if (!pid) return std::unexpected(pid.error());
    reap_later(*pid);
    return {};
  }
  std::expected<void, std::string> open_url(const std::string& url) override { return start("xdg-open", {url}); }
  std::expected<void, std::string> open_folder(const std::string& path) override { return start("xdg-open", {path}); }
  std::expected<void, std::string> reveal(const std::string& path, bool is_directory) override {
    return start("xdg-open", {is_directory ? path : fs::path(path).parent_path().string()});
  }
};

}  // namespace

std::unique_ptr<AgentStarter> make_agent_starter(const std::string& pipe_name) {
  return std::make_unique<PosixStarter>(pipe_name);
}

std::unique_ptr<Launcher> make_system_launcher() { return std::make_unique<PosixLauncher>(); }

std::optional<fs::path> local_app_data() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "share";
  return std::nullopt;
}

}  // namespace cv::app
