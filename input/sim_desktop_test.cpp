// The simulated desktop behaves like the real facilities as far as input sharing can tell.
#include "platform-sim/sim_desktop.hpp"

#include <gtest/gtest.h>

#include "input/hotkeys.hpp"

namespace cv::platform::sim {
namespace {
using namespace std::chrono_literals;

ScreenInfo info(std::uint32_t id, std::int32_t x, std::uint32_t w, std::uint32_t h, float scale = 1.0f) {
  ScreenInfo s;
  s.id = id, s.x = x, s.y = 0, s.width = w, s.height = h, s.scale = scale, s.primary = id == 0, s.name = "sim";
  return s;
}

struct Capturing {
  std::shared_ptr<SimDesktop> desktop =
      std::make_shared<SimDesktop>(std::vector{info(0, 0, 1920, 1080), info(1, 1920, 2560, 1440, 1.5f)});
  std::shared_ptr<SimCapture> capture = std::make_shared<SimCapture>(desktop);
  std::vector<LocalInput> events;
  Capturing() {
    capture->set_hotkeys(input::to_capture_bindings(input::resolve_hotkeys({}).bindings));
    EXPECT_TRUE(capture->start([this](LocalInput e) {
      events.push_back(e);
      return true;
    }));
  }
};

TEST(SimDesktop, CursorStaysOnTheMonitors) {
  Capturing c;
  EXPECT_EQ(c.desktop->cursor(), (CursorPos{960, 540}));
  c.desktop->move_cursor(5000, 0);
  EXPECT_EQ(c.desktop->cursor(), (CursorPos{4479, 540}));
  c.desktop->move_cursor(-2000, 1000);  // into the second monitor's lower part
  EXPECT_EQ(c.desktop->cursor(), (CursorPos{2479, 1439}));
  c.desktop->set_cursor(-50, 300);
  EXPECT_EQ(c.desktop->cursor(), (CursorPos{0, 300}));
}

TEST(SimCapture, StartTwiceFails) {
  Capturing c;
  const auto second = c.capture->start([](LocalInput) { return true; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "input capture already started");
}

TEST(SimCapture, RemoteModeSwallowsTheMouseAndReportsRawMotion) {
  Capturing c;
  c.capture->set_remote(CaptureMode::Remote);
  EXPECT_FALSE(c.capture->feed(user::Move{10, 0}));
  EXPECT_EQ(c.desktop->cursor(), (CursorPos{960, 540}));
  EXPECT_EQ(c.events, (std::vector<LocalInput>{{LocalInput::RawMotion{10, 0}}}));
  EXPECT_FALSE(c.capture->feed(user::Wheel{0, 120}));
  EXPECT_FALSE(c.capture->feed(user::Button{0, true}));
  c.capture->set_remote(CaptureMode::Viewer);
  c.events.clear();
  EXPECT_TRUE(c.capture->feed(user::Move{10, 0}));
  EXPECT_EQ(c.events, (std::vector<LocalInput>{{LocalInput::Pointer{970, 540}}, {LocalInput::RawMotion{10, 0}}}));
  EXPECT_FALSE(c.capture->feed(user::Key{4, true}));  // keys go to the viewer
}

TEST(SimCapture, AnUpGoesWhereItsDownWent) {
  Capturing c;
  EXPECT_TRUE(c.capture->feed(user::Key{4, true}));
  c.capture->set_remote(CaptureMode::Remote);
  EXPECT_FALSE(c.capture->feed(user::Key{4, true}));  // auto-repeat swallowed
  EXPECT_TRUE(c.capture->feed(user::Key{4, false}));  // the up reaches the desktop
  EXPECT_FALSE(c.capture->feed(user::Key{5, true}));
  c.capture->set_remote(CaptureMode::Local);
  EXPECT_FALSE(c.capture->feed(user::Key{5, false}));
  EXPECT_TRUE(c.capture->desktop_keys().empty());
  EXPECT_TRUE(c.capture->feed(user::Button{0, true}));
  c.capture->set_remote(CaptureMode::Remote);
  EXPECT_TRUE(c.capture->feed(user::Button{0, false}));
}

// The lock state is what the desktop's keys made it: a press it gets toggles (its repeats do
// not), a press the capture withholds for the laptop does not, and a reading is of that moment.
TEST(SimCapture, LockKeysFollowThePressesTheDesktopGets) {
  Capturing c;
  EXPECT_TRUE(c.capture->feed(user::Key{57, true}));
  EXPECT_EQ(c.desktop->lock_keys(), (LockKeys{true, false, false}));
  EXPECT_TRUE(c.capture->feed(user::Key{57, true}));  // the key repeats while held
  EXPECT_TRUE(c.capture->feed(user::Key{57, false}));
  EXPECT_EQ(c.desktop->lock_keys(), (LockKeys{true, false, false}));
  c.capture->set_remote(CaptureMode::Remote);
  EXPECT_FALSE(c.capture->feed(user::Key{83, true}));
  EXPECT_FALSE(c.capture->feed(user::Key{83, false}));
  EXPECT_EQ(c.desktop->lock_keys(), (LockKeys{true, false, false}));
  c.capture->set_remote(CaptureMode::Local);
  c.capture->stop();  // without the hooks the desktop still gets its keys
  EXPECT_TRUE(c.capture->feed(user::Key{71, true}));
  EXPECT_TRUE(c.capture->feed(user::Key{71, false}));
  EXPECT_EQ(c.desktop->lock_keys(), (LockKeys{true, false, true}));
}

TEST(SimCapture, HotkeyFiresOnceAndIsWithheld) {
  Capturing c;
  for (std::uint16_t k : {224, 226, 225}) EXPECT_TRUE(c.capture->feed(user::Key{k, true}));
  c.events.clear();
  EXPECT_FALSE(c.capture->feed(user::Key{42, true}));
  EXPECT_FALSE(c.capture->feed(user::Key{42, true}));
  EXPECT_FALSE(c.capture->feed(user::Key{42, false}));
  EXPECT_EQ(c.events, (std::vector<LocalInput>{{LocalInput::Hotkey{9}}}));
}

TEST(SimCapture, AKeyHeldForTheLaptopThatBecomesAHotkeyIsReleasedThere) {
  Capturing c;
  c.capture->set_remote(CaptureMode::Remote);
  EXPECT_FALSE(c.capture->feed(user::Key{42, true}));  // held for the laptop
  for (std::uint16_t k : {224, 226, 225}) EXPECT_FALSE(c.capture->feed(user::Key{k, true}));
  c.events.clear();
  EXPECT_FALSE(c.capture->feed(user::Key{42, true}));  // its auto-repeat fires the hotkey
  EXPECT_FALSE(c.capture->feed(user::Key{42, false}));
  EXPECT_EQ(c.events, (std::vector<LocalInput>{{LocalInput::Hotkey{9}}, {LocalInput::Key{false, 42}}}));
  c.events.clear();
  // The next press is the laptop's again, not withheld as a leftover.
  for (std::uint16_t k : {224, 226, 225}) EXPECT_FALSE(c.capture->feed(user::Key{k, false}));
  EXPECT_FALSE(c.capture->feed(user::Key{42, true}));
  EXPECT_EQ(c.events.back(), (LocalInput{LocalInput::Key{true, 42}}));
}

TEST(ScriptPlayer, PlaysAtTheScriptedRate) {
  Capturing c;
  ManualClock clock;
  UserScript script;
  script.motion(0ms, 1, 0, 1000, 100).tap(50ms, 4);
  ScriptPlayer player(script, c.capture, clock);
  EXPECT_EQ(player.pump(), 1u);  // the motion at 0 ms
  clock.advance(9ms);
  EXPECT_EQ(player.pump(), 9u);
  clock.advance(41ms);
  EXPECT_EQ(player.pump(), 42u);  // 41 motions and the key press at 50 ms
  clock.advance(1s);
  EXPECT_EQ(player.pump(), 50u);  // 49 motions and the release at 90 ms
  EXPECT_TRUE(player.done());
  EXPECT_EQ(c.desktop->cursor(), (CursorPos{1060, 540}));
}

TEST(SimInjector, RecordsAndReleases) {
  auto desktop = std::make_shared<SimDesktop>(std::vector{info(0, 0, 1920, 1080)});
  SimInjector inj(desktop);
  inj.key(0x2C, true);
  inj.key(0x04, true);
  inj.key(0x400, true);  // names no key
  inj.button(MouseButton::Right, true);
  EXPECT_EQ(desktop->held_keys(), (std::set<std::uint16_t>{0x04, 0x2C}));
  inj.release_all();
  EXPECT_TRUE(desktop->nothing_held());
  inj.key(57, true);
  inj.key(57, false);
  EXPECT_TRUE(inj.lock_keys().caps);
  EXPECT_EQ(inj.calls().size(), 7u);
}

}  // namespace
}  // namespace cv::platform::sim
