#pragma once
// The tray icon and its menu, all derived from the client's last snapshot and link flag.
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/shell/web_host.hpp"

namespace cv::app {

class IpcClient;

enum class TrayLang { De, En };
enum class TrayIconState { Connected = 0, Disconnected = 1, MicLive = 2, FocusActive = 3 };

// The 14 entries: ids in menu order, empty for a separator.
inline constexpr std::array<std::string_view, 14> kTrayMenu = {
    "status", "", "focus", "mute_laptop", "mute_mic", "lock", "send", "", "open", "pause", "", "quit", "", "quit_agent"};

// Entry i of the language's 17 texts.
std::string_view tray_text(TrayLang lang, int i);

// "de" or "en" as stored; otherwise the preferred Windows language decides (German for de*).
TrayLang tray_language(std::string_view stored, std::string_view ui_language);

struct TrayView {
  bool link_up = false;
  bool peer_connected = false;
  bool focus_active = false;
  bool mic_live = false;
  bool laptop_muted = false;
  bool mic_muted = false;
  bool cursor_locked = false;
  bool paused = false;
  bool focus_unavailable = false;
  bool mic_unavailable = false;
  std::string status;
};

TrayView derive_tray_view(bool link_up, const std::optional<nlohmann::json>& state, TrayLang lang);
TrayIconState tray_icon_state(const TrayView& v);
std::string tray_change_key(std::string_view stored_language, const TrayView& v);

// The request a toggle entry sends, from the snapshot held at the click (none for the others).
std::optional<nlohmann::json> tray_toggle_request(std::string_view id, const std::optional<nlohmann::json>& state,
                                                  std::string_view focus_mode);

// The sizes the pictures are drawn at: Windows' small-icon size at 100, 125, 150 and 200 %.
inline constexpr std::array<int, 4> kTrayPictureSizes = {16, 20, 24, 32};

// The picture size for a tray whose small icons are `small_icon` pixels: the smallest drawn size
// that fills it (a larger one shrinks more cleanly than a smaller one grows), the largest beyond
// them, 16 when the size is not known.
int tray_picture_size(std::optional<int> small_icon);

// The built-in pictures (generated at build time), of `tray_picture_size(size)` pixels.
std::string_view tray_picture(TrayIconState state, bool light, int size);

class Tray {
public:
  struct Actions {
    std::function<void()> show_main;
    std::function<void()> pick_and_send;
    std::function<void()> quit;
    std::function<void()> quit_agent;
  };
  Tray(TraySurface& surface, IpcClient& client, Actions actions);

  // The start-up look: German labels, "Nicht verbunden", the not-connected picture.
  void create();
  void update();
  void on_menu(std::string_view id);

private:
  TraySurface& surface_;
  IpcClient& client_;
  Actions actions_;
  std::mutex label_mu_;
  std::string last_key_;
  std::mutex icon_mu_;
  struct Applied {
    bool light;
    TrayIconState state;
    int size;
    bool operator==(const Applied&) const = default;
  };
  std::optional<Applied> applied_;
};

}  // namespace cv::app
