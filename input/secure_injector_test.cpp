#include "input/secure_injector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform-sim/sim_desktop.hpp"

namespace cv::input {
namespace {
using namespace std::chrono_literals;
namespace sim = platform::sim;

struct Probe final : DesktopProbe {
  bool secure = false;
  int asked = 0;
  bool input_desktop_is_secure() override {
    ++asked;
    return secure;
  }
};

struct Sink final : HelperSink {
  bool reachable = true;
  std::vector<std::string> sent;
  bool send(const HelperInput& r) override {
    if (!reachable) return false;
    sent.push_back(std::holds_alternative<helper::ReleaseAll>(r) ? "release_all"
                   : std::holds_alternative<helper::Key>(r)      ? "key"
                                                                 : "other");
    return true;
  }
};

struct Fixture {
  ManualClock clock;
  std::shared_ptr<sim::SimDesktop> desktop = std::make_shared<sim::SimDesktop>(std::vector<platform::ScreenInfo>{});
  std::shared_ptr<sim::SimInjector> inner = std::make_shared<sim::SimInjector>(desktop);
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  SecureInjector injector{inner, probe, sink, clock};
};

TEST(SecureInjector, FollowsTheInputDesktop) {
  Fixture f;
  f.injector.key(4, true);
  EXPECT_EQ(f.desktop->held_keys(), (std::set<std::uint16_t>{4}));
  f.probe->secure = true;
  f.clock.advance(100ms);
  f.injector.key(5, true);
  // Entering the secure desktop let go of everything on the user's desktop first.
  EXPECT_TRUE(f.desktop->nothing_held());
  EXPECT_EQ(f.sink->sent, (std::vector<std::string>{"key"}));
  f.probe->secure = false;
  f.clock.advance(100ms);
  f.injector.key(6, true);
  EXPECT_EQ(f.sink->sent, (std::vector<std::string>{"key", "release_all"}));
  EXPECT_EQ(f.desktop->held_keys(), (std::set<std::uint16_t>{6}));
}

TEST(SecureInjector, NoHelperReleaseWithoutHelperInput) {
  Fixture f;
  f.injector.key(4, true);
  f.probe->secure = true;
  f.clock.advance(100ms);
  f.injector.lock_keys();
  f.probe->secure = false;
  f.clock.advance(100ms);
  f.injector.key(4, false);
  EXPECT_TRUE(f.sink->sent.empty());
}

TEST(SecureInjector, LooksAtTheDesktopAtMostEvery100ms) {
  Fixture f;
  f.injector.key(4, true);
  f.clock.advance(50ms);
  f.injector.key(4, false);
  EXPECT_EQ(f.probe->asked, 1);
  f.clock.advance(50ms);
  f.injector.key(4, true);
  EXPECT_EQ(f.probe->asked, 2);
}

TEST(SecureInjector, UnreachableHelperFallsBackToLocalInjection) {
  Fixture f;
  f.probe->secure = true;
  f.sink->reachable = false;
  f.injector.key(4, true);
  EXPECT_EQ(f.desktop->held_keys(), (std::set<std::uint16_t>{4}));
  f.injector.release_all();
  EXPECT_TRUE(f.desktop->nothing_held());
  EXPECT_TRUE(f.sink->sent.empty());
}

TEST(SecureInjector, ReleaseAllReachesTheHelperOnlyAfterHelperInput) {
  Fixture f;
  f.probe->secure = true;
  f.injector.button(platform::MouseButton::Left, true);
  f.injector.release_all();
  f.injector.release_all();
  EXPECT_EQ(f.sink->sent, (std::vector<std::string>{"other", "release_all"}));
}

// The system's view of which virtual keys are down, and what the release injected.
struct KeyState final : KeyStateSystem {
  std::set<std::uint8_t> down;
  std::vector<StuckRelease> sent;
  bool key_down(std::uint8_t vk) override { return down.contains(vk); }
  std::uint16_t scan_code_ex(std::uint8_t vk) override { return vk == 165 ? 0xE038 : vk == 162 ? 0x1D : vk == 67 ? 0x2E : 0; }
  std::uint32_t send(const std::vector<StuckRelease>& records) override {
    for (const auto& r : records) {
      sent.push_back(r);
      down.erase(r.vk);
    }
    return static_cast<std::uint32_t>(records.size());
  }
};

TEST(StuckKeys, KeysBeforeModifiersAndNothingLeftDown) {
  KeyState ks;
  ks.down = {162, 67, 1, 6, 165, 16, 17};  // the generic codes are never asked for
  release_stuck_keys(ks);
  std::vector<std::uint8_t> order;
  for (const auto& r : ks.sent) order.push_back(r.vk);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{1, 6, 67, 162, 165}));
  EXPECT_EQ(ks.down, (std::set<std::uint8_t>{16, 17}));
  EXPECT_EQ(ks.sent[0].kind, StuckRelease::Kind::Mouse);
  EXPECT_EQ(ks.sent[1].button, platform::MouseButton::Extra2);
  EXPECT_EQ(ks.sent[2], (StuckRelease{StuckRelease::Kind::Keyboard, 67, platform::MouseButton::Left, 0x2E, false}));
  EXPECT_TRUE(ks.sent[4].extended);   // right Alt: E0 scan code
  EXPECT_FALSE(ks.sent[3].extended);  // left Ctrl
}

TEST(StuckKeys, NothingDownSendsNothing) {
  KeyState ks;
  release_stuck_keys(ks);
  EXPECT_TRUE(ks.sent.empty());
  const auto c = stuck_key_candidates();
  EXPECT_EQ(c.size(), 254u - 5u);
  EXPECT_EQ(std::ranges::count(c, 229), 0);
}

TEST(StuckKeys, ExtendedByCodeList) {
  const auto plan = plan_stuck_key_release({33, 45, 91, 111, 144, 163, 200}, [](std::uint8_t) { return std::uint16_t{0x10}; });
  std::vector<bool> ext;
  for (const auto& r : plan) ext.push_back(r.extended);
  // Order: non-modifiers ascending, then 91 and 163.
  EXPECT_EQ(plan.back().vk, 163);
  EXPECT_EQ(ext, (std::vector<bool>{true, true, true, true, false, true, true}));
}

}  // namespace
}  // namespace cv::input
