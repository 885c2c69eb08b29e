#pragma once
// Tests only (native build): a pipe server over the native transport, a Unix socket in a private
// pipe folder under a temporary XDG_RUNTIME_DIR. One connection at a time on a thread; each
// request frame is handed to the handler, whose answer is written back (none: the server closes
// the connection without answering).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "base/temp_dir_for_test.hpp"
#include "platform-sim/pipe_path.hpp"
#include "service/codec.hpp"

namespace cv::service::testing {

// Points the pipe folder at a fresh temporary folder for the length of a test.
class PipeFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char* v = getenv("XDG_RUNTIME_DIR")) old_ = v;
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    ASSERT_TRUE(platform::sim::prepare_private_folder(platform::sim::pipe_folder()).has_value());
  }
  void TearDown() override {
    if (old_) {
      setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  cv::test::TempDir dir_;
  std::optional<std::string> old_;
};

class UnixPipeServer {
public:
  // The answer to a request on the given connection (1, 2, ...); none closes that connection.
  using Handler = std::function<std::optional<ServiceResponse>(const ServiceRequest&, int connection)>;

  UnixPipeServer(const std::string& pipe, Handler handler) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const auto p = platform::sim::pipe_socket_path(pipe).string();
    std::strncpy(a.sun_path, p.c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    EXPECT_EQ(::pipe(stop_), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~UnixPipeServer() {
    const char b = 1;
    (void)!::write(stop_[1], &b, 1);
    thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int connections() const { return connections_.load(); }

private:
  // Waits for `fd` to be readable; false when the server is stopping.
  bool wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }
  bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (!wait(fd)) return false;
      const ssize_t got = ::read(fd, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void serve(int fd, int connection) {
    for (;;) {
      std::uint8_t head[2];
      if (!read_exact(fd, head, 2)) return;
      Bytes payload(head[0] | (head[1] << 8));
      if (!read_exact(fd, payload.data(), payload.size())) return;
      auto req = decode_request(payload);
      if (!req) return;
      auto answer = handler_(*req, connection);
      if (is_input_request(*req)) continue;
      if (!answer) return;
      const Bytes frame = encode_response_frame(*answer);
      if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return;
    }
  }
  void run() {
    while (wait(listen_)) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd, ++connections_);
      ::close(fd);
    }
  }

  Handler handler_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace cv::service::testing
