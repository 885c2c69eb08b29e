// The tray's status line, language, toggles and pictures.
#include "app/shell/tray.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "app/shell/ipc_client.hpp"
#include "app/shell/test_support.hpp"

namespace cv::app {
namespace {

using nlohmann::json;

TEST(Tray, LanguageFollowsTheSettingThenWindows) {
  struct Case {
    const char* stored;
    const char* windows;
    TrayLang want;
  };
  const Case cases[] = {{"en", "de-DE", TrayLang::En}, {"auto", "DE-at", TrayLang::De}, {"fr", "en-GB", TrayLang::En},
                        {"auto", "fr-FR", TrayLang::En}, {"DE", "en-US", TrayLang::En}, {"de", "", TrayLang::De},
                        {"auto", "", TrayLang::En}};
  for (const auto& c : cases) EXPECT_EQ(tray_language(c.stored, c.windows), c.want) << c.stored << " " << c.windows;
}

TEST(Tray, StatusLine) {
  struct Case {
    const char* state;  // null: no snapshot
    TrayLang lang;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, TrayLang::En, "Agent not reachable"},
      {nullptr, TrayLang::De, "Agent nicht erreichbar"},
      {R"({"connection":{"state":"connected","peer":{"name":"Laptop"},"rtt_us":3249}})", TrayLang::En, "Connected to Laptop \u00b7 3.2 ms"},
      {R"({"connection":{"state":"connected","peer":{"name":"Laptop"},"rtt_us":9999}})", TrayLang::En, "Connected to Laptop \u00b7 10.0 ms"},
      {R"({"connection":{"state":"connected","peer":{"name":"Laptop"},"rtt_us":10000}})", TrayLang::En, "Connected to Laptop \u00b7 10 ms"},
      {R"({"connection":{"state":"connected","peer":{"name":"Laptop"},"rtt_us":14400}})", TrayLang::De, "Verbunden mit Laptop \u00b7 14 ms"},
      {R"({"connection":{"state":"connected","peer":{"name":"Laptop"},"rtt_us":3249.5}})", TrayLang::En, "Connected to Laptop"},
      {R"({"connection":{"state":"connected","peer":{"name":"Laptop"},"rtt_us":-4}})", TrayLang::En, "Connected to Laptop"},
      {R"({"connection":{"state":"connected","peer":null}})", TrayLang::De, "Verbunden mit Partnerger\u00e4t"},
      {R"({"connection":{"state":"degraded","peer":{"name":"Laptop"}}})", TrayLang::En, "Connection unstable \u00b7 Laptop"},
      {R"({"connection":{"state":"connected"},"paused":true})", TrayLang::En, "Paused"},
      {R"({"connection":{"state":"paused"}})", TrayLang::De, "Pausiert"},
      {R"({"connection":{"state":"handshaking"}})", TrayLang::En, "Connecting\u2026"},
      {R"({"connection":{"state":"discovering"}})", TrayLang::En, "Looking for the other device\u2026"},
      {R"({"connection":{"state":"idle"}})", TrayLang::En, "Not connected"},
      {R"({"connection":{"state":"warp"}})", TrayLang::De, "Nicht verbunden"},
      {R"({"connection":{"state":"connected","peer":{"name":"Laptop"}},"features":{"mic":{"state":"live","detail":"Headset"},"focus":{"phase":"streaming"}}})",
       TrayLang::En, "Connected to Laptop \u00b7 Headset"},
  };
  for (const auto& c : cases) {
    std::optional<json> s;
    if (c.state) s = json::parse(c.state);
    EXPECT_EQ(derive_tray_view(true, s, c.lang).status, c.want) << (c.state ? c.state : "none");
  }
  // A snapshot without a link counts for nothing.
  EXPECT_EQ(derive_tray_view(false, json::parse(R"({"connection":{"state":"connected"}})"), TrayLang::En).status,
            "Agent not reachable");
}

TEST(Tray, PictureStateAndEnabledFlags) {
  auto view = [](const char* s) { return derive_tray_view(true, json::parse(s), TrayLang::En); };
  const auto mic_and_focus = view(
      R"({"connection":{"state":"connected"},"features":{"mic":{"state":"live"},"focus":{"phase":"streaming"}}})");
  EXPECT_EQ(tray_icon_state(mic_and_focus), TrayIconState::MicLive);
  EXPECT_EQ(tray_icon_state(view(R"({"connection":{"state":"degraded"},"features":{"focus":{"phase":"preparing"}}})")),
            TrayIconState::FocusActive);
  EXPECT_EQ(tray_icon_state(view(R"({"connection":{"state":"connected"},"paused":true})")), TrayIconState::Connected);
  EXPECT_EQ(tray_icon_state(view(R"({"connection":{"state":"idle"},"features":{"focus":{"phase":"streaming"}}})")),
            TrayIconState::Disconnected);
  const auto unavailable = view(R"({"features":{"focus":{"state":"unavailable"},"mic":{"state":"unavailable"}}})");
  EXPECT_TRUE(unavailable.focus_unavailable);
  EXPECT_TRUE(unavailable.mic_unavailable);
}

TEST(Tray, TogglesAskForTheOppositeOfTheSnapshot) {
  const json s = json::parse(
      R"({"cursor_locked":true,"paused":"no","features":{"mic":{"muted":false},"focus":{"phase":"streaming"}}})");
  EXPECT_EQ(tray_toggle_request("lock", s, "full"), (json{{"type", "set_cursor_lock"}, {"locked", false}}));
  EXPECT_EQ(tray_toggle_request("lock", std::nullopt, "full"), (json{{"type", "set_cursor_lock"}, {"locked", true}}));
  EXPECT_EQ(tray_toggle_request("pause", s, "full"), (json{{"type", "set_paused"}, {"paused", true}}));
  EXPECT_EQ(tray_toggle_request("mute_mic", s, "full"),
            (json{{"type", "set_feature"}, {"feature", "mute_mic"}, {"enabled", true}}));
  EXPECT_EQ(tray_toggle_request("mute_laptop", s, "full"),
            (json{{"type", "set_feature"}, {"feature", "mute_laptop_audio"}, {"enabled", true}}));
  EXPECT_EQ(tray_toggle_request("focus", s, "split"), (json{{"type", "set_focus"}, {"mode", "off"}}));
  EXPECT_EQ(tray_toggle_request("focus", std::nullopt, "split"), (json{{"type", "set_focus"}, {"mode", "split"}}));
  EXPECT_FALSE(tray_toggle_request("status", s, "full"));
}

class RecordingSurface final : public TraySurface {
public:
  void set_text(std::string_view id, const std::string& t) override {
    texts[std::string(id)] = t;
    ++changes;
  }
  void set_checked(std::string_view id, bool c) override {
    checked[std::string(id)] = c;
    ++changes;
  }
  void set_enabled(std::string_view id, bool e) override {
    enabled[std::string(id)] = e;
    ++changes;
  }
  void set_tooltip(const std::string& t) override {
    tooltip = t;
    ++changes;
  }
  void set_picture(std::string_view png, int state, bool l, int size) override {
    pictures.push_back({state, l, size});
    last_png = std::string(png);
  }
  bool light_theme() override { return light; }
  std::optional<int> tray_icon_size() override { return small_icon; }
  std::string ui_language() override { return "de-DE"; }

  std::map<std::string, std::string> texts;
  std::map<std::string, bool> checked, enabled;
  std::string tooltip, last_png;
  struct Pic {
    int state;
    bool light;
    int size;
    bool operator==(const Pic&) const = default;
  };
  std::vector<Pic> pictures;
  int changes = 0;
  bool light = false;
  std::optional<int> small_icon;
};

TEST(Tray, RefreshTouchesOnlyWhatChanged) {
  asio::io_context io;
  testing::RecordingListener listener;
  IpcClient client(io.get_executor(), listener);
  RecordingSurface surface;
  Tray tray(surface, client, {});
  tray.create();
  EXPECT_EQ(surface.texts["status"], "Nicht verbunden");
  EXPECT_EQ(surface.texts["send"], "Datei senden\u2026");
  EXPECT_FALSE(surface.enabled["status"]);
  EXPECT_EQ(surface.tooltip, "Corvane");
  EXPECT_EQ(surface.pictures, (std::vector<RecordingSurface::Pic>{{1, false, 16}}));

  tray.update();
  EXPECT_EQ(surface.texts["status"], "Agent nicht erreichbar");
  EXPECT_EQ(surface.tooltip, "Corvane \u2013 Agent nicht erreichbar");
  EXPECT_FALSE(surface.enabled["quit_agent"]);
  EXPECT_TRUE(surface.enabled["open"]);
  EXPECT_EQ(surface.pictures.size(), 2u);  // the first refresh always sets the picture
  const int changes = surface.changes;
  tray.update();
  EXPECT_EQ(surface.changes, changes);
  EXPECT_EQ(surface.pictures.size(), 2u);
  // A theme or scale change alone changes the picture, not the labels.
  surface.light = true;
  surface.small_icon = 20;
  tray.update();
  EXPECT_EQ(surface.changes, changes);
  EXPECT_EQ(surface.pictures.back(), (RecordingSurface::Pic{1, true, 20}));
  EXPECT_EQ(surface.last_png, std::string(tray_picture(TrayIconState::Disconnected, true, 20)));
  // Another size of the same small-icon bucket changes nothing.
  surface.small_icon = 19;
  tray.update();
  EXPECT_EQ(surface.pictures.size(), 3u);
}

TEST(Tray, ThePictureFillsTheTraysSmallIcon) {
  // Windows' small-icon size at 100, 125, 150, 175, 200 and 250 %, and sizes not known.
  const std::pair<std::optional<int>, int> cases[] = {{16, 16}, {20, 20}, {24, 24}, {28, 32}, {32, 32}, {40, 32},
                                                      {std::nullopt, 16}, {0, 16}, {-3, 16}, {17, 20}};
  for (const auto& [small_icon, want] : cases) EXPECT_EQ(tray_picture_size(small_icon), want) << small_icon.value_or(-1);
  // Each drawn size is a picture of its own.
  EXPECT_NE(tray_picture(TrayIconState::Connected, false, 20), tray_picture(TrayIconState::Connected, false, 24));
  EXPECT_EQ(tray_picture(TrayIconState::Connected, false, 28), tray_picture(TrayIconState::Connected, false, 32));
}

}  // namespace
}  // namespace cv::app
