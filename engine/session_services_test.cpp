// Clipboard waiters: one answer per request, a replaced waiter is told so at once, and a
// waiter cleans up only after itself.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/session_services.hpp"
#include "engine/test_support.hpp"

namespace cv::engine {
namespace {

using namespace std::chrono_literals;

// Waits until `n` requests went out (bounded).
bool requests_sent(const test::RecordingSession& s, std::size_t n, std::mutex& mu) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up) {
    {
      std::lock_guard lk(mu);
      if (s.sent.size() >= n) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A session whose sends can be watched from another thread.
class LockedSession final : public SessionLink {
public:
  std::mutex mu;
  test::RecordingSession inner{1};
  std::uint64_t id() const override { return 1; }
  void send_control(corvane::v1::Control msg) override {
    std::lock_guard lk(mu);
    inner.send_control(std::move(msg));
  }
  void send_input_event(corvane::v1::InputEvent) override {}
  void queue_input(corvane::v1::InputEvent) override {}
  void close(std::uint32_t, std::string_view) override {}
};

TEST(ClipboardWaiters, TheAnswerReachesTheWaiterAndItsRequestLeftFirst) {
  auto session = std::make_shared<LockedSession>();
  PartnerLink link{session, std::make_shared<ClipboardWaiters>()};
  auto fut = std::async(std::launch::async, [&] { return register_waiter(link, 77, "text/plain", 30s); });
  ASSERT_TRUE(requests_sent(session->inner, 1, session->mu));
  {
    std::lock_guard lk(session->mu);
    ASSERT_TRUE(session->inner.sent[0].has_clipboard_request());
    EXPECT_EQ(session->inner.sent[0].clipboard_request().id(), 77u);
    EXPECT_EQ(session->inner.sent[0].clipboard_request().mime(), "text/plain");
  }
  EXPECT_FALSE(link.waiters->deliver(77, "text/html", std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(link.waiters->deliver(77, "text/plain", std::vector<std::uint8_t>{'h', 'i'}));
  auto r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(link.waiters->size(), 0u);
}

TEST(ClipboardWaiters, ASecondWaiterForThePairDisconnectsTheFirstButKeepsItsOwnEntry) {
  auto session = std::make_shared<LockedSession>();
  PartnerLink link{session, std::make_shared<ClipboardWaiters>()};
  auto first = std::async(std::launch::async, [&] { return register_waiter(link, 5, "image/png", 30s); });
  ASSERT_TRUE(requests_sent(session->inner, 1, session->mu));
  auto second = std::async(std::launch::async, [&] { return register_waiter(link, 5, "image/png", 30s); });
  ASSERT_TRUE(requests_sent(session->inner, 2, session->mu));
  auto r1 = first.get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), ClipError::Disconnected);
  // The first waiter's clean-up left the second one's entry in place, so the answer arrives.
  EXPECT_EQ(link.waiters->size(), 1u);
  EXPECT_TRUE(link.waiters->deliver(5, "image/png", std::unexpected(ClipError::Gone)));
  auto r2 = second.get();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), ClipError::Gone);
}

TEST(ClipboardWaiters, NoAnswerBeforeTheDeadlineIsATimeoutAndLeavesNoEntry) {
  auto session = std::make_shared<LockedSession>();
  PartnerLink link{session, std::make_shared<ClipboardWaiters>()};
  auto r = register_waiter(link, 1, "text/plain", 0s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ClipError::Timeout);
  EXPECT_EQ(link.waiters->size(), 0u);
  // A deadline too far to be represented waits without a limit.
  auto fut = std::async(std::launch::async, [&] { return register_waiter(link, 2, "text/plain", std::chrono::steady_clock::duration::max()); });
  ASSERT_TRUE(requests_sent(session->inner, 2, session->mu));
  EXPECT_TRUE(link.waiters->deliver(2, "text/plain", std::vector<std::uint8_t>{}));
  EXPECT_TRUE(fut.get().has_value());
}

}  // namespace
}  // namespace cv::engine
