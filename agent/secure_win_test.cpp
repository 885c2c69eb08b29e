#include "agent/secure_win.hpp"

#include <gtest/gtest.h>

namespace cv::agent {
namespace {

using namespace std::chrono_literals;
using service::Bytes;

struct Wire {
  Bytes written;
  int fail_writes = 0;  // the next writes that break the pipe
};

class FakePipe final : public service::PipeTransport {
public:
  explicit FakePipe(Wire& w) : w_(w) {}
  std::expected<std::size_t, IoError> write_some(std::span<const std::uint8_t> b, service::Deadline) override {
    if (w_.fail_writes > 0) {
      --w_.fail_writes;
      return std::unexpected(IoError::of(IoError::Kind::BrokenPipe));
    }
    w_.written.insert(w_.written.end(), b.begin(), b.end());
    return b.size();
  }
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t>, service::Deadline) override {
    return std::unexpected(IoError::of(IoError::Kind::TimedOut, "pipe operation timed out"));
  }

private:
  Wire& w_;
};

struct Opener {
  Wire wire;
  int opens = 0;
  bool reachable = true;
  PipeOpener fn() {
    return [this](const std::string& name, std::chrono::nanoseconds) -> std::expected<service::PipeClient, IoError> {
      EXPECT_EQ(name, kHelperPipe);
      ++opens;
      if (!reachable) return std::unexpected(IoError::of(IoError::Kind::NotFound));
      return service::PipeClient(std::make_unique<FakePipe>(wire));
    };
  }
};

TEST(PipeHelperSink, InputGoesOutAsFramesOnOneConnection) {
  ManualClock clock;
  Opener o;
  PipeHelperSink sink(o.fn(), clock);
  EXPECT_TRUE(sink.send(input::helper::Key{0x04, true}));
  EXPECT_TRUE(sink.send(input::helper::Button{platform::MouseButton::Extra2, false}));
  EXPECT_EQ(o.opens, 1);
  Bytes expected = service::encode_request_frame(service::request::Key{0x04, true});
  const Bytes button = service::encode_request_frame(service::request::Button{4, false});
  expected.insert(expected.end(), button.begin(), button.end());
  EXPECT_EQ(o.wire.written, expected);
  EXPECT_EQ(button.back() , 0);        // up
  EXPECT_EQ(button[button.size() - 2], 5);  // the wire numbers buttons 1 to 5
}

TEST(PipeHelperSink, AnUnreachableHelperIsNotTriedAgainForTwoSeconds) {
  ManualClock clock;
  Opener o;
  o.reachable = false;
  PipeHelperSink sink(o.fn(), clock);
  EXPECT_FALSE(sink.send(input::helper::Wheel{0, 120}));
  EXPECT_FALSE(sink.send(input::helper::Wheel{0, 120}));
  EXPECT_EQ(o.opens, 1);
  clock.advance(1999ms);
  EXPECT_FALSE(sink.send(input::helper::Wheel{0, 120}));
  EXPECT_EQ(o.opens, 1);
  o.reachable = true;
  clock.advance(1ms);
  EXPECT_TRUE(sink.send(input::helper::Wheel{0, 120}));
  EXPECT_EQ(o.opens, 2);
}

TEST(PipeHelperSink, ABrokenWriteIsTriedOnceMoreOnANewConnection) {
  ManualClock clock;
  Opener o;
  PipeHelperSink sink(o.fn(), clock);
  o.wire.fail_writes = 1;
  EXPECT_TRUE(sink.send(input::helper::ReleaseAll{}));
  EXPECT_EQ(o.opens, 2);
  EXPECT_EQ(o.wire.written, service::encode_request_frame(service::request::ReleaseAll{}));
  o.wire.fail_writes = 2;
  EXPECT_FALSE(sink.send(input::helper::ReleaseAll{}));
  EXPECT_EQ(o.opens, 3);
  EXPECT_FALSE(sink.send(input::helper::ReleaseAll{}));  // resting
  EXPECT_EQ(o.opens, 3);
}

}  // namespace
}  // namespace cv::agent
