#include "platform-windows/screen_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/temp_dir_for_test.hpp"
#include "platform-windows/test_support.hpp"

namespace cv::platform::win {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WinScreenSource, ListsTheMonitorsWithIdsKeptInTheFile) {
  // The process's screen-id file goes into a fresh folder; done before the first listing.
  const cv::test::TempDir dir;
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", dir.path().wstring().c_str());
  EXPECT_EQ(screen_ids_path(), dir / "velmora" / "Corvane" / "screen-ids.txt");
  if (process_screen_ids().file() != screen_ids_path()) GTEST_SKIP() << "this process listed its screens before";
  const auto screens = load_screen_ids();
  ASSERT_FALSE(screens.empty());
  EXPECT_TRUE(screens[0].primary);
  EXPECT_EQ(screens[0].id, 0u);  // the first start numbers from the primary on
  std::set<std::uint32_t> ids;
  for (const auto& s : screens) {
    ids.insert(s.id);
    EXPECT_GT(s.width, 0u);
    EXPECT_GT(s.height, 0u);
    EXPECT_GT(s.scale, 0.0f);
    EXPECT_GE(s.refresh_mhz, 1000u);
    EXPECT_FALSE(s.name.empty());
  }
  EXPECT_EQ(ids.size(), screens.size());
  const auto file = read_file(screen_ids_path());
  ASSERT_TRUE(file);
  EXPECT_EQ(parse_screen_ids(*file).keys.size(), screens.size());
  EXPECT_EQ(file->back(), '\n');
  // Listing again, also through a screen source, gives the same screens.
  WinScreenSource source;
  EXPECT_EQ(source.screens(), screens);
  EXPECT_EQ(load_screen_ids(), screens);
}

TEST(WinScreenSource, TheWorkAreaOfAListedScreenLiesOnIt) {
  WinScreenSource source([] { return std::vector<ScreenInfo>{}; });
  std::vector<MonitorFacts> monitors = monitor_facts();
  ASSERT_FALSE(monitors.empty());
  for (const auto& m : monitors) {
    if (!m.mode) continue;
    ScreenInfo s;
    s.x = m.mode->x;
    s.y = m.mode->y;
    s.width = m.mode->width;
    s.height = m.mode->height;
    const auto work = source.monitor_rect(s);
    ASSERT_TRUE(work) << m.device;
    EXPECT_GE(work->x, s.x);
    EXPECT_GE(work->y, s.y);
    EXPECT_LE(std::int64_t{work->x} + work->w, std::int64_t{s.x} + s.width);
    EXPECT_LE(std::int64_t{work->y} + work->h, std::int64_t{s.y} + s.height);
    EXPECT_GT(work->w, 0u);
  }
  ScreenInfo gone;
  gone.x = -99999;
  gone.width = 640;
  gone.height = 480;
  EXPECT_EQ(source.monitor_rect(gone), std::nullopt);
}

TEST(WinScreenSource, TheCursorPosition) {
  WinScreenSource source([] { return std::vector<ScreenInfo>{}; });
  // The cursor is the desktop's: something else on it (under wine, the desktop's own start) can
  // move it between the two calls, so the position set must come back at least once in a while.
  CursorPos read{};
  for (int attempt = 0; attempt < 40 && read != CursorPos{12, 34}; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(::SetCursorPos(12, 34));
    read = source.cursor_pos();
  }
  EXPECT_EQ(read, (CursorPos{12, 34}));
}

// A screen list the test changes, counting how often it is read.
struct ScriptedScreens {
  std::mutex mu;
  std::vector<ScreenInfo> list{ScreenInfo{0, 0, 0, 1920, 1080, 1.0f, "A", true, 60000}};
  std::atomic<int> reads{0};
  WinScreenSource::Lister lister() {
    return [this] {
      ++reads;
      std::lock_guard lk(mu);
      return list;
    };
  }
  void set_scale(float scale) {
    std::lock_guard lk(mu);
    list[0].scale = scale;
  }
};

struct Notifications {
  std::atomic<int> count{0};
  std::atomic<bool> refuse{false};
  Sink<ScreenChange> sink() {
    return [this](ScreenChange) {
      ++count;
      return !refuse.load();
    };
  }
};

// Whether this desktop lets a program make top-level windows (headless wine does not).
bool top_level_windows() {
  const HWND w = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!w) return false;
  ::DestroyWindow(w);
  return true;
}

// The watch window the tests can have here: message-only ones receive only what is posted.
WatchWindow test_window() {
  if (top_level_windows()) return WatchWindow::Hidden;
  if (!running_under_wine()) ADD_FAILURE() << "no top-level window can be made";
  return WatchWindow::MessageOnly;
}

// Waits until `done` holds or the time is up.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds within = 3000ms) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(WinDisplayWatch, ABurstOfDisplayMessagesGivesOneRereadAndOneNotification) {
  ScriptedScreens screens;
  Notifications n;
  WinScreenSource source(screens.lister(), test_window());
  const auto watched = source.watch(n.sink());
  ASSERT_TRUE(watched) << watched.error().display();
  ASSERT_EQ(source.watch_windows().size(), 1u);
  const HWND w = source.watch_windows()[0];
  EXPECT_EQ(screens.reads.load(), 1);  // the list it compares against

  screens.set_scale(1.5f);  // the scaling changed: the DPI of the screen differs
  const auto start = std::chrono::steady_clock::now();
  for (const UINT msg : {WM_DPICHANGED, WM_DISPLAYCHANGE, WM_SETTINGCHANGE, WM_DISPLAYCHANGE}) {
    ::SendMessageW(w, msg, 0, 0);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(eventually([&] { return n.count.load() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);  // 300 ms after the last message
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(screens.reads.load(), 2);
  EXPECT_EQ(n.count.load(), 1);

  // Settings changed, screens did not: read again, nothing to tell.
  ::SendMessageW(w, WM_SETTINGCHANGE, 0, 0);
  ASSERT_TRUE(eventually([&] { return screens.reads.load() == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(n.count.load(), 1);
}

TEST(WinDisplayWatch, NeedsWindowsBroadcastMessagesReachTheHiddenWindow) {
  if (!top_level_windows() && running_under_wine()) GTEST_SKIP() << "needs Windows: no top-level windows here";
  ScriptedScreens screens;
  Notifications n;
  WinScreenSource source(screens.lister());
  const auto watched = source.watch(n.sink());
  ASSERT_TRUE(watched) << watched.error().display();
  const HWND w = source.watch_windows().at(0);
  EXPECT_EQ(::FindWindowW(L"CorvaneDisplayWatch", L"CorvaneDisplayWatch"), w);
  EXPECT_FALSE(::IsWindowVisible(w));
  EXPECT_EQ(::GetAncestor(w, GA_PARENT), ::GetDesktopWindow());
  screens.set_scale(2.0f);
  DWORD_PTR result = 0;
  ::SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, 0, SMTO_ABORTIFHUNG, 1000, &result);
  EXPECT_TRUE(eventually([&] { return n.count.load() == 1; }));
}

TEST(WinDisplayWatch, ARefusingSinkIsNotCalledAgain) {
  ScriptedScreens screens;
  Notifications n;
  n.refuse = true;
  WinScreenSource source(screens.lister(), test_window());
  const auto watched = source.watch(n.sink());
  ASSERT_TRUE(watched) << watched.error().display();
  const HWND w = source.watch_windows()[0];
  screens.set_scale(1.25f);
  ::SendMessageW(w, WM_DISPLAYCHANGE, 0, 0);
  ASSERT_TRUE(eventually([&] { return n.count.load() == 1; }));
  screens.set_scale(1.5f);
  ::SendMessageW(w, WM_DISPLAYCHANGE, 0, 0);
  ASSERT_TRUE(eventually([&] { return screens.reads.load() == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(n.count.load(), 1);
}

TEST(WinDisplayWatch, DroppingTheSourceEndsEveryWatchFirst) {
  ScriptedScreens screens;
  auto first = std::make_shared<int>(0), second = std::make_shared<int>(0);
  std::vector<HWND> windows;
  {
    WinScreenSource source(screens.lister(), test_window());
    ASSERT_TRUE(source.watch([first](ScreenChange) { return true; }));
    ASSERT_TRUE(source.watch([second](ScreenChange) { return true; }));
    windows = source.watch_windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_NE(windows[0], windows[1]);
  }
  for (const HWND w : windows) EXPECT_FALSE(::IsWindow(w));
  // Each watch's sink went with it, which closes a channel whose last sender it was.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(second.use_count(), 1);
}

TEST(WinDisplayWatch, AWatchWithoutItsWindowFailsAndLeavesNothingRunning) {
  if (top_level_windows()) GTEST_SKIP() << "top-level windows can be made here";
  ScriptedScreens screens;
  auto token = std::make_shared<int>(0);
  WinScreenSource source(screens.lister());
  const auto r = source.watch([token](ScreenChange) { return true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("display watch window: CreateWindowExW: ")) << r.error().text;
  EXPECT_TRUE(source.watch_windows().empty());
  EXPECT_EQ(token.use_count(), 1);
}

TEST(WinDisplayWatch, AWatchWhoseFirstListingFailsReportsIt) {
  WinScreenSource source([]() -> std::vector<ScreenInfo> { throw std::runtime_error("no screens"); });
  const auto r = source.watch([](ScreenChange) { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PlatformError::other("display watcher died during setup"));
  EXPECT_TRUE(source.watch_windows().empty());
}

}  // namespace
}  // namespace cv::platform::win
