#include "service/client.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform-sim/pipe_path.hpp"
#include "service/unix_pipe_server.hpp"

namespace cv::service {
namespace {

using namespace std::chrono_literals;

// The native transport: a Unix socket in the private pipe folder.
class UnixPipeTest : public testing::PipeFolderTest {
protected:
  int listen_on(const std::string& pipe) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const auto p = platform::sim::pipe_socket_path(pipe).string();
    std::strcpy(a.sun_path, p.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  }
};

TEST_F(UnixPipeTest, MissingPipeIsNotFound) {
  auto r = open_helper_pipe("\\\\.\\pipe\\corvane-service", 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::NotFound);
}

TEST_F(UnixPipeTest, RequestOverARealSocketAndTimeoutWithoutAnswer) {
  const int lfd = listen_on("\\\\.\\pipe\\corvane-helper");
  auto client = open_helper_pipe("\\\\.\\pipe\\corvane-helper", 1s);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  const int sfd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(sfd, 0);

  // The server answers the first request only.
  auto frame = encode_response_frame(answer::Pong{2, 77});
  ASSERT_EQ(::write(sfd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  auto pong = helper_pipe_request(*client, request::Ping{}, 1s);
  ASSERT_TRUE(pong.has_value()) << pong.error().display();
  EXPECT_EQ(std::get<answer::Pong>(*pong).pid, 77u);
  std::uint8_t got[3] = {};
  ASSERT_EQ(::read(sfd, got, 3), 3);
  EXPECT_EQ(got[2], 1);

  auto silent = helper_pipe_request(*client, request::Ping{}, 20ms);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind, IoError::Kind::TimedOut);
  EXPECT_EQ(silent.error().display(), "pipe operation timed out");

  ::close(sfd);
  auto gone = helper_pipe_request(*client, request::Ping{}, 1s);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().kind == IoError::Kind::UnexpectedEof || gone.error().kind == IoError::Kind::BrokenPipe);
  ::close(lfd);
}

}  // namespace
}  // namespace cv::service
