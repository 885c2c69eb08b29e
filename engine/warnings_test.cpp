#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "engine/loop.hpp"
#include "engine/ops.hpp"

namespace cv::engine {
namespace {

TEST(Warnings, APresentCodeKeepsItsFirstMessageAndLeavesDirtyAlone) {
  Engine e;
  e.dirty = false;
  e.add_warning("vpn_route", "first");
  EXPECT_TRUE(e.dirty);
  e.dirty = false;
  e.add_warning("vpn_route", "second");
  EXPECT_FALSE(e.dirty);
  ASSERT_EQ(e.warnings.entries().size(), 1u);
  EXPECT_EQ(e.warnings.entries()[0].message, "first");
  // Codes compare byte for byte.
  e.add_warning("VPN_route", "other");
  EXPECT_EQ(e.warnings.entries().size(), 2u);
}

TEST(Warnings, ClearingAnAbsentCodeChangesNothing) {
  Engine e;
  e.add_warning("a", "1");
  e.dirty = false;
  e.clear_warning("b");
  EXPECT_FALSE(e.dirty);
  EXPECT_EQ(e.warnings.entries().size(), 1u);
}

TEST(Warnings, ClearRemovesEveryEntryOfTheCodeAndKeepsTheOrder) {
  Engine e;
  e.warnings.push_unchecked({"x", "1"});
  e.warnings.push_unchecked({"y", "2"});
  e.warnings.push_unchecked({"x", "3"});
  e.warnings.push_unchecked({"z", "4"});
  e.dirty = false;
  e.clear_warning("x");
  EXPECT_TRUE(e.dirty);
  EXPECT_EQ(e.warnings.entries(), (std::vector<WarningEntry>{{"y", "2"}, {"z", "4"}}));
}

TEST(Warnings, WarningEventGoesThroughTheSameRule) {
  Engine e;
  handle_engine_event(e, EngineEvent(ev::Warning{"elevation", "a"}));
  handle_engine_event(e, EngineEvent(ev::Warning{"elevation", "b"}));
  ASSERT_EQ(e.warnings.entries().size(), 1u);
  EXPECT_EQ(e.warnings.entries()[0].message, "a");
}

TEST(VirtualMonitors, OnlyTheDriversMonitorsAreDropped) {
  std::vector<platform::ScreenInfo> screens(4);
  screens[0].name = "VDD by KIV";
  screens[1].name = "VDD by";
  screens[2].name = "VDD by KIV 2";
  screens[3].name = "DELL U2720Q";
  auto kept = drop_virtual_monitors(screens, false);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "VDD by");
  EXPECT_EQ(kept[1].name, "DELL U2720Q");
  EXPECT_EQ(drop_virtual_monitors(screens, true).size(), 4u);
}

}  // namespace
}  // namespace cv::engine
