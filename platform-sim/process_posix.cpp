#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform-sim/process_sim.hpp"

extern char** environ;

namespace cv::platform::sim {

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void InstanceGuard::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<InstanceGuard, GuardError> acquire_instance_guard(std::string_view name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL, no file, gone with the last descriptor.
  if (name.empty() || name.size() + 1 > sizeof(addr.sun_path)) {
    return std::unexpected(GuardError{false, fmt::format("instance name of {} bytes does not fit (at most {})",
                                                         name.size(), sizeof(addr.sun_path) - 1)});
  }
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(GuardError{false, fmt::format("socket: {}", std::strerror(errno))});
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return std::unexpected(GuardError{true, "held by another process"});
    return std::unexpected(GuardError{false, fmt::format("bind: {}", std::strerror(err))});
  }
  return InstanceGuard(fd);
}

std::expected<std::string, PlatformError> own_executable_path() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return std::unexpected(PlatformError::os(errno, fmt::format("readlink /proc/self/exe: {}", std::strerror(errno))));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::expected<std::uint32_t, PlatformError> spawn_own_executable(const std::vector<std::string>& args) {
  auto exe = own_executable_path();
  if (!exe) return std::unexpected(exe.error());
  std::vector<char*> argv;
  argv.push_back(exe->data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The successor must not inherit the sockets this process still holds (the listen port, the
  // UI pipe): they would outlive us inside it.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  // posix_spawn runs the program directly (no shell), so no argument can change what runs.
  const int rc = ::posix_spawn(&pid, exe->c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(PlatformError::os(rc, fmt::format("posix_spawn {}: {}", *exe, std::strerror(rc))));
  return static_cast<std::uint32_t>(pid);
}

void wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds limit) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;
  pollfd p{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r != -1 || errno != EINTR) break;
  }
  ::close(fd);
}

}  // namespace cv::platform::sim
