#include "platform-sim/ui_pipe_sim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "base/temp_dir_for_test.hpp"
#include "platform-sim/pipe_path.hpp"

namespace cv::platform::sim {
namespace {

namespace fs = std::filesystem;

TEST(PipePath, FolderAndSocketNames) {
  EXPECT_EQ(pipe_folder("/run/user/1000", 1000), fs::path("/run/user/1000/corvane"));
  EXPECT_EQ(pipe_folder(nullptr, 1000), fs::path("/tmp/corvane-1000"));
  EXPECT_EQ(pipe_folder("", 0), fs::path("/tmp/corvane-0"));
  const std::pair<const char*, const char*> names[] = {
      {"\\\\.\\pipe\\corvane-ui", "corvane-ui.sock"},
      {"\\\\.\\pipe\\t1", "t1.sock"},
      {"plain", "plain.sock"},
      {"\\\\.\\pipe\\../../etc/x", ".._.._etc_x.sock"},
      {"\\\\.\\pipe\\", "pipe.sock"},
      {"\\\\.\\pipe\\a b\xC3\xA4", "a_b__.sock"},
  };
  for (auto [in, out] : names) EXPECT_EQ(pipe_socket_name(in), out) << in;
}

int connect_to(const fs::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, p.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    const int err = errno;  // the caller may tell a missing name from a refusal
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

class UiPipeTest : public ::testing::Test {
protected:
  void SetUp() override {
    old_ = getenv("XDG_RUNTIME_DIR") ? std::optional<std::string>(getenv("XDG_RUNTIME_DIR")) : std::nullopt;
    setenv("XDG_RUNTIME_DIR", root_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_) {
      setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  fs::path sock() const { return root_ / "corvane" / "t.sock"; }

  cv::test::TempDir root_;
  std::optional<std::string> old_;
  asio::io_context io_;
};

TEST_F(UiPipeTest, PrivateFolderAndSocketModeThenAClientOfThisUser) {
  auto ep = make_ui_pipe_endpoint(io_.get_executor(), "\\\\.\\pipe\\t");
  EXPECT_FALSE(ep->create_instance().has_value());  // never before the access control
  ASSERT_TRUE(ep->prepare_access().has_value());
  ASSERT_TRUE(ep->create_instance().has_value());
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "corvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const int c = connect_to(sock());
  ASSERT_GE(c, 0);
  auto fut = asio::co_spawn(io_, ep->wait_for_client(), asio::use_future);
  io_.run();
  auto stream = fut.get();
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  ::close(c);
  ep.reset();
  EXPECT_FALSE(fs::exists(sock()));  // removed with the endpoint
}

TEST_F(UiPipeTest, StaleSocketIsReplacedLiveOneIsLeftAlone) {
  fs::create_directories(root_ / "corvane");
  fs::permissions(root_ / "corvane", fs::perms::owner_all, fs::perm_options::replace);
  // A live server on the name: another process owns it.
  const int other = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock().c_str());
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(other, 1), 0);

  auto ep = make_ui_pipe_endpoint(io_.get_executor(), "t");
  ASSERT_TRUE(ep->prepare_access().has_value());
  auto busy = ep->create_instance();
  ASSERT_FALSE(busy.has_value());
  EXPECT_NE(busy.error().display().find("served by another process"), std::string::npos);
  EXPECT_TRUE(fs::exists(sock()));

  // The other process ends without removing its file: the file is stale now.
  ::close(other);
  ASSERT_TRUE(ep->create_instance().has_value());
  const int c = connect_to(sock());
  EXPECT_GE(c, 0);
  ::close(c);
}

// Clients wait for the name to appear and then connect: the name must never be there while
// nothing listens on it yet.
TEST_F(UiPipeTest, ANameThatIsThereAlwaysTakesAConnection) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::atomic<bool> connected{false};
    std::thread watcher([&] {
      while (!stop && !connected) {
        const int fd = connect_to(sock());
        if (fd >= 0) {
          connected = true;
          ::close(fd);
        } else if (errno != ENOENT) {
          ++refused;
        }
      }
    });
    auto ep = make_ui_pipe_endpoint(io_.get_executor(), "t");
    ASSERT_TRUE(ep->prepare_access().has_value());
    const bool made = ep->create_instance().has_value();
    for (int i = 0; i < 2000 && !connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    watcher.join();
    ASSERT_TRUE(made);
    EXPECT_TRUE(connected);
    ASSERT_EQ(refused, 0);
    ep.reset();
    ASSERT_FALSE(fs::exists(sock()));
  }
  // No socket bound under a name of its own is left behind.
  EXPECT_TRUE(fs::is_empty(root_ / "corvane"));
}

TEST_F(UiPipeTest, FolderThatIsALinkIsRefused) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "corvane");
  auto ep = make_ui_pipe_endpoint(io_.get_executor(), "t");
  auto r = ep->prepare_access();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(ep->create_instance().has_value());
}

TEST_F(UiPipeTest, FolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  fs::create_directories(root_ / "corvane");
  ASSERT_EQ(::chown((root_ / "corvane").c_str(), 65534, 65534), 0);
  auto ep = make_ui_pipe_endpoint(io_.get_executor(), "t");
  auto r = ep->prepare_access();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("uid 65534"), std::string::npos);
}

TEST(UiPipePeer, OnlyTheSameUserIdIsServed) {
  EXPECT_TRUE(ui_pipe_peer_allowed(1000, 1000));
  EXPECT_TRUE(ui_pipe_peer_allowed(0, 0));
  EXPECT_FALSE(ui_pipe_peer_allowed(1000, 0));  // root's clients too
  EXPECT_FALSE(ui_pipe_peer_allowed(0, 65534));
  EXPECT_FALSE(ui_pipe_peer_allowed(1000, 1001));
}

}  // namespace
}  // namespace cv::platform::sim
