#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "display/power_filter.hpp"
#include "display/split_plan.hpp"

namespace cv::display {
namespace {

using namespace std::chrono_literals;
using platform::PowerEvent;

TEST(SplitPlan, Table) {
  auto p = plan_focus_split({1920, 1080, 60}, FocusSplitSide::Right, SplitShare::Half, {false, 0, 0, true});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->picture, (Rect{960, 0, 960, 1080}));
  EXPECT_EQ(p->rest, (Rect{0, 0, 960, 1080}));
  EXPECT_EQ(p->stream, (Mode{960, 1080, 60}));
  EXPECT_EQ(p->modes, (std::vector<Mode>{{1920, 1080, 60}, {1920, 1080, 120}, {960, 1080, 60}, {1280, 1080, 60},
                                         {640, 1080, 60}}));

  EXPECT_EQ(split_width(2560, SplitShare::OneThird, false), 853u);
  EXPECT_EQ(split_width(2560, SplitShare::OneThird, true), 854u);
  auto left = plan_focus_split({2560, 1440, 144}, FocusSplitSide::Left, SplitShare::OneThird, {false, 0, 0, true});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->picture, (Rect{0, 0, 854, 1440}));
  EXPECT_EQ(left->rest->x, 854u);

  struct Bad {
    Mode m;
    std::string text;
  };
  for (const auto& [m, text] : std::vector<Bad>{{{159, 1080, 60}, "invalid monitor mode 159x1080@60"},
                                                {{1920, 16385, 60}, "invalid monitor mode 1920x16385@60"},
                                                {{1920, 1080, 0}, "invalid monitor mode 1920x1080@0"},
                                                {{1920, 1080, 1001}, "invalid monitor mode 1920x1080@1001"},
                                                {{300, 200, 60}, "split width 100 is too small"}}) {
    auto r = plan_focus_split(m, FocusSplitSide::Left, SplitShare::OneThird, {});
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), text);
  }
  EXPECT_TRUE(plan_focus_split({160, 160, 1}, FocusSplitSide::Whole, SplitShare::Half, {}));
  EXPECT_TRUE(plan_focus_split({16384, 16384, 1000}, FocusSplitSide::Whole, SplitShare::Half, {}));

  struct Band {
    FocusSplitOptions o;
    Rect picture;
  };
  for (const auto& [o, picture] : std::vector<Band>{{{true, 40, 1000, false}, {0, 40, 960, 1000}},
                                                    {{true, 40, 159, false}, {0, 0, 960, 1080}},
                                                    {{true, 100, 1000, false}, {0, 0, 960, 1080}}}) {
    auto r = plan_focus_split({1920, 1080, 60}, FocusSplitSide::Left, SplitShare::Half, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->picture, picture);
  }
  auto whole = plan_focus_split({1920, 1080, 60}, FocusSplitSide::Whole, SplitShare::Half, {true, 40, 1000, false});
  EXPECT_EQ(whole->picture, (Rect{0, 0, 1920, 1080}));
  EXPECT_FALSE(whole->rest);
}

TEST(PowerFilter, ResumeDebounceLidAndNetworkBursts) {
  ManualClock clock;
  PowerEventFilter f(clock);
  EXPECT_EQ(f.resume(), PowerEvent::Resume);
  EXPECT_EQ(f.resume(), std::nullopt) << "both resume notifications of one wake-up";
  clock.advance(2900ms);
  EXPECT_EQ(f.resume(), std::nullopt);
  clock.advance(100ms);
  EXPECT_EQ(f.resume(), PowerEvent::Resume) << "3.0 s after the last";

  EXPECT_EQ(f.lid(false), std::nullopt) << "the lid counts as open at the start";
  EXPECT_EQ(f.lid(true), PowerEvent::LidClosed);
  EXPECT_EQ(f.lid(true), std::nullopt);
  EXPECT_EQ(f.lid(false), PowerEvent::LidOpened);

  for (int i = 0; i < 10; ++i) {
    f.network_changed();
    clock.advance(40ms);
    EXPECT_EQ(f.poll(), std::nullopt);
  }
  clock.advance(459ms);
  EXPECT_EQ(f.poll(), std::nullopt) << "500 ms after the last of the burst, not before";
  clock.advance(1ms);
  EXPECT_EQ(f.poll(), PowerEvent::NetworkChanged);
  EXPECT_EQ(f.poll(), std::nullopt);
}

}  // namespace
}  // namespace cv::display
