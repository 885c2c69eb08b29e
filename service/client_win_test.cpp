// The service pipe's client over real named pipes, against a fake server on a thread of the test.
#include "service/client_win.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform-windows/win.hpp"

namespace cv::service {
namespace {

using namespace std::chrono_literals;
using platform::win::Handle;

std::string unique_pipe(const char* what) {
  static std::atomic<int> n{0};
  return "\\\\.\\pipe\\cv-test-" + std::to_string(::GetCurrentProcessId()) + "-" + what + "-" + std::to_string(n++);
}

const ServerIdentityQuery kSystemServer = [](HANDLE) { return PipeServer::System; };

// One server instance; `serve` runs on its own thread with the connected pipe and its bytes.
class FakeServer {
public:
  FakeServer(const std::string& name, std::function<void(HANDLE)> serve, DWORD max_instances = 1) {
    const auto wide = platform::win::to_wide_nul(name);
    pipe_ = Handle(::CreateNamedPipeW(wide.data(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                      max_instances, 4096, 4096, 0, nullptr));
    thread_ = std::thread([this, serve = std::move(serve)] {
      if (!::ConnectNamedPipe(pipe_.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return;
      serve(pipe_.get());
    });
  }
  ~FakeServer() { join(); }
  bool ok() const { return static_cast<bool>(pipe_); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

private:
  Handle pipe_;
  std::thread thread_;
};

// Reads one whole request frame; empty when the client went away first.
Bytes read_frame(HANDLE pipe) {
  Bytes frame;
  std::uint8_t b[256];
  DWORD n = 0;
  while (frame.size() < 2 || frame.size() < 2u + frame[0] + 256u * frame[1]) {
    if (!::ReadFile(pipe, b, frame.size() < 2 ? 2 - static_cast<DWORD>(frame.size())
                                              : static_cast<DWORD>(2u + frame[0] + 256u * frame[1] - frame.size()),
                    &n, nullptr) ||
        n == 0) {
      return {};
    }
    frame.insert(frame.end(), b, b + n);
  }
  return frame;
}

void write_all(HANDLE pipe, const Bytes& bytes) {
  DWORD n = 0;
  ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  ::FlushFileBuffers(pipe);
}

TEST(WinPipeClient, PingOverARealPipeGetsPong) {
  const auto name = unique_pipe("ping");
  Bytes seen;
  FakeServer server(name, [&](HANDLE p) {
    seen = read_frame(p);
    write_all(p, encode_response_frame(answer::Pong{2, 1234}));
    read_frame(p);  // until the client closes
  });
  ASSERT_TRUE(server.ok());
  {
    auto client = open_checked_pipe(name, 2s, kSystemServer);
    ASSERT_TRUE(client.has_value()) << client.error().display();
    auto answer = helper_pipe_request(*client, request::Ping{}, 5s);
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(std::get<answer::Pong>(*answer), (answer::Pong{2, 1234}));
  }
  server.join();
  EXPECT_EQ(seen, encode_request_frame(request::Ping{}));
}

TEST(WinPipeClient, AnswersSplitAndJoinedAcrossReadsServeRequestsInOrder) {
  const auto name = unique_pipe("split");
  FakeServer server(name, [&](HANDLE p) {
    read_frame(p);
    // The first answer one byte at a time, then the second and third in one write.
    const Bytes first = encode_response_frame(answer::HelperStatus{true, 7, 1});
    for (std::uint8_t b : first) {
      write_all(p, Bytes{b});
      std::this_thread::sleep_for(5ms);
    }
    Bytes rest = encode_response_frame(answer::Ok{});
    const Bytes third = encode_response_frame(answer::SecureNoFrame{});
    rest.insert(rest.end(), third.begin(), third.end());
    read_frame(p);
    write_all(p, rest);
    read_frame(p);
    read_frame(p);
  });
  ASSERT_TRUE(server.ok());
  auto client = open_checked_pipe(name, 2s, kSystemServer);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  auto a = helper_pipe_request(*client, request::QueryStatus{}, 10s);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(std::get<answer::HelperStatus>(*a), (answer::HelperStatus{true, 7, 1}));
  auto b = helper_pipe_request(*client, request::MakeNetworkPrivate{}, 10s);
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_TRUE(std::holds_alternative<answer::Ok>(*b));
  auto c = helper_pipe_request(*client, request::SecurePoll{1, 10}, 10s);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_TRUE(std::holds_alternative<answer::SecureNoFrame>(*c));
}

TEST(WinPipeClient, ABadFrameLengthIsInvalidData) {
  const auto name = unique_pipe("badlen");
  FakeServer server(name, [&](HANDLE p) {
    read_frame(p);
    write_all(p, Bytes{0x01, 0x01, 0x81});  // 257
    read_frame(p);
  });
  ASSERT_TRUE(server.ok());
  auto client = open_checked_pipe(name, 2s, kSystemServer);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  auto a = helper_pipe_request(*client, request::Ping{}, 5s);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind, IoError::Kind::InvalidData);
  EXPECT_EQ(a.error().display(), "bad frame length 257");
}

TEST(WinPipeClient, AServerThatNeverAnswersTimesOutAndTheReadIsCancelled) {
  const auto name = unique_pipe("silent");
  FakeServer server(name, [&](HANDLE p) {
    read_frame(p);
    read_frame(p);  // holds the pipe open without answering until the client closes
  });
  ASSERT_TRUE(server.ok());
  {
    auto client = open_checked_pipe(name, 2s, kSystemServer);
    ASSERT_TRUE(client.has_value()) << client.error().display();
    auto a = helper_pipe_request(*client, request::Ping{}, 300ms);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().kind, IoError::Kind::TimedOut);
    EXPECT_EQ(a.error().display(), "pipe operation timed out");
  }
  server.join();
}

TEST(WinPipeClient, AServerThatClosesGivesBrokenPipeOrEnd) {
  const auto name = unique_pipe("closes");
  FakeServer server(name, [&](HANDLE p) {
    read_frame(p);
    ::DisconnectNamedPipe(p);
  });
  ASSERT_TRUE(server.ok());
  auto client = open_checked_pipe(name, 2s, kSystemServer);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  auto a = helper_pipe_request(*client, request::Ping{}, 5s);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().kind == IoError::Kind::BrokenPipe || a.error().kind == IoError::Kind::UnexpectedEof)
      << a.error().display();
}

TEST(WinPipeClient, AMissingPipeIsNotFoundAtOnce) {
  auto client = open_checked_pipe(unique_pipe("missing"), 2s, kSystemServer);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind, IoError::Kind::NotFound);
}

TEST(WinPipeClient, ABusyPipeIsRetriedUntilTheDeadlineThenPipeBusy) {
  const auto name = unique_pipe("busy");
  std::atomic<bool> done{false};
  FakeServer server(name, [&](HANDLE) {
    while (!done) std::this_thread::sleep_for(10ms);
  });
  ASSERT_TRUE(server.ok());
  auto first = open_checked_pipe(name, 2s, kSystemServer);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto second = open_checked_pipe(name, 300ms, kSystemServer);
  done = true;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, IoError::Kind::TimedOut);
  EXPECT_EQ(second.error().display(), "pipe busy");
}

// Keys typed on the secure desktop go through these pipes: a server that is not the local
// system account, or one that cannot be identified, is refused before anything is written.
TEST(WinPipeClient, AServerThatIsNotTheSystemAccountIsRefusedBeforeAnyByteIsSent) {
  for (PipeServer who : {PipeServer::Other, PipeServer::Unknown}) {
    const auto name = unique_pipe("impostor");
    Bytes seen;  // what the server read before the client went away
    FakeServer server(name, [&](HANDLE p) { seen = read_frame(p); });
    ASSERT_TRUE(server.ok());
    int asked = 0;
    auto client = open_checked_pipe(name, 2s, [&](HANDLE pipe) {
      ++asked;
      EXPECT_NE(pipe, nullptr);
      return who;
    });
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(client.error().kind, IoError::Kind::Other);
    EXPECT_NE(client.error().display().find(name), std::string::npos) << client.error().display();
    server.join();
    EXPECT_TRUE(seen.empty()) << "the refused server received a request";
  }
}

// The real query against a server of this test's own account: never the system account.
// Wine answers the server's process id with 0, which the query reports as unknown.
TEST(WinPipeClient, TheSystemQueryDoesNotTakeAnOrdinaryServerForTheSystemAccount) {
  const auto name = unique_pipe("self");
  FakeServer server(name, [&](HANDLE p) { read_frame(p); });
  ASSERT_TRUE(server.ok());
  auto client = open_helper_pipe(name, 2s);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind, IoError::Kind::Other);
}

}  // namespace
}  // namespace cv::service
