#pragma once
// What the app's portable code drives in whatever shows it: the windows with their web views,
// the tray, the desktop's facts, dialogs and process starts. Each shell (Windows, GTK, the
// browser bridge) implements it. Every operation may be called from any thread; the shell
// carries window and tray operations out on its own UI thread and ignores their failures.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace cv::app {

// One monitor, physical pixels. `scale` is its DPI divided by 96.
struct Monitor {
  std::string name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t work_x = 0, work_y = 0;
  std::uint32_t work_width = 0, work_height = 0;
  double scale = 1.0;
  bool primary = false;
};

enum class PickKind { Folder, Files, Installer };

class WebHost {
public:
  virtual ~WebHost() = default;

  // An event to the pages of one window, or to every page (and the app's own listeners) when
  // `label` is empty.
  virtual void emit(std::string_view label, std::string_view name, const nlohmann::json& payload) = 0;

  virtual bool window_exists(std::string_view label) = 0;
  virtual bool window_visible(std::string_view label) = 0;
  virtual void window_show(std::string_view label) = 0;
  virtual void window_hide(std::string_view label) = 0;
  virtual void window_focus(std::string_view label) = 0;
  virtual void window_unminimize(std::string_view label) = 0;
  virtual void window_minimize(std::string_view label) = 0;
  virtual void window_toggle_maximize(std::string_view label) = 0;
  virtual bool window_is_maximized(std::string_view label) = 0;
  virtual void window_start_drag(std::string_view label) = 0;
  virtual void window_set_size(std::string_view label, std::uint32_t w, std::uint32_t h) = 0;
  virtual void window_set_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;

  virtual std::optional<std::pair<double, double>> cursor_position() = 0;
  virtual std::vector<Monitor> monitors() = 0;

  // The native picker; `done` gets the picked paths (empty when cancelled), on any thread.
  virtual void pick(PickKind kind, std::function<void(std::vector<std::string>)> done) = 0;

  // Ends the event loop; the process then exits with `code`.
  virtual void quit(int code) = 0;
};

// Process starts and the default handler of addresses: the one place where the app makes
// the machine run something. Each returns the system's error text on failure.
class Launcher {
public:
  virtual ~Launcher() = default;
  // Starts `program` with `args`, not waited for. On Windows `args` are joined into the
  // command line as given (each element already in its final, quoted form).
  virtual std::expected<void, std::string> start(const std::string& program, const std::vector<std::string>& args) = 0;
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // Opens a folder in the file manager.
  virtual std::expected<void, std::string> open_folder(const std::string& path) = 0;
  // Shows a file in its folder (Explorer's /select), or the item itself when it is a folder.
  virtual std::expected<void, std::string> reveal(const std::string& path, bool is_directory) = 0;
};

// The tray as a shell shows it: one icon with a picture, a tooltip and the menu.
class TraySurface {
public:
  virtual ~TraySurface() = default;
  virtual void set_text(std::string_view id, const std::string& text) = 0;
  virtual void set_checked(std::string_view id, bool checked) = 0;
  virtual void set_enabled(std::string_view id, bool enabled) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  // One of the built-in pictures (a PNG of `size` x `size` pixels).
  virtual void set_picture(std::string_view png, int state, bool light, int size) = 0;

  // The desktop's facts the tray follows.
  virtual bool light_theme() = 0;
  // The size in pixels of the tray's small icons at the tray's scale; none when not known.
  virtual std::optional<int> tray_icon_size() = 0;
  // The first preferred UI language, as a locale name such as de-DE; empty when none.
  virtual std::string ui_language() = 0;
};

}  // namespace cv::app
