#pragma once
// This machine's monitors as screens with ids that stay the same across runs (kept in
// "screen-ids.txt" under %LOCALAPPDATA%\velmora\Corvane), and the display-change watch: a thread
// ("cv-display-watch") with a hidden top-level window ("CorvaneDisplayWatch") that re-reads the
// screens 300 ms after the last display, DPI or settings message and tells when they changed.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/screen_source.hpp"
#include "platform-windows/screen_ids.hpp"

namespace cv::platform::win {

// The screen-id file: %LOCALAPPDATA%\velmora\Corvane\screen-ids.txt, or the same under the
// temporary folder when LOCALAPPDATA is not set.
std::filesystem::path screen_ids_path();
// The one store of the process, on screen_ids_path() as it is at the first call.
ScreenIdStore& process_screen_ids();

// What Windows reports about each monitor, in enumeration order; monitors whose information
// cannot be read are left out.
std::vector<MonitorFacts> monitor_facts();
// Display device name to monitor friendly name; empty when the display configuration cannot
// be read.
std::map<std::string, std::string> monitor_friendly_names();
// The screens with their stable ids; callable without a screen source, sharing its ids.
std::vector<ScreenInfo> load_screen_ids();

// The window a display watch waits on. Only a hidden top-level window receives the broadcast
// display and settings messages; a message-only one receives just what is posted to it, which
// serves tests where no top-level window can be made.
enum class WatchWindow : std::uint8_t { Hidden, MessageOnly };

class WinScreenSource final : public ScreenSource {
public:
  using Lister = std::function<std::vector<ScreenInfo>()>;
  // `lister` reads the screens; tests replace it.
  explicit WinScreenSource(Lister lister = load_screen_ids, WatchWindow window = WatchWindow::Hidden);
  // Ends every display watch before it returns.
  ~WinScreenSource() override;
  WinScreenSource(const WinScreenSource&) = delete;
  WinScreenSource& operator=(const WinScreenSource&) = delete;

  std::vector<ScreenInfo> screens() const override { return lister_(); }
  // Starts one more display watch.
  std::expected<void, PlatformError> watch(Sink<ScreenChange> sink) override;
  CursorPos cursor_pos() const override;
  std::optional<ScreenRect> monitor_rect(const ScreenInfo& screen) const override;

  // The windows of the running watches.
  std::vector<HWND> watch_windows() const;

private:
  struct Watcher {
    std::jthread thread;
    HWND window;
  };
  Lister lister_;
  WatchWindow window_kind_;
  mutable std::mutex mu_;
  std::vector<Watcher> watchers_;
};

}  // namespace cv::platform::win
