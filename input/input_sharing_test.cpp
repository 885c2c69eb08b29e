#include "input/input_sharing.hpp"

#include <gtest/gtest.h>

#include "input/hotkeys.hpp"
#include "input/test_support.hpp"
#include "platform-sim/sim_desktop.hpp"

namespace cv::input {
namespace {
using namespace test;
using namespace std::chrono_literals;
namespace pb = corvane::v1;
namespace sim = platform::sim;

platform::ScreenInfo info(std::uint32_t id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  platform::ScreenInfo s;
  s.id = id, s.x = x, s.y = y, s.width = w, s.height = h, s.primary = true, s.name = "sim";
  return s;
}

// One simulated machine with its facilities and its input sharing.
struct Machine {
  Machine(bool pc, platform::ScreenInfo screen)
      : desktop(std::make_shared<sim::SimDesktop>(std::vector{screen})),
        injector(std::make_shared<sim::SimInjector>(desktop)),
        screens(std::make_shared<sim::SimDesktopScreens>(desktop)),
        capture(std::make_shared<sim::SimCapture>(desktop)),
        sharing(pc, {}, pc ? kPc : kLaptop, injector, screens) {}
  std::shared_ptr<sim::SimDesktop> desktop;
  std::shared_ptr<sim::SimInjector> injector;
  std::shared_ptr<sim::SimDesktopScreens> screens;
  std::shared_ptr<sim::SimCapture> capture;
  InputSharing sharing;
};

// Both machines and the engine steps between them: the PC's 1920 x 1080 monitor with the
// laptop's 1920 x 1200 screen placed on its right.
struct TwoMachines {
  Machine pc{true, info(0, 0, 0, 1920, 1080)};
  Machine laptop{false, info(0, 0, 0, 1920, 1200)};
  bool session = false;
  std::vector<platform::LocalInput> captured;

  TwoMachines() {
    const auto layout = layout_in_dips({{kPc, {screen(0, 0, 0, 1920, 1080)}}, {kLaptop, {screen(0, 0, 0, 1920, 1200)}}},
                                       {place(kPc, 0, 0, 0), place(kLaptop, 0, 1920, 0)}, 1);
    pc.sharing.router().set_screens({screen(0, 0, 0, 1920, 1080)});
    pc.sharing.set_layout(layout);
    laptop.sharing.set_layout(layout);
    pc.capture->set_hotkeys(to_capture_bindings(resolve_hotkeys({}).bindings));
    EXPECT_TRUE(pc.capture->start([this](platform::LocalInput e) {
      captured.push_back(e);
      return true;
    }));
  }
  void up() {
    session = true;
    apply(pc.sharing.session_up(kLaptop), false);
    (void)laptop.sharing.session_up(kPc);
    laptop.sharing.set_layout(pc.sharing.router().layout());
  }
  void down() {
    session = false;
    apply(pc.sharing.session_down(), false);
    (void)laptop.sharing.session_down();
  }
  void apply(const RouterActions& actions, bool forward) {
    for (const auto& a : actions) {
      if (const auto* s = std::get_if<act::Send>(&a)) {
        if (session && (forward || s->event.has_leave())) to_laptop(s->event);
      } else if (const auto* m = std::get_if<act::SetRemote>(&a)) {
        pc.capture->set_remote(m->mode);
      } else if (const auto* w = std::get_if<act::WarpCursor>(&a)) {
        pc.capture->warp_cursor(w->x, w->y);
      }
    }
  }
  void to_laptop(const pb::InputEvent& e) {
    auto r = laptop.sharing.on_peer_input(e);
    for (const auto& back : r.send_back) apply(pc.sharing.on_peer_input(back).actions, true);
  }
  // The user at the PC; everything the capture reports goes through the PC's router.
  void user(const sim::UserAction& a, SteadyTime now = t0()) {
    (void)pc.capture->feed(a);
    auto events = std::exchange(captured, {});
    for (const auto& e : events) apply(pc.sharing.on_local_input(e, now), true);
  }
  // The user is quicker than the PC's engine: each action is captured under the capture mode
  // of its moment before the engine routes the first of them.
  void burst(std::initializer_list<sim::UserAction> actions) {
    for (const auto& a : actions) (void)pc.capture->feed(a);
    auto events = std::exchange(captured, {});
    for (const auto& e : events) apply(pc.sharing.on_local_input(e, t0()), true);
  }
  void cross() {
    pc.desktop->set_cursor(1900, 500);
    user(sim::user::Move{40, 0});
    ASSERT_TRUE(pc.sharing.router().remote());
    ASSERT_TRUE(laptop.sharing.inject()->active());
  }
  void hold_keys() {
    for (std::uint16_t k : {225, 4, 0xE2}) user(sim::user::Key{k, true});
    user(sim::user::Button{0, true});
    ASSERT_FALSE(laptop.desktop->nothing_held());
  }
};

TEST(InputSharing, UserCrossesToTheLaptopAndBack) {
  TwoMachines m;
  m.up();
  m.cross();
  EXPECT_EQ(m.pc.capture->mode(), platform::CaptureMode::Remote);
  // The PC's cursor stays; the laptop's moves.
  const auto before = m.laptop.desktop->cursor();
  m.user(sim::user::Move{0, 30});
  EXPECT_EQ(m.pc.desktop->cursor(), (platform::CursorPos{1919, 500}));
  EXPECT_EQ(m.laptop.desktop->cursor().y, before.y + 30);
  // Push out of the laptop's left edge: EdgeHit, control back, the PC's cursor at the entry point.
  for (int i = 0; i < 5 && m.pc.sharing.router().remote(); ++i) m.user(sim::user::Move{-800, 0});
  EXPECT_FALSE(m.pc.sharing.router().remote());
  EXPECT_EQ(m.pc.capture->mode(), platform::CaptureMode::Local);
  EXPECT_EQ(m.pc.desktop->cursor().x, 1917);
  EXPECT_FALSE(m.laptop.sharing.inject()->active());
}

// A person presses Caps Lock and moves on to the laptop at once: each entry carries the PC's
// lock keys as they are at the crossing, not as some earlier reading had them.
TEST(InputSharing, ACrossingCarriesTheLockKeysOfThatMoment) {
  TwoMachines m;
  m.up();
  m.laptop.desktop->set_lock_keys({false, true, false});  // only the laptop has Num Lock on
  for (int round = 0; round < 4; ++round) {
    m.user(sim::user::Key{57, true});
    m.user(sim::user::Key{57, false});
    const bool caps = round % 2 == 0;
    ASSERT_EQ(m.pc.desktop->lock_keys(), (platform::LockKeys{caps, false, false})) << round;
    m.cross();
    EXPECT_EQ(m.laptop.desktop->lock_keys(), (platform::LockKeys{caps, false, false})) << round;
    for (int i = 0; i < 5 && m.pc.sharing.router().remote(); ++i) m.user(sim::user::Move{-800, 0});
    ASSERT_FALSE(m.pc.sharing.router().remote());
  }
  // Pressed while the laptop has the input, Caps Lock toggles there only.
  m.cross();
  m.user(sim::user::Key{57, true});
  m.user(sim::user::Key{57, false});
  EXPECT_EQ(m.pc.desktop->lock_keys(), (platform::LockKeys{false, false, false}));
  EXPECT_EQ(m.laptop.desktop->lock_keys(), (platform::LockKeys{true, false, false}));
}

// Caps Lock pressed in the instant after the crossing movement, before the capture heard of
// the crossing: the PC's desktop got the press, so the laptop does not get it as well but is
// set to the PC's new state; a letter typed then comes out on the PC only.
TEST(InputSharing, APressTheDesktopGotBeforeTheCaptureSwitchedStaysHome) {
  TwoMachines m;
  m.up();
  for (int round = 0; round < 4; ++round) {
    const bool caps = round % 2 == 0;
    m.pc.desktop->set_cursor(1900, 500);
    m.laptop.injector->clear_calls();
    m.burst({sim::user::Move{40, 0}, sim::user::Key{57, true}, sim::user::Key{57, false}, sim::user::Key{4, true},
             sim::user::Key{4, false}});
    ASSERT_TRUE(m.pc.sharing.router().remote()) << round;
    EXPECT_EQ(m.pc.desktop->lock_keys(), (platform::LockKeys{caps, false, false})) << round;
    EXPECT_EQ(m.laptop.desktop->lock_keys(), (platform::LockKeys{caps, false, false})) << round;
    for (const auto& c : m.laptop.injector->calls())
      EXPECT_FALSE(c.op == sim::InjectedCall::Op::Key && c.a == 4 && c.b) << "the letter came out on the laptop too";
    for (int i = 0; i < 5 && m.pc.sharing.router().remote(); ++i) m.user(sim::user::Move{-800, 0});
    ASSERT_FALSE(m.pc.sharing.router().remote());
  }
}

TEST(InputSharing, NoKeyStaysPressedAfterSessionEnd) {
  TwoMachines m;
  m.up();
  m.cross();
  m.hold_keys();
  m.down();
  EXPECT_TRUE(m.laptop.desktop->nothing_held());
  EXPECT_FALSE(m.pc.sharing.router().remote());
  EXPECT_EQ(m.pc.capture->mode(), platform::CaptureMode::Local);
  EXPECT_EQ(m.laptop.sharing.inject(), nullptr);
}

TEST(InputSharing, NoKeyStaysPressedAfterALossMidCrossing) {
  TwoMachines m;
  m.up();
  m.cross();
  m.hold_keys();
  // The connection drops before the laptop hears anything more; then the next session comes up.
  m.session = false;
  (void)m.laptop.sharing.session_down();
  EXPECT_TRUE(m.laptop.desktop->nothing_held());
  m.apply(m.pc.sharing.session_down(), false);
  m.up();
  EXPECT_FALSE(m.pc.sharing.router().remote());
  EXPECT_FALSE(m.laptop.sharing.inject()->active());
  m.user(sim::user::Key{5, true});  // stays on the PC
  EXPECT_TRUE(m.laptop.desktop->nothing_held());
}

TEST(InputSharing, NoKeyStaysPressedAfterEmergencyRelease) {
  TwoMachines m;
  m.up();
  m.cross();
  m.hold_keys();
  // Ctrl+Alt+Shift+Backspace: Shift is held already.
  for (std::uint16_t k : {224, 226, 42}) m.user(sim::user::Key{k, true});
  EXPECT_FALSE(m.pc.sharing.router().remote());
  EXPECT_EQ(m.pc.capture->mode(), platform::CaptureMode::Local);
  EXPECT_TRUE(m.laptop.desktop->nothing_held());
  // Releasing the keys now goes to the PC, where they were pressed... or not at all.
  for (std::uint16_t k : {42, 226, 224, 225, 4, 0xE2}) m.user(sim::user::Key{k, false});
  m.user(sim::user::Button{0, false});
  EXPECT_TRUE(m.laptop.desktop->nothing_held());
  EXPECT_TRUE(m.pc.capture->desktop_keys().empty());
}

TEST(InputSharing, ThePcActsOnNothingFromTheLaptopButEdgeHit) {
  TwoMachines m;
  m.up();
  EXPECT_EQ(m.pc.sharing.inject(), nullptr);
  pb::InputEvent enter;
  enter.mutable_enter()->set_edge(0);
  pb::InputEvent k;
  k.mutable_key()->set_hid(4), k.mutable_key()->set_down(true);
  pb::InputEvent b;
  b.mutable_mouse_button()->set_button(1), b.mutable_mouse_button()->set_down(true);
  for (const auto& e : {enter, k, b}) {
    const auto r = m.pc.sharing.on_peer_input(e);
    EXPECT_TRUE(r.actions.empty());
    EXPECT_TRUE(r.send_back.empty());
  }
  EXPECT_TRUE(m.pc.injector->calls().empty());
  EXPECT_TRUE(m.pc.desktop->nothing_held());
}

TEST(InputSharing, TheLaptopIgnoresJumpCursorLockAndEdgeHit) {
  TwoMachines m;
  m.up();
  EXPECT_TRUE(m.laptop.sharing.request_jump(t0()).empty());
  EXPECT_TRUE(m.laptop.sharing.request_cursor_lock(true, t0()).empty());
  EXPECT_FALSE(m.laptop.sharing.router().cursor_locked());
  EXPECT_TRUE(m.laptop.sharing.on_local_input(hotkey(HotkeyAction::JumpOther), t0()).empty());
  pb::InputEvent hit;
  hit.mutable_edge_hit()->set_edge(2);
  EXPECT_TRUE(m.laptop.sharing.on_peer_input(hit).actions.empty());
  EXPECT_FALSE(m.laptop.sharing.router().remote());
}

TEST(InputSharing, JumpWhileDisconnectedKeepsInputOnThePc) {
  TwoMachines m;
  EXPECT_TRUE(m.pc.sharing.request_jump(t0()).empty());
  m.up();
  m.down();
  EXPECT_TRUE(m.pc.sharing.request_jump(t0()).empty());
  m.user(sim::user::Key{4, true});
  EXPECT_FALSE(m.pc.sharing.router().remote());
  EXPECT_EQ(m.pc.capture->mode(), platform::CaptureMode::Local);
  EXPECT_EQ(m.pc.capture->desktop_keys(), (std::set<std::uint16_t>{4}));
}

TEST(InputSharing, JumpHotkeyAndUiRequests) {
  TwoMachines m;
  m.up();
  m.user(sim::user::Key{224, true}), m.user(sim::user::Key{226, true}), m.user(sim::user::Key{225, true});
  m.user(sim::user::Key{44, true});  // Ctrl+Alt+Shift+Space
  EXPECT_TRUE(m.pc.sharing.router().remote());
  // The laptop got the modifiers again after Enter, and the pointer in its centre.
  EXPECT_EQ(m.laptop.desktop->held_keys(), (std::set<std::uint16_t>{224, 225, 226}));
  EXPECT_EQ(m.laptop.desktop->cursor(), (platform::CursorPos{960, 600}));
  for (std::uint16_t k : {44, 225, 226, 224}) m.user(sim::user::Key{k, false});
  EXPECT_TRUE(m.laptop.desktop->nothing_held());
  EXPECT_EQ(describe(m.pc.sharing.request_cursor_lock(true, t0())), (Texts{"Hotkey(lock_cursor)"}));
  EXPECT_TRUE(m.pc.sharing.request_cursor_lock(true, t0()).empty());
}

TEST(InputSharing, TickIsArmedOncePerMotionBurst) {
  TwoMachines m;
  m.up();
  m.cross();
  (void)m.laptop.sharing.on_input_tick();  // the tick the crossing's own motion armed
  int armed = 0;
  for (int i = 0; i < 10; ++i) {
    pb::InputEvent e;
    e.mutable_mouse_rel()->set_dx(1);
    armed += m.laptop.sharing.on_peer_input(e).arm_tick ? 1 : 0;
  }
  EXPECT_EQ(armed, 1);
  (void)m.laptop.sharing.on_input_tick();
  pb::InputEvent k;
  k.mutable_key()->set_hid(4);
  EXPECT_FALSE(m.laptop.sharing.on_peer_input(k).arm_tick);
  pb::InputEvent e;
  e.mutable_mouse_rel()->set_dx(1);
  EXPECT_TRUE(m.laptop.sharing.on_peer_input(e).arm_tick);
}

}  // namespace
}  // namespace cv::input
