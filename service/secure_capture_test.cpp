#include "service/secure_capture.hpp"

#include <gtest/gtest.h>

#include "service/scripted_pipe.hpp"

namespace cv::service {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;
using testing::Step;

const answer::SecureStarted kStarted{0x1234'5678'9ABCull, -1920, 0, 1920, 1080};

answer::SecureFrame frame(std::uint32_t generation) {
  return {generation, "cv_secure_frame_1", 1920, 1080, 100, 200, true, true};
}

TEST(SecureCapture, StartPingsThenStartsAndKeepsTheConnectionForPolls) {
  ScriptedServer server;
  server.steps = {Step::reply(answer::Pong{2, 40}), Step::reply(kStarted), Step::reply(frame(1)),
                  Step::reply(answer::SecureNoFrame{})};
  SecureCapture capture(server.opener());

  auto started = capture.start(-1920, 0, 1920, 1080);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(*started, kStarted);
  auto first = capture.poll_frame(0, 100);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, std::optional<answer::SecureFrame>(frame(1)));
  auto none = capture.poll_frame(1, 100);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  EXPECT_EQ(server.received, (std::vector<ServiceRequest>{request::Ping{}, request::SecureStart{-1920, 0, 1920, 1080},
                                                          request::SecurePoll{0, 100}, request::SecurePoll{1, 100}}));
  EXPECT_EQ(server.received_on, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(server.opened_names, (std::vector<std::string>{"\\\\.\\pipe\\corvane-helper"}));
  EXPECT_EQ(server.open_timeouts, (std::vector<std::chrono::nanoseconds>{500ms}));

  server.steps = {Step::reply(answer::Ok{})};
  capture.stop();
  EXPECT_EQ(server.received.back(), ServiceRequest(request::SecureStop{}));
  EXPECT_EQ(server.closed, 1);
  auto after = capture.poll_frame(1, 100);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "secure capture not started");
}

TEST(SecureCapture, PollBeforeStartFailsWithoutTouchingThePipe) {
  ScriptedServer server;
  SecureCapture capture(server.opener());
  auto r = capture.poll_frame(0, 50);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "secure capture not started");
  capture.stop();  // nothing to stop
  EXPECT_EQ(server.opens, 0);
}

TEST(SecureCapture, APipeErrorEndsTheSessionButAnErrorAnswerDoesNot) {
  ScriptedServer server;
  server.steps = {Step::reply(answer::Pong{2, 40}), Step::reply(kStarted),
                  Step::reply(answer::Error{ServiceErrorCode::Failed, "AcquireNextFrame failed"}),
                  Step::reply(answer::Pong{2, 40}), Step::read_fails(testing::broken_pipe())};
  SecureCapture capture(server.opener());
  ASSERT_TRUE(capture.start(0, 0, 1920, 1080).has_value());

  auto helper_error = capture.poll_frame(0, 100);
  ASSERT_FALSE(helper_error.has_value());
  EXPECT_EQ(helper_error.error(), "AcquireNextFrame failed");
  auto odd = capture.poll_frame(0, 100);  // the connection stayed
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), "unexpected helper answer: Pong { version: 2, pid: 40 }");
  auto broken = capture.poll_frame(0, 100);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "helper pipe: broken pipe");
  EXPECT_EQ(server.closed, 1);

  for (int i = 0; i < 2; ++i) {
    auto r = capture.poll_frame(0, 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "secure capture not started");
  }
  EXPECT_EQ(server.opens, 1);  // polls never reconnect

  server.steps = {Step::reply(answer::Pong{2, 40}), Step::reply(kStarted), Step::reply(frame(7))};
  ASSERT_TRUE(capture.start(0, 0, 1920, 1080).has_value());
  auto again = capture.poll_frame(6, 100);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(server.received_on.back(), 2);
}

TEST(SecureCapture, StartFailures) {
  struct Row {
    const char* name;
    std::deque<std::optional<IoError>> connects;
    std::deque<Step> steps;
    std::string text;
    std::size_t requests;  // requests written before the failure
  };
  const Row rows[] = {
      {"old helper", {}, {Step::reply(answer::Pong{1, 40}), Step::reply(kStarted)},
       "helper speaks protocol 1, secure capture needs 2", 1},
      {"ping answered oddly", {}, {Step::reply(answer::Ok{})}, "unexpected helper answer: Ok", 1},
      {"ping unanswered", {}, {}, "helper pipe: pipe operation timed out", 1},
      {"no helper", {testing::not_found()}, {},
       "helper pipe: The system cannot find the file specified. (os error 2)", 0},
      {"start refused", {}, {Step::reply(answer::Pong{2, 40}), Step::reply(answer::Error{ServiceErrorCode::Unsupported, "no duplication"})},
       "no duplication", 2},
      {"start answered oddly", {}, {Step::reply(answer::Pong{2, 40}), Step::reply(answer::SecureNoFrame{})},
       "unexpected helper answer: SecureNoFrame", 2},
      {"start broken", {}, {Step::reply(answer::Pong{2, 40}), Step::read_fails(testing::broken_pipe())},
       "helper pipe: broken pipe", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server;
    server.connects = row.connects;
    server.steps = row.steps;
    SecureCapture capture(server.opener());
    auto r = capture.start(0, 0, 2560, 1440);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.text);
    EXPECT_EQ(server.received.size(), row.requests);
    EXPECT_EQ(server.closed, row.connects.empty() ? 1 : 0);  // the new connection is closed
    auto poll = capture.poll_frame(0, 10);
    ASSERT_FALSE(poll.has_value());
    EXPECT_EQ(poll.error(), "secure capture not started");
  }
}

TEST(SecureCapture, AFailedStartKeepsTheRunningSessionAndASuccessfulOneReplacesIt) {
  ScriptedServer server;
  server.steps = {Step::reply(answer::Pong{2, 40}), Step::reply(kStarted),
                  Step::reply(answer::Pong{2, 40}), Step::reply(answer::Error{ServiceErrorCode::Failed, "busy"}),
                  Step::reply(frame(3)),
                  Step::reply(answer::Pong{2, 40}), Step::reply(kStarted), Step::reply(frame(4))};
  SecureCapture capture(server.opener());
  ASSERT_TRUE(capture.start(0, 0, 1920, 1080).has_value());
  ASSERT_FALSE(capture.start(0, 0, 1920, 1080).has_value());
  ASSERT_TRUE(capture.poll_frame(2, 10).has_value());
  EXPECT_EQ(server.received_on.back(), 1);

  ASSERT_TRUE(capture.start(0, 0, 1920, 1080).has_value());
  EXPECT_EQ(server.closed, 2);  // the failed start's connection and the replaced session's
  ASSERT_TRUE(capture.poll_frame(3, 10).has_value());
  EXPECT_EQ(server.received_on.back(), 3);
}

}  // namespace
}  // namespace cv::service
