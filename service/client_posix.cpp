// The pipes of the native build are Unix sockets (see platform-sim/pipe_path.hpp).
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform-sim/pipe_path.hpp"
#include "service/client.hpp"

namespace cv::service {

namespace {

IoError os_io_error(int err) {
  IoError e;
  e.kind = (err == ENOENT || err == ECONNREFUSED) ? IoError::Kind::NotFound
           : (err == EPIPE || err == ECONNRESET)  ? IoError::Kind::BrokenPipe
                                                  : IoError::Kind::Other;
  e.os_code = err;
  return e;
}

IoError timed_out() { return IoError::of(IoError::Kind::TimedOut, "pipe operation timed out"); }

// Waits until `fd` is ready for `events` or the deadline passes.
std::expected<void, IoError> wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(timed_out());
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 0x7FFFFFFF)));
    if (r > 0) return {};
    if (r == 0) return std::unexpected(timed_out());
    if (errno != EINTR) return std::unexpected(IoError::of(IoError::Kind::Other, "wait failed"));
  }
}

class UnixPipe final : public PipeTransport {
public:
  explicit UnixPipe(int fd) : fd_(fd) {}
  ~UnixPipe() override { ::close(fd_); }

  std::expected<std::size_t, IoError> write_some(std::span<const std::uint8_t> bytes, Deadline deadline) override {
    for (;;) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_io_error(errno));
      if (auto w = wait_ready(fd_, POLLOUT, deadline); !w) return std::unexpected(w.error());
    }
  }

  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer, Deadline deadline) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_io_error(errno));
      if (auto w = wait_ready(fd_, POLLIN, deadline); !w) return std::unexpected(w.error());
    }
  }

private:
  int fd_;
};

}  // namespace

std::expected<PipeClient, IoError> open_helper_pipe(const std::string& name, std::chrono::nanoseconds timeout) {
  const Deadline deadline = Clock::now() + timeout;
  const std::string path = platform::sim::pipe_socket_path(name).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(os_io_error(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(os_io_error(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      return PipeClient(std::make_unique<UnixPipe>(fd));
    }
    const int err = errno;
    ::close(fd);
    // A full backlog is the busy pipe of this platform.
    if (err != EAGAIN) return std::unexpected(os_io_error(err));
    const auto left = deadline - Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return std::unexpected(IoError::of(IoError::Kind::TimedOut, "pipe busy"));
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(500)));
  }
}

}  // namespace cv::service
