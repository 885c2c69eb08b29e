#include "platform-windows/capture_logic.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace cv::platform::win {
namespace {

using M = CaptureMode;
using K = MouseRecord::Kind;

LocalInput key(bool down, std::uint16_t hid) { return {LocalInput::Key{down, hid}}; }
LocalInput hotkey(std::uint32_t action) { return {LocalInput::Hotkey{action}}; }
LocalInput button(std::uint8_t b, bool down) { return {LocalInput::Button{b, down}}; }

TEST(WinCaptureLogic, KeysAreClassifiedByScanCodeThenVirtualKey) {
  struct Case {
    const char* what;
    std::uint32_t vk, scan;
    bool extended;
    ClassifiedKey want;
  };
  const Case cases[] = {
      {"A", 0x41, 0x1E, false, {0x04, 0x04}},
      {"right Alt", 0xA5, 0x38, true, {0xE6, 0xE6}},
      {"right Ctrl", 0xA3, 0x1D, true, {0xE4, 0xE4}},
      {"fake Ctrl of AltGr", 0xA2, 0x21D, false, {kFakeAltGrCtrl, std::nullopt}},
      {"fake Shift 2A", 0xA0, 0x2A, true, {kFakeShift, std::nullopt}},
      {"fake Shift 36", 0xA1, 0x36, true, {kFakeShift, std::nullopt}},
      {"left Shift", 0xA0, 0x2A, false, {0xE1, 0xE1}},
      {"Pause", 0x13, 0x45, false, {0x48, 0x48}},
      {"Num Lock", 0x90, 0x45, true, {0x53, 0x53}},
      {"Ctrl+Break", 0x03, 0x46, true, {0x48, 0x48}},
      {"Print Screen", 0x2C, 0x37, true, {0x46, 0x46}},
      {"Alt+SysRq", 0x2C, 0x54, false, {0x46, 0x46}},
      {"volume up", 0xAF, 0x30, true, {0x1E9, 0x1E9}},
      {"volume up without scan code", 0xAF, 0x00, true, {0x1E9, 0x1E9}},
      {"browser back", 0xA6, 0x6A, true, {0x324, 0x324}},
      {"mute from a large scan code", 0xAD, 0x1F0, false, {0x1E2, 0x1E2}},
      {"unknown key from a large scan code", 0x41, 0x1F0, false, {0x8041, std::nullopt}},
      {"OEM key in neither table", 0xE1, 0x5A, false, {0x80E1, std::nullopt}},
      {"virtual key above 0xFF keeps its low byte", 0x1E1, 0x5A, false, {0x80E1, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_key(c.vk, c.scan, c.extended), c.want) << c.what;
}

TEST(WinCaptureLogic, OnlyTheWholeMarkerMarksInjectedInput) {
  EXPECT_TRUE(carries_marker(kCaptureMarker));
  EXPECT_FALSE(carries_marker(0));
  EXPECT_FALSE(carries_marker(0xFFFFFFFF00000000ull | kCaptureMarker));
  EXPECT_FALSE(carries_marker(kCaptureMarker + 1));
}

// One event after another: what the hook reports and whether Windows still gets it. A reported
// key says that the desktop got it exactly when Windows still gets it.
struct KeyStep {
  ClassifiedKey key;
  bool down;
  CaptureMode mode;
  std::optional<LocalInput> event;
  bool swallow;
};

void run(CaptureLogic& logic, const std::vector<KeyStep>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const KeyStep& s = steps[i];
    std::optional<LocalInput> want = s.event;
    if (auto* k = want ? std::get_if<LocalInput::Key>(&want->event) : nullptr) k->to_desktop = !s.swallow;
    EXPECT_EQ(logic.keyboard(s.key, s.down, s.mode), (HookVerdict{want, s.swallow})) << "step " << i;
  }
}

const ClassifiedKey kA{0x04, 0x04}, kB{0x05, 0x05}, kX{0x1B, 0x1B}, kCtrl{0xE0, 0xE0}, kShift{0xE1, 0xE1};
const ClassifiedKey kOem{0x80E1, std::nullopt};

TEST(WinCaptureLogic, AKeyPressedLocallyIsReleasedLocallyAfterTheSwitch) {
  CaptureLogic logic;
  run(logic, {
                 {kA, true, M::Local, key(true, 0x04), false},
                 {kA, true, M::Remote, key(true, 0x04), true},  // auto-repeat after the switch
                 {kA, true, M::Remote, key(true, 0x04), true},
                 {kA, false, M::Remote, key(false, 0x04), false},  // Windows saw the press, it sees the release
                 {kA, true, M::Remote, key(true, 0x04), true},     // a new press now goes to the laptop
                 {kA, false, M::Remote, key(false, 0x04), true},
             });
  EXPECT_TRUE(logic.keys().local.empty());
  EXPECT_TRUE(logic.keys().remote.empty());
}

TEST(WinCaptureLogic, AKeyPressedRemotelyIsReleasedRemotelyAfterTheSwitch) {
  CaptureLogic logic;
  run(logic, {
                 {kB, true, M::Remote, key(true, 0x05), true},
                 {kB, true, M::Local, key(true, 0x05), true},
                 {kB, false, M::Local, key(false, 0x05), true},
                 {kB, true, M::Local, key(true, 0x05), false},
                 {kB, false, M::Local, key(false, 0x05), false},
                 {kB, false, M::Local, key(false, 0x05), false},  // a release never seen pressed reaches Windows
             });
}

TEST(WinCaptureLogic, KeysAreWithheldInTheViewerModeToo) {
  CaptureLogic logic;
  run(logic, {
                 {kA, true, M::Viewer, key(true, 0x04), true},
                 {kA, false, M::Viewer, key(false, 0x04), true},
             });
}

TEST(WinCaptureLogic, KeysWithoutAUsageAreTrackedButNotReported) {
  for (const CaptureMode mode : {M::Local, M::Remote, M::Viewer}) {
    CaptureLogic logic;
    const bool swallow = mode != M::Local;
    run(logic, {
                   {kOem, true, mode, std::nullopt, swallow},
                   {kOem, false, mode, std::nullopt, swallow},
                   {{kFakeAltGrCtrl, std::nullopt}, true, mode, std::nullopt, swallow},
                   {{kFakeAltGrCtrl, std::nullopt}, false, mode, std::nullopt, swallow},
               });
  }
}

TEST(WinCaptureLogic, AHotkeyFiresOnceAndItsKeyIsWithheld) {
  CaptureLogic logic({{3, 0x1B, 1 | 2}});  // Ctrl+Shift+X
  run(logic, {
                 {kCtrl, true, M::Local, key(true, 0xE0), false},
                 {kShift, true, M::Local, key(true, 0xE1), false},
                 {kX, true, M::Local, hotkey(3), true},
                 {kX, true, M::Local, std::nullopt, true},
                 {kX, false, M::Local, std::nullopt, true},
                 {kShift, false, M::Local, key(false, 0xE1), false},
                 {kCtrl, false, M::Local, key(false, 0xE0), false},
                 {kX, true, M::Local, key(true, 0x1B), false},  // without the modifiers X is X
                 {kX, false, M::Local, key(false, 0x1B), false},
             });
  EXPECT_TRUE(logic.keys().local.empty());
}

TEST(WinCaptureLogic, AKeyHeldWhenItsHotkeyFiresIsStillReleasedWhereItWent) {
  // Held locally: the release reaches Windows, so that the key does not stick on the PC.
  CaptureLogic local({{1, 0x1B, 1}});
  run(local, {
                 {kX, true, M::Local, key(true, 0x1B), false},
                 {kCtrl, true, M::Local, key(true, 0xE0), false},
                 {kX, true, M::Local, hotkey(1), true},
                 {kX, false, M::Local, key(false, 0x1B), false},
             });
  EXPECT_FALSE(local.keys().local.contains(0x1B));
  // Held on the laptop: its release is reported, so that the key does not stick over there,
  // and it does not stay recorded as remote, which would withhold its next local press.
  CaptureLogic remote({{1, 0x1B, 1}});
  run(remote, {
                  {kX, true, M::Remote, key(true, 0x1B), true},
                  {kCtrl, true, M::Remote, key(true, 0xE0), true},
                  {kX, true, M::Remote, hotkey(1), true},
                  {kX, false, M::Remote, key(false, 0x1B), true},
                  {kCtrl, false, M::Local, key(false, 0xE0), true},
                  {kX, true, M::Local, key(true, 0x1B), false},
              });
}

TEST(WinCaptureLogic, NewBindingsKeepTheKeysBeingWithheld) {
  CaptureLogic logic({{2, 0x04, 1}});
  run(logic, {
                 {kCtrl, true, M::Local, key(true, 0xE0), false},
                 {kA, true, M::Local, hotkey(2), true},
             });
  logic.set_bindings({{5, 0x05, 1}});
  run(logic, {
                 {kA, false, M::Local, std::nullopt, true},
                 {kB, true, M::Local, hotkey(5), true},
                 {kA, true, M::Local, key(true, 0x04), false},
             });
}

TEST(WinCaptureLogic, MouseIsWithheldOnlyWhileTheLaptopHasIt) {
  struct Case {
    MouseRecord rec;
    CaptureMode mode;
    std::optional<LocalInput> event;
    bool swallow;
  };
  const Case cases[] = {
      {{K::Move, 10, -20}, M::Local, LocalInput{LocalInput::Pointer{10, -20}}, false},
      {{K::Move, 10, -20}, M::Remote, std::nullopt, true},
      {{K::Move, 10, -20}, M::Viewer, LocalInput{LocalInput::Pointer{10, -20}}, false},
      {{K::Wheel, 0, 0, 0, -120}, M::Local, LocalInput{LocalInput::Wheel{0, -120}}, false},
      {{K::Wheel, 0, 0, 0, 240}, M::Remote, LocalInput{LocalInput::Wheel{0, 240}}, true},
      {{K::HWheel, 0, 0, 0, -30}, M::Remote, LocalInput{LocalInput::Wheel{-30, 0}}, true},
      {{K::HWheel, 0, 0, 0, 120}, M::Viewer, LocalInput{LocalInput::Wheel{120, 0}}, false},
      {{K::Other}, M::Remote, std::nullopt, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    CaptureLogic logic;
    EXPECT_EQ(logic.mouse(cases[i].rec, cases[i].mode), (HookVerdict{cases[i].event, cases[i].swallow})) << "case " << i;
  }
}

TEST(WinCaptureLogic, AButtonIsReleasedWhereItWasPressed) {
  CaptureLogic logic;
  const auto press = [&](std::uint8_t b, bool down, CaptureMode mode) {
    return logic.mouse({down ? K::ButtonDown : K::ButtonUp, 0, 0, b}, mode);
  };
  EXPECT_EQ(press(0, true, M::Local), (HookVerdict{button(0, true), false}));
  EXPECT_EQ(press(0, false, M::Remote), (HookVerdict{button(0, false), false}));
  EXPECT_EQ(press(4, true, M::Remote), (HookVerdict{button(4, true), true}));
  EXPECT_EQ(press(4, false, M::Local), (HookVerdict{button(4, false), true}));
  EXPECT_EQ(press(1, true, M::Viewer), (HookVerdict{button(1, true), false}));
  EXPECT_EQ(press(1, false, M::Viewer), (HookVerdict{button(1, false), false}));
  EXPECT_TRUE(logic.buttons().local.empty());
  EXPECT_TRUE(logic.buttons().remote.empty());
  // Buttons and keys are tracked apart: a button's code is no key.
  EXPECT_EQ(press(2, true, M::Remote).swallow, true);
  EXPECT_TRUE(logic.buttons().remote.contains(kButtonBase + 2));
  EXPECT_TRUE(logic.keys().remote.empty());
}

TEST(WinCaptureLogic, RawMotionIsRelativeOrTheDistanceBetweenAbsoluteRecords) {
  CaptureLogic logic;
  const auto motion = [](std::int32_t dx, std::int32_t dy) { return LocalInput{LocalInput::RawMotion{dx, dy}}; };
  EXPECT_EQ(logic.raw_motion({false, 3, -4}), motion(3, -4));
  EXPECT_EQ(logic.raw_motion({false, 0, 0}), std::nullopt);
  // Absolute: the first record only sets the origin; 65535 is the far edge of the screen.
  EXPECT_EQ(logic.raw_motion({true, 32768, 0, 1920, 1080}), std::nullopt);  // 960, 0
  EXPECT_EQ(logic.raw_motion({true, 65535, 65535, 1920, 1080}), motion(960, 1080));
  EXPECT_EQ(logic.raw_motion({true, 65535, 65535, 1920, 1080}), std::nullopt);
  // A relative record in between starts the absolute ones afresh.
  EXPECT_EQ(logic.raw_motion({false, 1, 0}), motion(1, 0));
  EXPECT_EQ(logic.raw_motion({true, 0, 0, 1920, 1080}), std::nullopt);
  EXPECT_EQ(logic.raw_motion({true, 100, 0, 1920, 1080}), motion(2, 0));  // 100*1920/65535 = 2.93
}

TEST(WinCaptureLogic, TrackPressed) {
  PressedSets s;
  EXPECT_FALSE(track_pressed(s, 7, true, false));
  EXPECT_TRUE(track_pressed(s, 7, true, true));  // repeat of a local press, now withheld
  EXPECT_TRUE(s.local.contains(7));
  EXPECT_FALSE(track_pressed(s, 7, false, true));
  EXPECT_TRUE(track_pressed(s, 8, true, true));
  EXPECT_TRUE(track_pressed(s, 8, true, false));  // repeat of a withheld press stays withheld
  EXPECT_TRUE(track_pressed(s, 8, false, false));
  EXPECT_FALSE(track_pressed(s, 8, false, true));  // nothing held: the release passes
  EXPECT_TRUE(s.local.empty());
  EXPECT_TRUE(s.remote.empty());
}

}  // namespace
}  // namespace cv::platform::win
