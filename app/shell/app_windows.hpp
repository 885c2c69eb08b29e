#pragma once
// The three windows' behaviour: bringing up the main window, toggling and placing the flyout
// beside the tray icon, and showing the on-screen display for the agent's osd events.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/shell/placement.hpp"
#include "app/shell/web_host.hpp"
#include "base/clock.hpp"

namespace cv::app {

// Delayed work on the app's runtime (a fake in tests).
class Timers {
public:
  virtual ~Timers() = default;
  virtual void after(std::chrono::milliseconds d, std::function<void()> fn) = 0;
};

enum class TrayClick { LeftUp, LeftDouble, Other };

class AppWindows {
public:
  AppWindows(WebHost& host, const Clock& clock, Timers& timers) : host_(host), clock_(clock), timers_(timers) {}

  void show_main();
  void hide_flyout_window();
  // A tray icon event; `icon` is the icon's rectangle in physical pixels.
  void toggle_flyout(TrayClick click, const Rect& icon);
  // Places and shows the on-screen display and hides it 900 ms after the newest show.
  void show_osd(const std::string& icon, const std::string& text);

  bool main_shown() const { return main_shown_.load(); }
  std::uint64_t osd_generation() const { return osd_generation_.load(); }

private:
  WebHost& host_;
  const Clock& clock_;
  Timers& timers_;
  std::atomic<bool> main_shown_{false};
  std::atomic<std::uint64_t> osd_generation_{0};
  std::mutex hide_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_flyout_hide_;
};

}  // namespace cv::app
