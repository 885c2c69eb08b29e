#include "platform-windows/video/video_logic.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace cv::platform::win::video {
namespace {

using ::cv::video::OutputInfo;

OutputInfo output(const char* name, std::uint32_t adapter, std::int32_t x, std::uint32_t w, bool attached = true,
                  bool software = false) {
  OutputInfo o;
  o.device_name = name;
  o.adapter_index = adapter;
  o.x = x;
  o.width = w;
  o.height = 1080;
  o.attached = attached;
  o.software = software;
  return o;
}

TEST(WinVideoLogic, TheViewerDevicePrefersTheMonitorOfItsPicture) {
  EXPECT_EQ(viewer_device_preference({0, false, 1920, 0, 1920, 1080}), (PictureRect{1920, 0, 1920, 1080}));
  EXPECT_EQ(viewer_device_preference({1, true, 1920, 0, 640, 1080}), (PictureRect{1920, 0, 640, 1080}));
  EXPECT_EQ(viewer_device_preference({2, false, 1280, 720, 0, 0}), std::nullopt);  // a window: x, y are its size
  EXPECT_EQ(viewer_device_preference({0, false, 0, 0, -5, 1080}), std::nullopt);
  EXPECT_EQ(viewer_device_preference({7, false, 0, 0, 100, 100}), std::nullopt);

  const std::vector<OutputInfo> outputs = {output("\\\\.\\DISPLAY9", 0, -1920, 1920, false),  // detached
                                           output("\\\\.\\DISPLAY8", 2, -1920, 1920, true, true),  // software
                                           output("\\\\.\\DISPLAY1", 0, 0, 1920),
                                           output("\\\\.\\DISPLAY2", 1, 1920, 2560)};
  struct Case {
    std::optional<PictureRect> preferred;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {PictureRect{1920, 0, 2560, 1080}, "\\\\.\\DISPLAY2"},
           {PictureRect{2000, 100, 640, 480}, "\\\\.\\DISPLAY2"},  // inside the second monitor
           {PictureRect{1500, 0, 1000, 1080}, "\\\\.\\DISPLAY2"},  // more of it on the second
           {PictureRect{-1920, 0, 1920, 1080}, "\\\\.\\DISPLAY1"},  // only on outputs that do not count
           {std::nullopt, "\\\\.\\DISPLAY1"},
       }) {
    auto o = viewer_output(outputs, c.preferred);
    ASSERT_EQ(o.has_value(), c.want.has_value());
    if (o) EXPECT_EQ(o->device_name, *c.want);
  }
  EXPECT_EQ(viewer_output({outputs[0], outputs[1]}, std::nullopt), std::nullopt);  // the system's default
  EXPECT_EQ(viewer_output({}, PictureRect{0, 0, 10, 10}), std::nullopt);
}

TEST(WinVideoLogic, SceneRoutes) {
  struct Case {
    std::uint32_t format;
    bool same_device;
    SceneRoute want;
  };
  for (const auto& c : std::vector<Case>{{87, true, SceneRoute::Copy},
                                         {103, true, SceneRoute::VideoProcessor},
                                         {103, false, SceneRoute::OtherDevice},
                                         {87, false, SceneRoute::OtherDevice},
                                         {28, true, SceneRoute::Unsupported},  // RGBA
                                         {0, true, SceneRoute::Unsupported}})
    EXPECT_EQ(scene_route(c.format, c.same_device), c.want) << c.format;
}

TEST(WinVideoLogic, TheTextPanelIsTheTextWithItsMarginCutAt2048) {
  struct Case {
    std::int32_t w, h;  // as GDI measured the text
    OverlayPanelSize want;
  };
  for (const auto& c : std::vector<Case>{
           {9, 19, {21, 31}},      // one character of the 16-pixel font
           {270, 3 * 19, {282, 69}},  // three lines: as wide as the widest, three lines high
           {0, 0, {12, 12}},       // the margin alone
           {-20, -5, {8, 8}},      // never smaller than 8x8
           {-3, 0, {9, 12}},
           {2036, 2036, {2048, 2048}},
           {2037, 19, {2048, 31}},  // a long line is cut at the panel's edge
           {19, 200 * 19, {31, 2048}},  // so are lines below it
           {INT32_MAX, INT32_MIN, {2048, 8}},
       })
    EXPECT_EQ(overlay_panel_size(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(WinVideoLogic, TheTextIsOpaqueAndThePanelKeepsItsCoverage) {
  struct Case {
    std::uint32_t drawn, want;  // 0xAARRGGBB, as a BGRA pixel reads in memory
  };
  const std::vector<Case> cases = {
      {0xC0181818, 0xC0181818},  // the panel as it was filled
      {0x00181818, 0xC0181818},  // GDI cleared the alpha of a pixel it left the panel colour
      {0x7F181818, 0xC0181818},
      {0x00FFFFFF, 0xFFFFFFFF},  // white text
      {0xC0FFFFFF, 0xFFFFFFFF},
      {0x00808080, 0xFF808080},  // an antialiased edge, blended onto the panel
      {0xC0181819, 0xFF181819},  // one step from the panel colour is text
      {0x00191818, 0xFF191818},
      {0x00000000, 0xFF000000},
  };
  std::vector<std::uint32_t> pixels;
  for (const auto& c : cases) pixels.push_back(c.drawn);
  finish_overlay_pixels(pixels);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(pixels[i], cases[i].want) << std::hex << cases[i].drawn;
    // What the renderer blends must be premultiplied: no colour above its alpha.
    const std::uint32_t a = pixels[i] >> 24;
    for (int shift : {0, 8, 16}) EXPECT_LE((pixels[i] >> shift) & 0xFF, a) << std::hex << pixels[i];
  }
  finish_overlay_pixels({});  // nothing to do
}

TEST(WinVideoLogic, TheTextPanelIsDrawnAnewOnlyAfterAChangeWhileShown) {
  OverlayState s;
  struct Step {
    std::optional<std::pair<bool, std::string>> set;  // a set_overlay_text call, else a draw
    bool changed_or_rebuild;
    std::optional<std::string> shown_text = std::nullopt;  // for a draw
  };
  const std::vector<Step> steps = {
      {std::nullopt, false},                             // nothing set yet: no panel
      {std::pair{true, std::string("30 fps\nNetz 1.0 ms")}, true},
      {std::nullopt, true, "30 fps\nNetz 1.0 ms"},       // drawn from the new text
      {std::nullopt, false, "30 fps\nNetz 1.0 ms"},      // the same panel again
      {std::pair{true, std::string("30 fps\nNetz 1.0 ms")}, false},  // the same text marks nothing
      {std::nullopt, false, "30 fps\nNetz 1.0 ms"},
      {std::pair{true, std::string("30 fps\nNetz 1.1 ms")}, true},   // one byte differs
      {std::pair{true, std::string("30 fps\nNetz 1.1 ms ")}, true},  // the length differs
      {std::nullopt, true, "30 fps\nNetz 1.1 ms "},
      {std::pair{false, std::string("30 fps\nNetz 1.1 ms ")}, true},  // hidden
      {std::nullopt, false},                                            // not drawn, panel kept
      {std::nullopt, false},
      {std::pair{true, std::string("30 fps\nNetz 1.1 ms ")}, true},   // shown again
      {std::nullopt, true, "30 fps\nNetz 1.1 ms "},                    // drawn anew
      {std::pair{false, std::string("Fokusmodus beenden: Strg+Alt+Umschalt+F")}, true},
      {std::pair{true, std::string("Fokusmodus beenden: Strg+Alt+Umschalt+F")}, true},
      {std::nullopt, true, "Fokusmodus beenden: Strg+Alt+Umschalt+F"},  // the text set while hidden
      {std::pair{true, std::string()}, true},
      {std::nullopt, true, ""},  // an empty text while shown: the panel goes
      {std::nullopt, false, ""},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& st = steps[i];
    if (st.set) {
      EXPECT_EQ(set_overlay(s, st.set->first, st.set->second), st.changed_or_rebuild) << "step " << i;
      continue;
    }
    const auto t = take_overlay(s);
    EXPECT_EQ(t.rebuild, st.changed_or_rebuild) << "step " << i;
    EXPECT_EQ(t.text, st.shown_text) << "step " << i;
  }
}

TEST(WinVideoLogic, TheSwapChainAsksForTearingOnlyWhereTheSystemAllowsIt) {
  // The values DXGI defines; viewer.cpp also checks them against the Windows headers.
  EXPECT_EQ(swap_chain_flags(false), 0x40u);  // frame-latency waitable object only
  EXPECT_EQ(swap_chain_flags(true), 0x840u);  // and tearing
  EXPECT_EQ(present_flags(false), 0u);        // a present with tearing flags on a chain without them fails
  EXPECT_EQ(present_flags(true), 0x200u);
}

TEST(WinVideoLogic, TheSwapChainIsResizedOnAChangeOrWhenItHasNoTarget) {
  struct Case {
    std::uint32_t chain_w, chain_h;
    bool has_target;
    std::uint32_t w, h;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{1280, 720, true, 1280, 720, false},
                                         {1280, 720, true, 1280, 721, true},
                                         {1280, 720, true, 640, 720, true},
                                         // a failed resize kept the old size but dropped the target:
                                         // going back to that size must make one again
                                         {1280, 720, false, 1280, 720, true}})
    EXPECT_EQ(swap_chain_resize_needed(c.chain_w, c.chain_h, c.has_target, c.w, c.h), c.want)
        << c.chain_w << "x" << c.chain_h << " " << c.has_target << " -> " << c.w << "x" << c.h;
}

TEST(WinVideoLogic, UnforcedRedrawsComeAtMostEveryTwoMilliseconds) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{1h};
  struct Step {
    std::chrono::nanoseconds at;  // since t0
    bool due;
  };
  // Each step after the previous one, on the same record of the last redraw.
  const std::vector<Step> steps = {
      {0ns, true},                       // the first is always due
      {1'999'999ns, false},              // one nanosecond short
      {2ms, true},                       // exactly the interval
      {3ms, false},                      // measured from the last one drawn, not the last asked
      {4ms, true},
      {1ms, false},                      // the clock went back: no time passed
      {4ms + 1'999'999ns, false},        // and the last redraw stays at 4 ms
      {6ms, true},
      {1s, true},
  };
  std::optional<Clock::time_point> last;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(take_unforced_redraw(last, t0 + steps[i].at), steps[i].due) << "step " << i;
    ASSERT_TRUE(last);
  }
  EXPECT_EQ(*last, t0 + 1s);

  // A mouse reporting every 0.5 ms for 10 ms draws five times.
  last.reset();
  int drawn = 0;
  for (auto at = 0us; at < 10ms; at += 500us) drawn += take_unforced_redraw(last, t0 + at);
  EXPECT_EQ(drawn, 5);
}

}  // namespace
}  // namespace cv::platform::win::video
