#include "focus/logic.hpp"

#include <gtest/gtest.h>

namespace cv::focus {
namespace {

using namespace std::chrono_literals;
using platform::ScreenInfo;

ScreenInfo screen(std::int32_t x, std::uint32_t w, std::uint32_t h, bool primary = false, std::uint32_t mhz = 60000,
                  float scale = 1.0f) {
  ScreenInfo s;
  s.x = x;
  s.width = w;
  s.height = h;
  s.primary = primary;
  s.refresh_mhz = mhz;
  s.scale = scale;
  return s;
}

TEST(FocusPlan, MonitorChoice) {
  const std::vector<ScreenInfo> two{screen(0, 1920, 1080, false), screen(1920, 2560, 1440, true)};
  struct Case {
    const char* what;
    std::vector<ScreenInfo> screens;
    std::int32_t target;
    platform::CursorPos cursor;
    std::optional<std::size_t> want;
  } cases[] = {
      {"target out of range: under the cursor", two, 5, {100, 100}, 0},
      {"target 1: the second of the list wherever the cursor is", two, 1, {100, 100}, 1},
      {"automatic, cursor on the second", two, -1, {2000, 10}, 1},
      {"cursor nowhere: the primary", two, -1, {-50, -50}, 1},
      {"no primary: the first", {screen(0, 800, 600), screen(800, 800, 600)}, -1, {-1, -1}, 0},
      {"right edge belongs to the next", two, -1, {1920, 0}, 1},
      {"no screens", {}, -1, {0, 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_monitor(c.screens, c.target, c.cursor), c.want) << c.what;
}

TEST(FocusPlan, RatesScalesAndWindows) {
  EXPECT_EQ(monitor_fps(59940), 59u);
  EXPECT_EQ(monitor_fps(30000), 30u);
  EXPECT_EQ(monitor_fps(24000), 30u);
  EXPECT_EQ(monitor_fps(144000), 144u);
  EXPECT_EQ(scale_percent_for_dpi(96), 100u);
  EXPECT_EQ(scale_percent_for_dpi(144), 150u);
  EXPECT_EQ(scale_percent_for_dpi(120), 125u);
  EXPECT_EQ(scale_percent_for_dpi(0), 50u);
  EXPECT_EQ(window_size(2560, 1440), std::make_pair(1706, 960));
  EXPECT_EQ(window_size(800, 600), std::make_pair(640, 400));
}

PlanInputs inputs(std::string mode, ScreenInfo mon) {
  PlanInputs in;
  in.mode = std::move(mode);
  in.screens = {mon};
  in.encoder.codecs = {platform::VideoCodec::H264, platform::VideoCodec::Hevc};
  in.decoder.codecs = {platform::VideoCodec::H264, platform::VideoCodec::Hevc};
  return in;
}

TEST(FocusPlan, Starts) {
  {
    auto p = plan_start(inputs("window", screen(0, 2560, 1440, true, 59940, 1.5f)));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->placement.kind, 2);
    EXPECT_EQ(p->placement.x, 1706);
    EXPECT_EQ(p->placement.y, 960);
    EXPECT_EQ(p->layout, 4u);
    EXPECT_EQ(p->params.fps, 59u);
    EXPECT_EQ(p->scale_percent, 150u);
  }
  {
    auto in = inputs("full", screen(100, 1920, 1080, true));
    in.focus.fps = 45;
    auto p = plan_start(in);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->layout, 1u);
    EXPECT_EQ(p->placement, (platform::ViewerPlacement{0, true, 100, 0, 1920, 1080}));
    EXPECT_EQ(p->params.fps, 45u);
    EXPECT_EQ(p->params.width, 1920u);
  }
  {
    auto in = inputs("split", screen(0, 1920, 1080, true));
    in.focus.split_side = "Left";  // only "left" exactly means left
    in.focus.split_percent = 34;
    auto p = plan_start(in);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->layout, 3u);
    EXPECT_EQ(p->placement.kind, 1);
    EXPECT_EQ(p->placement.width, 640);
    EXPECT_EQ(p->placement.x, 1280);
  }
  {
    auto in = inputs("split", screen(0, 1920, 1080, true));
    in.focus.split_side = "left";
    in.focus.split_percent = 35;  // a half
    auto p = plan_start(in);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->layout, 2u);
    EXPECT_EQ(p->placement.width, 960);
    EXPECT_EQ(p->placement.x, 0);
  }
  {
    auto in = inputs("full", screen(0, 1920, 1080, true));
    in.encoder.codecs.clear();
    auto p = plan_start(in);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "Der Laptop hat keinen Hardware-Video-Encoder.");
  }
  {
    PlanInputs in = inputs("full", screen(0, 1920, 1080));
    in.screens.clear();
    EXPECT_EQ(plan_start(in).error(), "Kein Monitor gefunden");
  }
  {
    auto p = plan_start(inputs("full", screen(0, 100, 100, true)));
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().starts_with("Monitormodus nicht nutzbar: ")) << p.error();
  }
}

TEST(FocusPlan, HintNamesTheKeysInGerman) {
  config::Config c;
  c.hotkeys.erase("focus_cycle");
  EXPECT_EQ(hint_text(c), "Fokusmodus beenden: Strg+Alt+Umschalt+F");
  c.hotkeys["focus_cycle"] = "Ctrl+Shift+F12";
  EXPECT_EQ(hint_text(c), "Fokusmodus beenden: Strg+Umschalt+F12");
}

TEST(FocusStartCheck, BadRequestsAreRefusedWithText) {
  const StartRequest good{1920, 1080, 60, 20000, 1, false, 1, true, 0};
  struct Case {
    const char* what;
    StartRequest r;
    std::optional<std::string> want;
  } cases[] = {
      {"good", good, std::nullopt},
      {"zero width", {0, 1080, 60, 1, 1, false, 1}, "Ungültige Bildgröße 0x1080"},
      {"odd height", {1920, 1081, 60, 1, 1, false, 1}, "Ungültige Bildgröße 1920x1081"},
      {"fps 0", {1920, 1080, 0, 1, 1, false, 1}, "Ungültige Bildrate 0"},
      {"codec 0", {1920, 1080, 60, 1, 0, false, 1}, "Unbekannter Codec"},
      {"codec 4", {1920, 1080, 60, 1, 4, false, 1}, "Unbekannter Codec"},
      {"layout 0", {1920, 1080, 60, 1, 1, false, 0}, "Unbekannte Anordnung 0"},
      {"layout 9", {1920, 1080, 60, 1, 3, false, 9}, "Unbekannte Anordnung 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_start(c.r), c.want) << c.what;
  EXPECT_EQ(label_for_layout(1), "full");
  EXPECT_EQ(label_for_layout(4), "window");
  EXPECT_EQ(label_for_layout(2), "split");
  EXPECT_EQ(label_for_layout(3), "split");
  EXPECT_EQ(label_for_layout(0), "split");
}

// ---- reorder ---------------------------------------------------------------------------

struct Arrival {
  std::chrono::milliseconds at;
  std::optional<std::uint32_t> seq;  // none: only the release check
  std::vector<std::uint32_t> released;
};

TEST(FocusReorder, Table) {
  const Instant t0{std::chrono::hours(1)};
  struct Case {
    const char* what;
    std::vector<Arrival> steps;
  } cases[] = {
      {"1, 3, 2: 2 releases 2 and 3 together", {{0ms, 1, {1}}, {2ms, 3, {}}, {4ms, 2, {2, 3}}}},
      {"1, 3 then nothing: 3 after 80 ms", {{0ms, 1, {1}}, {1ms, 3, {}}, {40ms, {}, {}}, {80ms, {}, {}}, {81ms, {}, {3}}}},
      {"a frame older than the one due goes straight out",
       {{0ms, 5, {5}}, {1ms, 7, {}}, {100ms, {}, {7}}, {101ms, 6, {6}}}},
      {"a duplicate is dropped", {{0ms, 1, {1}}, {1ms, 3, {}}, {2ms, 3, {}}, {3ms, 2, {2, 3}}}},
      {"numbers wrap", {{0ms, 0xFFFFFFFFu, {0xFFFFFFFFu}}, {1ms, 0, {0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReorderBuffer b;
    for (const auto& s : c.steps) {
      std::vector<ReceivedFrame> out;
      if (s.seq) {
        ReceivedFrame f;
        f.seq = *s.seq;
        b.push(std::move(f), t0 + s.at, out);
      } else {
        b.take_in_order(t0 + s.at, out);
      }
      std::vector<std::uint32_t> got;
      for (const auto& f : out) got.push_back(f.seq);
      EXPECT_EQ(got, s.released) << "at " << s.at.count() << " ms";
    }
  }
}

TEST(FocusReorder, TwentyFourWaitingAreFlushedAtOnce) {
  const Instant t0{std::chrono::hours(1)};
  ReorderBuffer b;
  std::vector<ReceivedFrame> out;
  ReceivedFrame first;
  first.seq = 10;
  b.push(std::move(first), t0, out);
  out.clear();
  for (std::uint32_t s = 12; s < 12 + 23; ++s) {
    ReceivedFrame f;
    f.seq = s;
    b.push(std::move(f), t0 + 1ms, out);
  }
  EXPECT_TRUE(out.empty());
  ReceivedFrame f;
  f.seq = 35;
  b.push(std::move(f), t0 + 1ms, out);  // the 24th behind the gap
  ASSERT_EQ(out.size(), 24u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].seq, 12 + i);
  EXPECT_EQ(b.size(), 0u);
}

TEST(FocusStats, LossAndOverlay) {
  EXPECT_EQ(loss_permille(10, 100), 90u);
  EXPECT_EQ(loss_permille(0, 0), 0u);
  EXPECT_EQ(loss_permille(5, 0), 1000u);
  EXPECT_EQ(overlay_text(60, 12500, 1.0f, 2.04f, 3.0f, 5.06f),
            "60 fps  12.5 Mbit/s  Verlust 1.0%\nNetz 2.0 ms  Decode 3.0 ms  Gesamt 5.1 ms");
  EXPECT_EQ(overlay_text(30, 12000, 0, 0, 0, 0), "30 fps  12 Mbit/s  Verlust 0.0%\nNetz 0.0 ms  Decode 0.0 ms  Gesamt 0.0 ms");
}

TEST(FocusRestart, ThreeInAMinuteThenGiveUp) {
  const Instant t0{std::chrono::hours(1)};
  RestartLimit r;
  EXPECT_TRUE(r.take(t0));
  EXPECT_TRUE(r.take(t0 + 10s));
  EXPECT_TRUE(r.take(t0 + 30s));
  EXPECT_FALSE(r.take(t0 + 50s)) << "the fourth cause within 50 s gives up";
  EXPECT_TRUE(r.take(t0 + 60s)) << "the first has aged out";
  EXPECT_FALSE(r.take(t0 + 61s));
  EXPECT_TRUE(r.take(t0 + 125s)) << "after a quiet minute all are free";
}

TEST(FocusSource, KeyframeWindow) {
  KeyframeWindow k;
  EXPECT_TRUE(k.decide(true, 0)) << "the first picture is a keyframe";
  EXPECT_FALSE(k.decide(false, 40));
  EXPECT_FALSE(k.decide(true, 100)) << "100 ms after a keyframe: waits";
  EXPECT_TRUE(k.pending);
  EXPECT_FALSE(k.reraise(200));
  EXPECT_TRUE(k.reraise(250));
  EXPECT_TRUE(k.decide(true, 260));
  EXPECT_FALSE(k.reraise(300));
}

TEST(FocusSource, GiveUpTexts) {
  EXPECT_EQ(give_up_reason(std::nullopt, 0), "Die Bildschirmaufnahme am Laptop liefert keine Bilder");
  EXPECT_EQ(give_up_reason(std::nullopt, 7), "Der Video-Encoder liefert keine Daten (7 Bilder aufgenommen)");
  EXPECT_EQ(give_up_reason(std::string("Video-Encoder (x): y"), 7), "Video-Encoder (x): y");
}

TEST(FocusSource, StallWatchResetsThenAsksForRestart) {
  const Instant t0{std::chrono::hours(1)};
  StallWatch w;
  using A = StallWatch::Action;
  EXPECT_EQ(w.tick(t0, 5, false), A::None);
  for (int i = 0; i < 3; ++i) w.input(t0);
  EXPECT_EQ(w.tick(t0 + 2s, 5, false), A::None);
  EXPECT_EQ(w.tick(t0 + 3s, 5, false), A::ResetCapture);
  for (int i = 0; i < 3; ++i) w.input(t0 + 4s);
  EXPECT_EQ(w.tick(t0 + 7s, 5, false), A::AskRestart);
  // Output in between clears the count; a capture problem keeps it from counting.
  for (int i = 0; i < 3; ++i) w.input(t0 + 8s);
  EXPECT_EQ(w.tick(t0 + 9s, 6, false), A::None);
  EXPECT_EQ(w.tick(t0 + 12s, 6, false), A::None);
  for (int i = 0; i < 3; ++i) w.input(t0 + 13s);
  EXPECT_EQ(w.tick(t0 + 16s, 6, true), A::None);
  EXPECT_TRUE(input_changes_picture(true, 4, false, false));
  EXPECT_FALSE(input_changes_picture(true, 225, false, false)) << "a modifier alone";
  EXPECT_FALSE(input_changes_picture(false, 4, false, false)) << "a key release";
  EXPECT_TRUE(input_changes_picture(false, 0, true, false));
  EXPECT_TRUE(input_changes_picture(false, 0, false, true));
}

}  // namespace
}  // namespace cv::focus
