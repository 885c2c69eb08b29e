#pragma once
// Fakes the app's tests share: a listener that records, a host that records, manual timers,
// and a capture of the app's log lines.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/app_log.hpp"
#include "app/shell/app_windows.hpp"
#include "app/shell/ipc_client.hpp"
#include "app/shell/web_host.hpp"
#include "base/clock.hpp"

namespace cv::app::testing {

struct Emitted {
  std::string label;
  std::string name;
  nlohmann::json payload;
};

class RecordingListener : public ClientListener {
public:
  void emit_all(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu);
    emitted.push_back({"", std::string(name), payload});
  }
  void update_tray() override {
    std::lock_guard lk(mu);
    ++tray_updates;
  }
  void show_osd(const std::string& icon, const std::string& text) override {
    std::lock_guard lk(mu);
    osd.emplace_back(icon, text);
  }
  std::vector<nlohmann::json> payloads(std::string_view name) {
    std::lock_guard lk(mu);
    std::vector<nlohmann::json> out;
    for (auto& e : emitted) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  std::mutex mu;
  std::vector<Emitted> emitted;
  int tray_updates = 0;
  std::vector<std::pair<std::string, std::string>> osd;
};

// Every app log line while it lives.
class LogCapture {
public:
  struct Line {
    cv::log::Level level;
    std::string target, message, fields;
  };
  LogCapture() {
    applog::set_tap([this](cv::log::Level l, std::string_view t, std::string_view m, std::string_view f) {
      std::lock_guard lk(mu_);
      lines_.push_back({l, std::string(t), std::string(m), std::string(f)});
    });
  }
  ~LogCapture() { applog::set_tap(nullptr); }
  std::vector<Line> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Messages that begin with `prefix`.
  std::vector<std::string> starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.message.starts_with(prefix)) out.push_back(l.message);
    }
    return out;
  }

private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

class ManualTimers : public Timers {
public:
  explicit ManualTimers(ManualClock& c) : clock_(c) {}
  void after(std::chrono::milliseconds d, std::function<void()> fn) override { due_.push_back({clock_.now() + d, std::move(fn)}); }
  // Moves the clock on, running what falls due in time order.
  void advance(std::chrono::milliseconds d) {
    const auto end = clock_.now() + d;
    for (;;) {
      auto it = std::min_element(due_.begin(), due_.end(), [](auto& a, auto& b) { return a.at < b.at; });
      if (it == due_.end() || it->at > end) break;
      auto e = std::move(*it);
      due_.erase(it);
      clock_.advance(e.at - clock_.now());
      e.fn();
    }
    clock_.advance(end - clock_.now());
  }

private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::function<void()> fn;
  };
  ManualClock& clock_;
  std::vector<Due> due_;
};

// Windows as records: visibility, size, position and the events each window got.
class RecordingHost : public WebHost {
public:
  struct Window {
    bool visible = false;
    bool focused = false;
    bool maximized = false;
    std::uint32_t w = 0, h = 0;
    std::int32_t x = 0, y = 0;
  };
  RecordingHost() {
    for (auto l : {"main", "flyout", "osd"}) windows[l] = {};
  }
  void emit(std::string_view label, std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu);
    events.push_back({std::string(label), std::string(name), payload});
  }
  bool window_exists(std::string_view l) override { return windows.contains(std::string(l)); }
  bool window_visible(std::string_view l) override { return win(l).visible; }
  void window_show(std::string_view l) override { win(l).visible = true; }
  void window_hide(std::string_view l) override {
    win(l).visible = false;
    win(l).focused = false;
  }
  void window_focus(std::string_view l) override { win(l).focused = true; }
  void window_unminimize(std::string_view) override {}
  void window_minimize(std::string_view) override {}
  void window_toggle_maximize(std::string_view l) override { win(l).maximized = !win(l).maximized; }
  bool window_is_maximized(std::string_view l) override { return win(l).maximized; }
  void window_start_drag(std::string_view) override {}
  void window_set_size(std::string_view l, std::uint32_t w, std::uint32_t h) override {
    win(l).w = w;
    win(l).h = h;
  }
  void window_set_position(std::string_view l, std::int32_t x, std::int32_t y) override {
    win(l).x = x;
    win(l).y = y;
  }
  std::optional<std::pair<double, double>> cursor_position() override { return cursor; }
  std::vector<Monitor> monitors() override { return screens; }
  void pick(PickKind, std::function<void(std::vector<std::string>)> done) override { done(picked); }
  void quit(int code) override { quit_code = code; }

  Window& win(std::string_view l) { return windows[std::string(l)]; }

  std::mutex mu;
  std::map<std::string, Window> windows;
  std::vector<Emitted> events;
  std::optional<std::pair<double, double>> cursor;
  std::vector<Monitor> screens;
  std::vector<std::string> picked;
  std::optional<int> quit_code;
};

}  // namespace cv::app::testing
