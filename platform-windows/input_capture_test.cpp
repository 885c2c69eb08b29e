#include "platform-windows/input_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform-windows/platform.hpp"
#include "platform-windows/screen_source.hpp"
#include "platform-windows/test_support.hpp"
#include "platform/input_injector.hpp"

namespace cv::platform::win {
namespace {

using namespace std::chrono_literals;

// Cursor calls as they were made; the replacement fails where the script says.
struct FakeCursors final : CaptureSystem {
  std::vector<DWORD> installed;
  int created = 0, destroyed = 0, restores = 0;
  int fail_install_at = -1;  // the index of the installation that fails
  bool fail_create = false;
  std::vector<POINT> warps;
  bool set_cursor_pos(int x, int y) override {
    warps.push_back(POINT{x, y});
    return false;
  }
  HCURSOR create_blank_cursor() override {
    if (fail_create) return nullptr;
    return reinterpret_cast<HCURSOR>(static_cast<std::uintptr_t>(0x1000 + ++created));
  }
  bool set_system_cursor(HCURSOR, DWORD id) override {
    if (static_cast<int>(installed.size()) == fail_install_at) return false;
    installed.push_back(id);
    return true;
  }
  void destroy_cursor(HCURSOR) override { ++destroyed; }
  bool restore_cursors() override {
    ++restores;
    return true;
  }
  DWORD last_error() override { return ERROR_ACCESS_DENIED; }
};

TEST(WinInputCaptureCursor, HidingReplacesEveryCursorOnceAndShowingPutsThemBack) {
  auto sys = std::make_shared<FakeCursors>();
  WinInputCapture capture(sys);
  capture.set_cursor_visible(true);  // visible already: nothing to do
  EXPECT_EQ(sys->restores, 0);
  capture.set_cursor_visible(false);
  EXPECT_EQ(sys->installed, std::vector<DWORD>(kSystemCursorIds.begin(), kSystemCursorIds.end()));
  EXPECT_EQ(sys->created, 13);  // one cursor per id: the system keeps each one it is given
  EXPECT_TRUE(capture.cursor_hidden());
  capture.set_cursor_visible(false);
  EXPECT_EQ(sys->installed.size(), 13u);
  capture.set_cursor_visible(true);
  EXPECT_EQ(sys->restores, 1);
  EXPECT_FALSE(capture.cursor_hidden());
  capture.set_cursor_visible(true);
  EXPECT_EQ(sys->restores, 1);
}

TEST(WinInputCaptureCursor, AFailedHidePutsBackWhatItReplaced) {
  auto sys = std::make_shared<FakeCursors>();
  WinInputCapture capture(sys);
  sys->fail_install_at = 4;
  capture.set_cursor_visible(false);
  EXPECT_EQ(sys->installed.size(), 4u);
  EXPECT_EQ(sys->destroyed, 1);  // the cursor the system did not take
  EXPECT_EQ(sys->restores, 1);
  EXPECT_FALSE(capture.cursor_hidden());
  // Not hidden, so the next hide tries again.
  sys->fail_install_at = -1;
  sys->installed.clear();
  capture.set_cursor_visible(false);
  EXPECT_EQ(sys->installed.size(), 13u);
  EXPECT_TRUE(capture.cursor_hidden());

  auto none = std::make_shared<FakeCursors>();
  WinInputCapture no_cursor(none);
  none->fail_create = true;
  no_cursor.set_cursor_visible(false);
  EXPECT_TRUE(none->installed.empty());
  EXPECT_EQ(none->restores, 1);
  EXPECT_FALSE(no_cursor.cursor_hidden());
}

TEST(WinInputCaptureCursor, StopAndDropGiveHiddenCursorsBack) {
  auto sys = std::make_shared<FakeCursors>();
  {
    WinInputCapture capture(sys);
    capture.set_remote(CaptureMode::Remote);
    capture.set_cursor_visible(false);
    capture.stop();  // nothing running: the mode is reset and the cursors come back
    EXPECT_EQ(capture.mode(), CaptureMode::Local);
    EXPECT_EQ(sys->restores, 1);
    capture.stop();
    EXPECT_EQ(sys->restores, 1);
    capture.set_cursor_visible(false);
  }
  EXPECT_EQ(sys->restores, 2);
}

TEST(WinInputCaptureCursor, AFailedWarpIsOnlyLogged) {
  auto sys = std::make_shared<FakeCursors>();
  WinInputCapture capture(sys);
  capture.warp_cursor(-1920, 540);
  ASSERT_EQ(sys->warps.size(), 1u);
  EXPECT_EQ(sys->warps[0].x, -1920);
  EXPECT_EQ(sys->warps[0].y, 540);
}

// Collects what the capture reports.
class Events {
public:
  Sink<LocalInput> sink() {
    return [this](LocalInput e) {
      std::lock_guard lk(mu_);
      events_.push_back(e);
      cv_.notify_all();
      return true;
    };
  }
  // The next event that `want` accepts, skipping others; none within the time.
  template <class Pred>
  std::optional<LocalInput> next(Pred want, std::chrono::milliseconds within = 2000ms) {
    std::unique_lock lk(mu_);
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      while (!events_.empty()) {
        LocalInput e = events_.front();
        events_.pop_front();
        if (want(e)) return e;
      }
      if (cv_.wait_until(lk, until) == std::cv_status::timeout && events_.empty()) return std::nullopt;
    }
  }
  std::optional<LocalInput> next_key(std::chrono::milliseconds within = 2000ms) {
    return next([](const LocalInput& e) { return !std::holds_alternative<LocalInput::Pointer>(e.event) &&
                                                 !std::holds_alternative<LocalInput::RawMotion>(e.event); },
                within);
  }
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LocalInput> events_;
};

// Keys nothing on a test machine reacts to: F13 to F15 (keyboard usages 0x68 to 0x6A).
constexpr WORD kScanF13 = 0x64, kScanF14 = 0x65, kScanF15 = 0x66;
constexpr std::uint16_t kF13 = 0x68, kF14 = 0x69, kF15 = 0x6A;

// By virtual key and scan code, as a keyboard reports the key.
void send_key(WORD scan, bool down, ULONG_PTR extra = 0) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = static_cast<WORD>(VK_F13 + (scan - kScanF13));
  in.ki.wScan = scan;
  in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  in.ki.dwExtraInfo = extra;
  ASSERT_EQ(::SendInput(1, &in, sizeof(INPUT)), 1u);
}

void send_move(LONG dx, LONG dy, ULONG_PTR extra = 0) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.dwFlags = MOUSEEVENTF_MOVE;
  in.mi.dwExtraInfo = extra;
  ASSERT_EQ(::SendInput(1, &in, sizeof(INPUT)), 1u);
}

// A key as the capture reports it: whether the desktop got it, or it was withheld for the laptop.
constexpr bool kDesktop = true, kWithheld = false;
LocalInput key_event(bool down, std::uint16_t hid, bool to_desktop) { return {LocalInput::Key{down, hid, to_desktop}}; }

class WinInputCaptureHooks : public ::testing::Test {
protected:
  void TearDown() override { capture.stop(); }
  // Starts the capture and makes sure its hooks see injected input, which is what these tests
  // drive them with.
  void start_hooked() {
    ASSERT_TRUE(capture.start(events.sink()));
    send_key(kScanF15, true);
    send_key(kScanF15, false);
    if (!events.next_key()) GTEST_SKIP() << "needs Windows: the low-level hooks see no injected input here";
    ASSERT_TRUE(events.next([](const LocalInput& e) { return e == key_event(false, kF15, kDesktop); }));
    events.clear();
  }
  Events events;
  WinInputCapture capture;
};

TEST_F(WinInputCaptureHooks, RunsItsSinkWindowUntilStopped) {
  ASSERT_TRUE(capture.start(events.sink()));
  const HWND window = capture.window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(::FindWindowExW(HWND_MESSAGE, nullptr, L"CorvaneInputSink", nullptr), window);
  // A second start fails and drops its sink.
  auto token = std::make_shared<int>(0);
  const auto second = capture.start([token](LocalInput) { return true; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), PlatformError::other("input capture already started"));
  EXPECT_EQ(token.use_count(), 1);
  capture.stop();
  EXPECT_EQ(capture.window(), nullptr);
  EXPECT_FALSE(::IsWindow(window));
  // And it starts again.
  ASSERT_TRUE(capture.start(events.sink()));
  EXPECT_NE(capture.window(), nullptr);
}

TEST_F(WinInputCaptureHooks, StoppingDropsTheSink) {
  auto token = std::make_shared<int>(0);
  ASSERT_TRUE(capture.start([token](LocalInput) { return true; }));
  EXPECT_GT(token.use_count(), 1);
  capture.stop();
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(WinInputCaptureHooks, InjectedKeysAreReportedAndMarkedOnesPass) {
  start_hooked();
  send_key(kScanF13, true);
  send_key(kScanF13, false);
  EXPECT_EQ(events.next_key(), key_event(true, kF13, kDesktop));
  EXPECT_EQ(events.next_key(), key_event(false, kF13, kDesktop));
  // The system's own injected input produces nothing: the next report is the unmarked key.
  send_key(kScanF14, true, kCaptureMarker);
  send_key(kScanF14, false, kCaptureMarker);
  send_key(kScanF13, true);
  send_key(kScanF13, false);
  EXPECT_EQ(events.next_key(), key_event(true, kF13, kDesktop));
  EXPECT_EQ(events.next_key(), key_event(false, kF13, kDesktop));
}

TEST_F(WinInputCaptureHooks, BindingsGivenBeforeStartAreUsedFromTheStart) {
  capture.set_hotkeys({{3, kF13, 0}});
  capture.set_hotkeys({{7, kF14, 0}});  // replaces the first list before it was taken
  start_hooked();
  send_key(kScanF13, true);
  send_key(kScanF13, false);
  send_key(kScanF14, true);
  send_key(kScanF14, false);
  EXPECT_EQ(events.next_key(), key_event(true, kF13, kDesktop));
  EXPECT_EQ(events.next_key(), key_event(false, kF13, kDesktop));
  EXPECT_EQ(events.next_key(), (LocalInput{LocalInput::Hotkey{7}}));
  EXPECT_EQ(events.next_key(200ms), std::nullopt);  // its release is withheld
}

TEST_F(WinInputCaptureHooks, BindingsGivenWhileRunningReplaceTheList) {
  start_hooked();
  capture.set_hotkeys({{2, kF13, 0}});
  // The new list is taken over through the sink window; press until it is in use.
  std::optional<LocalInput> got;
  for (int i = 0; i < 20 && !got; ++i) {
    send_key(kScanF13, true);
    send_key(kScanF13, false);
    got = events.next([](const LocalInput& e) { return std::holds_alternative<LocalInput::Hotkey>(e.event); }, 100ms);
  }
  EXPECT_EQ(got, (LocalInput{LocalInput::Hotkey{2}}));
}

TEST_F(WinInputCaptureHooks, WhileTheLaptopHasThePointerTheCursorStaysPut) {
  start_hooked();
  ASSERT_TRUE(::SetCursorPos(100, 100));
  capture.set_remote(CaptureMode::Remote);
  send_move(7, 5);
  send_key(kScanF13, true);  // a fence: the hooks handled the motion once this arrives
  send_key(kScanF13, false);
  ASSERT_TRUE(events.next_key());
  POINT p{};
  ASSERT_TRUE(::GetCursorPos(&p));
  EXPECT_EQ(p.x, 100);
  EXPECT_EQ(p.y, 100);
  // Back on the PC the motion moves the cursor and is reported as its position.
  capture.set_remote(CaptureMode::Local);
  events.clear();
  send_move(7, 5);
  const auto pointer = events.next([](const LocalInput& e) { return std::holds_alternative<LocalInput::Pointer>(e.event); });
  ASSERT_TRUE(pointer);
  ASSERT_TRUE(::GetCursorPos(&p));
  EXPECT_NE(p.x, 100);
  // The system's own motion is not reported.
  events.clear();
  send_move(3, 3, kCaptureMarker);
  send_key(kScanF13, true);
  send_key(kScanF13, false);
  EXPECT_EQ(events.next([](const LocalInput& e) { return !std::holds_alternative<LocalInput::RawMotion>(e.event); }),
            key_event(true, kF13, kDesktop));
}

bool windows_sees_held(int vk) { return (::GetAsyncKeyState(vk) & 0x8000) != 0; }

// Returns once the hooks are done with everything injected before; its key goes where the mode
// sends keys.
void fence(Events& events, bool to_desktop) {
  send_key(kScanF15, true);
  send_key(kScanF15, false);
  ASSERT_EQ(events.next_key(), key_event(true, kF15, to_desktop));
  ASSERT_EQ(events.next_key(), key_event(false, kF15, to_desktop));
}

TEST_F(WinInputCaptureHooks, KeysAreWithheldWhileTheLaptopHasThemAndReleasedWhereTheyWent) {
  start_hooked();
  // F13 goes down on the PC; after the switch its release still reaches the PC.
  send_key(kScanF13, true);
  ASSERT_EQ(events.next_key(), key_event(true, kF13, kDesktop));
  fence(events, kDesktop);
  EXPECT_TRUE(windows_sees_held(VK_F13));
  capture.set_remote(CaptureMode::Remote);
  send_key(kScanF14, true);  // goes to the laptop only
  ASSERT_EQ(events.next_key(), key_event(true, kF14, kWithheld));
  fence(events, kWithheld);
  EXPECT_FALSE(windows_sees_held(VK_F14));
  send_key(kScanF13, false);
  ASSERT_EQ(events.next_key(), key_event(false, kF13, kDesktop));
  fence(events, kWithheld);
  EXPECT_FALSE(windows_sees_held(VK_F13));
  // The system's own injected input is never withheld.
  send_key(kScanF13, true, kCaptureMarker);
  fence(events, kWithheld);
  EXPECT_TRUE(windows_sees_held(VK_F13));
  send_key(kScanF13, false, kCaptureMarker);
  fence(events, kWithheld);
  EXPECT_FALSE(windows_sees_held(VK_F13));
  // Back on the PC, the release of the key pressed for the laptop stays away from Windows too.
  capture.set_remote(CaptureMode::Local);
  send_key(kScanF14, false);
  ASSERT_EQ(events.next_key(), key_event(false, kF14, kWithheld));
  send_key(kScanF14, true);
  ASSERT_EQ(events.next_key(), key_event(true, kF14, kDesktop));
  fence(events, kDesktop);
  EXPECT_TRUE(windows_sees_held(VK_F14));
  send_key(kScanF14, false);
  ASSERT_EQ(events.next_key(), key_event(false, kF14, kDesktop));
  fence(events, kDesktop);
  EXPECT_FALSE(windows_sees_held(VK_F14));
}

TEST_F(WinInputCaptureHooks, NeedsWindowsRelativeMotionArrivesAsRawMotion) {
  start_hooked();
  capture.set_remote(CaptureMode::Remote);
  send_move(4, -3);
  const auto raw = events.next([](const LocalInput& e) { return std::holds_alternative<LocalInput::RawMotion>(e.event); }, 1000ms);
  if (!raw && running_under_wine()) GTEST_SKIP() << "needs Windows: no raw mouse input for injected motion here";
  ASSERT_TRUE(raw);
  // Pointer speed is not applied to raw input; injected motion may still be scaled, so only
  // the direction is certain.
  const auto m = std::get<LocalInput::RawMotion>(raw->event);
  EXPECT_GT(m.dx, 0);
  EXPECT_LT(m.dy, 0);
}

TEST(WinPlatformInput, TheBundleHoldsTheCaptureAndTheScreenSourceIdle) {
  const Platform p = build_win_platform();
  const auto* capture = dynamic_cast<const platform::win::WinInputCapture*>(p.input_capture.get());
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(capture->window(), nullptr);  // no thread until the engine starts it
  EXPECT_EQ(capture->mode(), CaptureMode::Local);
  const auto* screens = dynamic_cast<const WinScreenSource*>(p.screens.get());
  ASSERT_NE(screens, nullptr);
  EXPECT_TRUE(screens->watch_windows().empty());
}

}  // namespace
}  // namespace cv::platform::win
