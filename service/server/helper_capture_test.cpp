#include "service/server/helper_capture.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace cv::service {
namespace {

using namespace std::chrono_literals;

class FakeRingMutex final : public RingMutex {
public:
  // The key the texture was last released with, and whether someone holds it.
  std::uint64_t key = 0;
  bool held = false;
  bool agent_holds = false;
  Acquire try_acquire(std::uint64_t k, std::string&) override {
    if (held || agent_holds || k != key) return Acquire::Busy;
    held = true;
    return Acquire::Acquired;
  }
  std::expected<void, std::string> release(std::uint64_t k) override {
    held = false;
    key = k;
    return {};
  }
};

TEST(RingSlots, FreeFirstThenUnreadAndNeverOneTheAgentHolds) {
  struct Case {
    std::vector<std::pair<std::uint64_t, bool>> ring;  // key, agent holds
    std::size_t next;
    std::optional<std::size_t> want;
  } cases[] = {
      {{{0, false}, {0, false}, {0, false}}, 0, 0},
      {{{0, false}, {0, false}, {0, false}}, 2, 2},
      {{{1, true}, {0, false}, {0, false}}, 0, 1},   // the agent reads slot 0
      {{{1, false}, {1, true}, {1, true}}, 1, 0},    // an unread image is taken back
      {{{1, true}, {1, true}, {1, true}}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<FakeRingMutex> m(3);
    std::vector<RingMutex*> ptrs;
    for (std::size_t i = 0; i < 3; ++i) {
      m[i].key = c.ring[i].first;
      m[i].agent_holds = c.ring[i].second;
      ptrs.push_back(&m[i]);
    }
    auto got = choose_ring_slot(ptrs, c.next);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    if (*got) {
      EXPECT_TRUE(m[**got].held);
      EXPECT_EQ(m[**got].key, 0u);
    }
  }
}

TEST(OutputChoice, ExactThenLargestOverlapThenFirstHardwareOutput) {
  const std::vector<OutputInfo> outs = {
      {0, 0, 1920, 1080, true, true, 0, 0},       // software adapter: never
      {0, 0, 1920, 1080, true, false, 1, 0},
      {1920, 0, 2560, 1440, true, false, 1, 1},
      {-1280, 0, 1280, 1024, false, false, 1, 2},  // not attached: never
  };
  const std::pair<request::SecureStart, std::optional<std::size_t>> cases[] = {
      {{1920, 0, 2560, 1440}, 2},
      {{1000, 0, 1920, 1080}, 2},    // 920 x 1080 on output 1, 1920 x 1080 on output 2
      {{-1280, 0, 1280, 1024}, 1},   // no overlap with a usable output: the first one
      {{1900, 0, 40, 10}, 2},        // equal overlap: the later wins
  };
  for (const auto& [rect, want] : cases) EXPECT_EQ(choose_output(outs, rect), want) << rect.x;
  EXPECT_EQ(choose_output(std::span(outs).first(1), {0, 0, 1920, 1080}), std::nullopt);
}

// A scripted duplication: the test queues frame results; otherwise nothing new.
struct Script {
  std::mutex mu;
  std::deque<CaptureSession::Result> results;
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<bool> secure{true};
  std::atomic<int> fail_opens{0};
  std::vector<std::string> prefixes;
  // Runs on the capture thread as a session's ring closes.
  std::function<void()> on_close;
  // Runs on the capture thread at each acquire.
  std::function<void()> on_acquire;
};

class FakeSession final : public CaptureSession {
public:
  explicit FakeSession(Script& s) : s_(s) {}
  ~FakeSession() override {
    if (s_.on_close) s_.on_close();
    ++s_.closed;
  }
  Info info() const override { return {0x1234, -1920, 0, 1920, 1080}; }
  Result acquire(std::chrono::milliseconds) override {
    if (s_.on_acquire) s_.on_acquire();
    {
      std::lock_guard lk(s_.mu);
      if (!s_.results.empty()) {
        auto r = s_.results.front();
        s_.results.pop_front();
        return r;
      }
    }
    std::this_thread::sleep_for(1ms);
    return {};
  }

private:
  Script& s_;
};

class FakeBackend final : public CaptureBackend {
public:
  explicit FakeBackend(Script& s) : s_(s) {}
  InputDesktopInfo query_input_desktop() override {
    return s_.secure ? InputDesktopInfo{"Winlogon", true} : InputDesktopInfo{"Default", false};
  }
  std::expected<std::string, std::uint32_t> attach_thread_to_input_desktop() override {
    return s_.secure ? "Winlogon" : "Default";
  }
  std::expected<std::unique_ptr<CaptureSession>, std::string> open(const request::SecureStart&,
                                                                   const std::string& prefix,
                                                                   const std::string& sddl) override {
    EXPECT_EQ(sddl, "D:P(A;;GA;;;SY)");
    {
      std::lock_guard lk(s_.mu);
      s_.prefixes.push_back(prefix);
    }
    if (s_.fail_opens > 0) {
      --s_.fail_opens;
      return std::unexpected("DuplicateOutput (secure desktop): Access is denied.");
    }
    ++s_.opened;
    return std::make_unique<FakeSession>(s_);
  }
  std::uint32_t own_pid() override { return 77; }

private:
  Script& s_;
};

CaptureSession::Result frame(std::optional<std::string> slot, std::optional<CaptureFrame::Pointer> p = std::nullopt) {
  CaptureSession::Result r;
  r.kind = CaptureSession::Kind::Frame;
  r.frame.slot_name = std::move(slot);
  r.frame.pointer = p;
  return r;
}

class CaptureTest : public ::testing::Test {
protected:
  CaptureTimings fast() {
    CaptureTimings t;
    t.failure_pause = 1ms;
    t.restart_pause = 1ms;
    t.user_desktop_pause = 1ms;
    return t;
  }
  // Polls until the reply is not SecureNoFrame (bounded, for a loaded machine).
  ServiceResponse poll_until(SecureCaptureHandler& h, std::uint32_t g) {
    for (int i = 0; i < 200; ++i) {
      auto r = h.poll(g, 250ms);
      if (!std::holds_alternative<answer::SecureNoFrame>(r)) return r;
    }
    return answer::SecureNoFrame{};
  }
  Script script;
  FakeBackend backend{script};
  ManualClock clock;
};

TEST_F(CaptureTest, StartRefusedOnTheUsersDesktop) {
  script.secure = false;
  SecureCaptureHandler h("D:P(A;;GA;;;SY)", backend, clock, fast());
  EXPECT_EQ(h.start({0, 0, 1920, 1080}), ServiceResponse(answer::Error{ServiceErrorCode::Failed,
                                                                       "the input desktop is the user's desktop"}));
  EXPECT_EQ(h.poll(0, 0ms), ServiceResponse(answer::Error{ServiceErrorCode::Failed, "secure capture is not running"}));
}

TEST_F(CaptureTest, GenerationsFollowImagesAndPointerMoves) {
  SecureCaptureHandler h("D:P(A;;GA;;;SY)", backend, clock, fast());
  EXPECT_EQ(h.start({-1920, 0, 1920, 1080}), ServiceResponse(answer::SecureStarted{0x1234, -1920, 0, 1920, 1080}));
  // Started but nothing copied yet: nothing to name.
  EXPECT_EQ(h.poll(0, 10ms), ServiceResponse(answer::SecureNoFrame{}));
  {
    std::lock_guard lk(script.mu);
    script.results.push_back(frame("CorvaneSecure-77-1-0", CaptureFrame::Pointer{5, 6, true}));
  }
  auto r = poll_until(h, 1);
  ASSERT_TRUE(std::holds_alternative<answer::SecureFrame>(r));
  const auto f = std::get<answer::SecureFrame>(r);
  EXPECT_EQ(f, (answer::SecureFrame{2, "CorvaneSecure-77-1-0", 1920, 1080, 5, 6, true, true}));
  EXPECT_EQ(h.poll(2, 20ms), ServiceResponse(answer::SecureNoFrame{}));
  {
    std::lock_guard lk(script.mu);
    script.results.push_back(frame(std::nullopt, CaptureFrame::Pointer{7, 8, false}));
  }
  r = poll_until(h, 2);
  ASSERT_TRUE(std::holds_alternative<answer::SecureFrame>(r));
  EXPECT_EQ(std::get<answer::SecureFrame>(r), (answer::SecureFrame{3, "CorvaneSecure-77-1-0", 1920, 1080, 7, 8, false, false}));
  // An agent still at generation 1 is told the image is newer than what it saw.
  r = h.poll(1, 0ms);
  EXPECT_TRUE(std::get<answer::SecureFrame>(r).image);
  // A new start begins again at generation 1 with a new session number.
  EXPECT_TRUE(std::holds_alternative<answer::SecureStarted>(h.start({0, 0, 1, 1})));
  h.stop();
  EXPECT_EQ(script.prefixes.front(), "CorvaneSecure-77-1");
}

TEST_F(CaptureTest, AfterTheWatchdogPollsNeverNameTheClosedRing) {
  SecureCaptureHandler h("D:P(A;;GA;;;SY)", backend, clock, fast());
  ASSERT_TRUE(std::holds_alternative<answer::SecureStarted>(h.start({0, 0, 1920, 1080})));
  {
    std::lock_guard lk(script.mu);
    script.results.push_back(frame("CorvaneSecure-77-1-0"));
  }
  ASSERT_TRUE(std::holds_alternative<answer::SecureFrame>(poll_until(h, 1)));
  // A poll that comes while the ring closes: it too must not name the texture going away.
  std::mutex at_close_mu;
  std::optional<ServiceResponse> at_close;
  script.on_close = [&] {
    auto r = h.poll(0, 0ms);
    std::lock_guard lk(at_close_mu);
    at_close = std::move(r);
  };
  clock.advance(10s);  // no poll for 10 s
  for (int i = 0; i < 2000 && script.closed == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(script.closed, 1);
  const answer::Error not_running{ServiceErrorCode::Failed, "secure capture is not running"};
  {
    std::lock_guard lk(at_close_mu);
    EXPECT_EQ(at_close, std::optional<ServiceResponse>(not_running));
  }
  // An old generation would otherwise be answered with the closed texture's name.
  EXPECT_EQ(h.poll(0, 50ms), ServiceResponse(not_running));
  EXPECT_EQ(h.poll(2, 0ms), ServiceResponse(not_running));
}

TEST_F(CaptureTest, FiveQuickFailuresGiveUpWithTheLastError) {
  script.fail_opens = 5;
  SecureCaptureHandler h("D:P(A;;GA;;;SY)", backend, clock, fast());
  EXPECT_EQ(h.start({0, 0, 1, 1}), ServiceResponse(answer::Error{ServiceErrorCode::Failed,
                                                                 "DuplicateOutput (secure desktop): Access is denied."}));
  EXPECT_EQ(script.prefixes.size(), 5u);
  // Four failures and then a session: capture runs.
  script.fail_opens = 4;
  EXPECT_TRUE(std::holds_alternative<answer::SecureStarted>(h.start({0, 0, 1, 1})));
}

TEST_F(CaptureTest, TheUsersDesktopDuringCapturePausesIt) {
  SecureCaptureHandler h("D:P(A;;GA;;;SY)", backend, clock, fast());
  ASSERT_TRUE(std::holds_alternative<answer::SecureStarted>(h.start({0, 0, 1, 1})));
  script.secure = false;
  const answer::Error user{ServiceErrorCode::Failed, "the input desktop is the user's desktop"};
  ServiceResponse r;
  for (int i = 0; i < 200 && r != ServiceResponse(user); ++i) {
    clock.advance(50ms);  // a desktop check is due, whenever the session thread looks
    r = h.poll(0, 50ms);
  }
  EXPECT_EQ(r, ServiceResponse(user));
  script.secure = true;  // back on a secure desktop: a new session
  for (int i = 0; i < 400 && script.opened < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(script.opened, 2);
}

TEST_F(CaptureTest, TwoStopsAtOnceBothEndTheCapture) {
  SecureCaptureHandler h("D:P(A;;GA;;;SY)", backend, clock, fast());
  ASSERT_TRUE(std::holds_alternative<answer::SecureStarted>(h.start({0, 0, 1, 1})));
  // The capture thread is held inside an acquire while one stop waits for it and a second stop
  // (another pipe client's) comes and goes.
  std::promise<void> in_acquire, second_done;
  auto second = second_done.get_future().share();
  std::atomic<bool> armed{true};
  script.on_acquire = [&] {
    if (!armed.exchange(false)) return;
    in_acquire.set_value();
    second.wait_for(2s);
  };
  in_acquire.get_future().wait();
  auto first = std::async(std::launch::async, [&] { h.stop(); });
  const answer::Error not_running{ServiceErrorCode::Failed, "secure capture is not running"};
  while (h.poll(0, 0ms) != ServiceResponse(not_running)) std::this_thread::sleep_for(1ms);
  h.stop();
  second_done.set_value();
  EXPECT_EQ(first.wait_for(20s), std::future_status::ready) << "the first stop never ended";
  EXPECT_EQ(script.opened, 1);
  EXPECT_EQ(script.closed, 1);
}

}  // namespace
}  // namespace cv::service
