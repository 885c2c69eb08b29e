#include "platform-windows/input_injector.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform-windows/keymap.hpp"

namespace cv::platform::win {
namespace {

// Records every SendInput call; the cursor lands where the script says.
struct FakeSystem final : InjectorSystem {
  std::vector<std::vector<INPUT>> calls;
  UINT accept = UINT_MAX;  // records injected per call
  RECT screen{0, 0, 1920, 1080};
  std::optional<POINT> cursor;
  std::vector<POINT> set_calls;
  SHORT states[256]{};
  UINT send_input(std::span<INPUT> r) override {
    calls.emplace_back(r.begin(), r.end());
    return std::min<UINT>(accept, static_cast<UINT>(r.size()));
  }
  DWORD last_error() override { return ERROR_ACCESS_DENIED; }
  RECT virtual_screen() override { return screen; }
  std::optional<POINT> cursor_pos() override { return cursor; }
  bool set_cursor_pos(int x, int y) override {
    set_calls.push_back(POINT{x, y});
    return true;
  }
  SHORT key_state(int vk) override { return states[vk & 0xFF]; }
};

class InjectorTest : public ::testing::Test {
protected:
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  WinInputInjector inj{sys};
  const INPUT& only() {
    EXPECT_EQ(sys->calls.size(), 1u);
    EXPECT_EQ(sys->calls.back().size(), 1u);
    return sys->calls.back().front();
  }
};

TEST_F(InjectorTest, KeysGoByScanCodeOrByVirtualKey) {
  struct Case {
    std::uint16_t code;
    bool down;
    WORD vk, scan;
    DWORD flags;
  };
  for (const Case& c : {
           Case{0x04, true, 0, 0x1E, KEYEVENTF_SCANCODE},
           Case{0x04, false, 0, 0x1E, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP},
           Case{0xE4, true, 0, 0x1D, KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY},  // right Ctrl
           Case{0x1E9, true, VK_VOLUME_UP, 0x30, KEYEVENTF_EXTENDEDKEY},
           Case{0x48, true, VK_PAUSE, 0x45, 0},
           Case{0x53, true, 0, 0x45, KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY},  // Num Lock
           Case{0x46, true, 0, 0x37, KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY},  // Print Screen
           Case{0x32, true, 0, 0x2B, KEYEVENTF_SCANCODE},                          // non-US #
       }) {
    sys->calls.clear();
    inj.key(c.code, c.down);
    const INPUT& in = only();
    EXPECT_EQ(in.type, static_cast<DWORD>(INPUT_KEYBOARD)) << c.code;
    EXPECT_EQ(in.ki.wVk, c.vk) << c.code;
    EXPECT_EQ(in.ki.wScan, c.scan) << c.code;
    EXPECT_EQ(in.ki.dwFlags, c.flags) << c.code;
    EXPECT_EQ(in.ki.time, 0u);
    EXPECT_EQ(in.ki.dwExtraInfo, kCaptureMarker);
  }
}

TEST_F(InjectorTest, CodesWithoutAKeyAreNeitherInjectedNorHeld) {
  inj.key(0x66, true);
  inj.key(0x400, true);
  inj.key(0xFFFF, true);
  EXPECT_TRUE(sys->calls.empty());
  inj.release_all();
  EXPECT_TRUE(sys->calls.empty());
}

TEST_F(InjectorTest, EveryListedUsageHasAScanCodeOrVirtualKey) {
  std::vector<std::uint16_t> codes;
  for (std::uint16_t c = 0x04; c <= 0x65; ++c) codes.push_back(c);
  for (std::uint16_t c = 0x67; c <= 0x73; ++c) codes.push_back(c);
  for (std::uint16_t c = 0x87; c <= 0x8B; ++c) codes.push_back(c);
  for (std::uint16_t c = 0xE0; c <= 0xE7; ++c) codes.push_back(c);
  for (std::uint16_t u : {0xB5, 0xB6, 0xB7, 0xCD, 0xE2, 0xE9, 0xEA, 0x183, 0x18A, 0x192, 0x194, 0x221, 0x223, 0x224, 0x225,
                          0x226, 0x227, 0x22A})
    codes.push_back(static_cast<std::uint16_t>(0x100 + u));
  for (std::uint16_t c : codes) EXPECT_NE(usage_to_scan(c), kNoKey) << std::hex << c;
  std::size_t with_scan = 0;
  for (std::uint32_t c = 0; c < 1024; ++c) with_scan += usage_to_scan(c) != kNoKey;
  EXPECT_EQ(with_scan, codes.size());
  // Read back through the capture table, every injected scan code names its key again, except
  // non-US #, which shares the backslash key's scan code.
  for (std::uint16_t c : codes) {
    if (c == 0x32) continue;
    EXPECT_EQ(scan_to_usage(usage_to_scan(c)), c) << std::hex << c;
  }
}

TEST_F(InjectorTest, RelativeMotionOfNothingInjectsNothing) {
  inj.move_relative(0, 0);
  EXPECT_TRUE(sys->calls.empty());
  inj.move_relative(-3, 4);
  const INPUT& in = only();
  EXPECT_EQ(in.mi.dx, -3);
  EXPECT_EQ(in.mi.dy, 4);
  EXPECT_EQ(in.mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_MOVE));
}

TEST_F(InjectorTest, AbsoluteCoordinatesOnTheVirtualScreen) {
  EXPECT_EQ(absolute_coordinate(0, 0, 1920), 0);
  EXPECT_EQ(absolute_coordinate(-50, 0, 1920), 0);
  EXPECT_EQ(absolute_coordinate(960, 0, 1920), 32768);
  EXPECT_EQ(absolute_coordinate(1919, 0, 1920), 65502);
  EXPECT_EQ(absolute_coordinate(1920, 0, 1920), 65535);
  EXPECT_EQ(absolute_coordinate(5000, 0, 1920), 65535);
  EXPECT_EQ(absolute_coordinate(-1920, -1920, 3840), 0);
  EXPECT_EQ(absolute_coordinate(10, 0, 0), 65535);  // an empty screen counts as one pixel wide
}

TEST_F(InjectorTest, AnAbsoluteMoveThatLandsElsewhereIsCorrected) {
  sys->cursor = POINT{960, 540};
  inj.move_absolute(960, 540);
  EXPECT_EQ(only().mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE));
  EXPECT_TRUE(sys->set_calls.empty());
  sys->cursor = POINT{1918, 0};
  inj.move_absolute(1919, 0);
  ASSERT_EQ(sys->set_calls.size(), 1u);
  EXPECT_EQ(sys->set_calls[0].x, 1919);
  sys->cursor.reset();  // the cursor cannot be read
  inj.move_absolute(5, 5);
  EXPECT_EQ(sys->set_calls.size(), 2u);
}

TEST_F(InjectorTest, WheelSendsVerticalFirstInOneCall) {
  inj.wheel(5, 0);
  ASSERT_EQ(sys->calls.back().size(), 1u);
  EXPECT_EQ(sys->calls.back()[0].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_HWHEEL));
  EXPECT_EQ(sys->calls.back()[0].mi.mouseData, 5u);
  inj.wheel(5, -120);
  ASSERT_EQ(sys->calls.back().size(), 2u);
  EXPECT_EQ(sys->calls.back()[0].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_WHEEL));
  EXPECT_EQ(static_cast<std::int32_t>(sys->calls.back()[0].mi.mouseData), -120);
  EXPECT_EQ(sys->calls.back()[1].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_HWHEEL));
  const auto before = sys->calls.size();
  inj.wheel(0, 0);
  EXPECT_EQ(sys->calls.size(), before);
}

TEST_F(InjectorTest, ReleaseAllLetsGoOfButtonsThenKeysInCodeOrderOnce) {
  inj.key(0x2C, true);
  inj.key(0x04, true);
  inj.button(MouseButton::Right, true);
  inj.button(MouseButton::Extra2, true);
  inj.button(MouseButton::Extra2, false);
  sys->calls.clear();
  inj.release_all();
  ASSERT_EQ(sys->calls.size(), 1u);
  const auto& r = sys->calls[0];
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_RIGHTUP));
  EXPECT_EQ(r[1].ki.wScan, 0x1E);
  EXPECT_EQ(r[1].ki.dwFlags, static_cast<DWORD>(KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP));
  EXPECT_EQ(r[2].ki.wScan, 0x39);
  inj.release_all();
  EXPECT_EQ(sys->calls.size(), 1u);
}

TEST_F(InjectorTest, ExtraButtonsCarryTheirNumberAndAnUpWithoutDownStillGoesOut) {
  inj.button(MouseButton::Extra2, true);
  EXPECT_EQ(sys->calls.back()[0].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_XDOWN));
  EXPECT_EQ(sys->calls.back()[0].mi.mouseData, static_cast<DWORD>(XBUTTON2));
  inj.release_all();
  EXPECT_EQ(sys->calls.back()[0].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_XUP));
  EXPECT_EQ(sys->calls.back()[0].mi.mouseData, static_cast<DWORD>(XBUTTON2));
  inj.button(MouseButton::Left, false);
  EXPECT_EQ(sys->calls.back()[0].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_LEFTUP));
}

TEST_F(InjectorTest, RefusedInjectionsAreCountedAndHeldKeysStillReleased) {
  sys->accept = 0;
  for (int i = 0; i < 9; ++i) inj.key(0x04, true);
  EXPECT_EQ(inj.send_failures(), 9u);
  sys->accept = UINT_MAX;
  sys->calls.clear();
  inj.release_all();
  ASSERT_EQ(sys->calls.size(), 1u);
  EXPECT_EQ(sys->calls[0].size(), 1u);
}

TEST_F(InjectorTest, LockKeysAreTheToggledBits) {
  sys->states[VK_CAPITAL] = 1;
  sys->states[VK_NUMLOCK] = static_cast<SHORT>(0x8000);  // held, not toggled
  sys->states[VK_SCROLL] = static_cast<SHORT>(0x8001);
  EXPECT_EQ(inj.lock_keys(), (LockKeys{true, false, true}));
}

}  // namespace
}  // namespace cv::platform::win
