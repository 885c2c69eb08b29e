#pragma once
// Process-level facilities of the native build: the single-instance guard, the start of our own
// executable as a successor, and the wait for another process to end.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace cv::platform::sim {

// Held while this process runs as the named instance: an abstract Unix socket bound to the
// name, which the kernel releases when the process ends, however it ends. The socket is not
// inherited by child processes.
class InstanceGuard {
public:
  InstanceGuard() = default;
  explicit InstanceGuard(int fd) : fd_(fd) {}
  InstanceGuard(InstanceGuard&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  InstanceGuard& operator=(InstanceGuard&& o) noexcept;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  ~InstanceGuard() { release(); }
  void release();
  bool held() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

struct GuardError {
  bool already_running = false;  // another process holds the name; otherwise the guard could not be made
  std::string text;
};

std::expected<InstanceGuard, GuardError> acquire_instance_guard(std::string_view name);

// The full path of the running executable.
std::expected<std::string, PlatformError> own_executable_path();

// Starts the running executable again with `args`, its standard input, output and error on
// /dev/null and none of this process's other descriptors; returns the child's pid. The child
// is not waited for.
std::expected<std::uint32_t, PlatformError> spawn_own_executable(const std::vector<std::string>& args);

// Blocks until process `pid` has ended or `limit` has passed. Returns at once when the process
// cannot be opened (no such process, no permission).
void wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds limit);

}  // namespace cv::platform::sim
