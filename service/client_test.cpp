#include "service/client.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace cv::service {
namespace {

using namespace std::chrono_literals;

// A scripted server end: each read hands out the next chunk; when the script is used up the
// read ends as the configured outcome (a deadline passing, or the server closing).
struct FakeServer {
  std::deque<Bytes> chunks;
  bool eof_at_end = false;
  Bytes written;
  std::size_t write_limit = SIZE_MAX;  // bytes accepted per write
  bool cancelled_read = false;
};

class FakeTransport final : public PipeTransport {
public:
  explicit FakeTransport(FakeServer& s) : s_(s) {}
  std::expected<std::size_t, IoError> write_some(std::span<const std::uint8_t> b, Deadline) override {
    const std::size_t n = std::min(b.size(), s_.write_limit);
    s_.written.insert(s_.written.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buf, Deadline) override {
    if (s_.chunks.empty()) {
      if (s_.eof_at_end) return 0;
      s_.cancelled_read = true;
      return std::unexpected(IoError::of(IoError::Kind::TimedOut, "pipe operation timed out"));
    }
    Bytes& c = s_.chunks.front();
    const std::size_t n = std::min(c.size(), buf.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    if (c.empty()) s_.chunks.pop_front();
    return n;
  }

private:
  FakeServer& s_;
};

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PipeClient, TwoAnswersInOneReadServeTwoRequests) {
  FakeServer server;
  server.chunks.push_back(concat(encode_response_frame(answer::Pong{2, 9}), encode_response_frame(answer::Ok{})));
  PipeClient client(std::make_unique<FakeTransport>(server));

  auto first = helper_pipe_request(client, request::Ping{}, 1s);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(std::get<answer::Pong>(*first), (answer::Pong{2, 9}));
  EXPECT_EQ(client.receive_buffer(), encode_response_frame(answer::Ok{}));

  auto second = helper_pipe_request(client, request::SendSas{}, 1s);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<answer::Ok>(*second));
  EXPECT_EQ(server.written, concat(encode_request_frame(request::Ping{}), encode_request_frame(request::SendSas{})));
}

TEST(PipeClient, AnswerSplitIntoSingleBytesIsReassembled) {
  FakeServer server;
  for (auto b : encode_response_frame(answer::Error{ServiceErrorCode::Failed, "display thread panicked"})) {
    server.chunks.push_back({b});
  }
  server.write_limit = 1;  // the request goes out one byte at a time too
  PipeClient client(std::make_unique<FakeTransport>(server));
  auto r = helper_pipe_request(client, request::ActivateRealDisplays{}, 1s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<answer::Error>(*r).text, "display thread panicked");
  EXPECT_EQ(server.written, encode_request_frame(request::ActivateRealDisplays{}));
}

TEST(PipeClient, FailuresOfTheAnswer) {
  struct Case {
    const char* what;
    Bytes reply;
    bool eof;
    IoError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"length 0", {0, 0, 129}, false, IoError::Kind::InvalidData, "bad frame length 0"},
      {"length 257", {1, 1}, false, IoError::Kind::InvalidData, "bad frame length 257"},
      {"unknown tag", {1, 0, 135}, false, IoError::Kind::InvalidData, "unknown tag 0x87"},
      {"bad code", {4, 0, 130, 6, 0, 0}, false, IoError::Kind::InvalidData, "bad payload: code"},
      {"closed mid-frame", {3, 0, 129}, true, IoError::Kind::UnexpectedEof, "unexpected end of file"},
      {"no answer", {}, false, IoError::Kind::TimedOut, "pipe operation timed out"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    if (!c.reply.empty()) server.chunks.push_back(c.reply);
    server.eof_at_end = c.eof;
    PipeClient client(std::make_unique<FakeTransport>(server));
    auto r = helper_pipe_request(client, request::Ping{}, 1s);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().display(), c.text) << c.what;
  }
}

TEST(PipeClient, SendWritesTheFrameAndReadsNothing) {
  FakeServer server;
  server.chunks.push_back(encode_response_frame(answer::Ok{}));
  PipeClient client(std::make_unique<FakeTransport>(server));
  ASSERT_TRUE(helper_pipe_send(client, request::Key{4, true}, 1s).has_value());
  EXPECT_EQ(server.written, (Bytes{4, 0, 16, 4, 0, 1}));
  EXPECT_EQ(server.chunks.size(), 1u);
  EXPECT_FALSE(server.cancelled_read);
}

TEST(PipeClient, WriteOfZeroBytesFails) {
  FakeServer server;
  server.write_limit = 0;
  PipeClient client(std::make_unique<FakeTransport>(server));
  auto r = helper_pipe_send(client, request::Ping{}, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::WriteZero);
}

}  // namespace
}  // namespace cv::service
