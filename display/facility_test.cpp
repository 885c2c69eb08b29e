// The facility and the session on the simulated machine of the native build.
#include "display/facility.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/atomic_file.hpp"
#include "base/temp_dir_for_test.hpp"
#include "display/session.hpp"
#include "display/vdd_settings.hpp"
#include "platform-sim/sim_display.hpp"

namespace cv::display {
namespace {

using namespace std::chrono_literals;
using platform::sim::SimDisplayOptions;
using platform::sim::SimDisplaySystem;

struct Machine {
  test::TempDir dir;
  std::shared_ptr<SimDisplaySystem> sys;
  std::shared_ptr<DisplayFacility> facility;
  explicit Machine(SimDisplayOptions o = {}, std::chrono::milliseconds appear = 300ms) {
    sys = std::make_shared<SimDisplaySystem>(dir.path(), o);
    auto s = vdd_settings_dir(*sys);
    s.appear_timeout = appear;
    s.path_timeout = 300ms;
    s.poll_interval = 10ms;
    facility = std::make_shared<DisplayFacility>(sys, s);
  }
  std::unique_ptr<FocusDisplaySession> session(DisplayStepLimits l = {}) {
    l.retry_pause = 0ms;
    return std::make_unique<FocusDisplaySession>(dir / "topology.json", l, facility,
                                                 [](std::uint32_t, std::uint64_t) { return false; },
                                                 SessionEnv{77, [] { return std::uint64_t{5}; }});
  }
  bool files() const {
    return std::filesystem::exists(dir / "topology.json") || std::filesystem::exists(dir / "topology.focus-marker.json");
  }
};

constexpr const char* kPanelOnly = "Built-in Display@0,0 1920x1080@60";

TEST(SimFacility, SessionMakesTheVirtualMonitorTheOnlyDisplayAndPutsThePanelBack) {
  Machine m({true, 22, true});
  const auto before = m.sys->layout();
  EXPECT_EQ(before, "Built-in Display@0,0 1920x1080@60 DELL U2720Q@1920,0 2560x1440@60");
  auto s = m.session();
  auto id = s->start_focus_session({2560, 1440, 144}, {std::nullopt, 150u, true});
  ASSERT_TRUE(id) << id.error().display();
  // The driver was given the mode (and its 60 Hz twin) and the only display is the virtual one.
  const auto file = read_vdd_settings_file(m.dir / "VDDPATH");
  ASSERT_TRUE(file);
  EXPECT_EQ(parse_vdd_resolutions(*file).front(), (Mode{2560, 1440, 144}));
  EXPECT_EQ(element_text(*file, "gpu", "friendlyname"), "Intel(R) Iris(R) Xe Graphics");
  // Only the built-in panel leaves; the external monitor keeps its place beside the new primary.
  EXPECT_EQ(m.sys->layout(), "VDD by KIV@0,0 2560x1440@144 DELL U2720Q@-2560,0 2560x1440@60");
  auto screens = m.sys->screens();
  ASSERT_EQ(screens.size(), 2u);
  auto v = std::ranges::find_if(screens, [&](const platform::ScreenInfo& i) { return i.id == *id; });
  ASSERT_NE(v, screens.end());
  EXPECT_EQ(v->name, "VDD by KIV");
  EXPECT_TRUE(v->primary);
  EXPECT_FLOAT_EQ(v->scale, 1.5f);
  EXPECT_TRUE(m.files());

  ASSERT_TRUE(s->end_focus_session());
  EXPECT_EQ(m.sys->layout(), before);
  EXPECT_FALSE(m.files());
  EXPECT_FALSE(m.facility->virtual_display_status() && find_vdd_device(*m.sys).value()->running());
}

TEST(SimFacility, FailedStartsLeaveTheOriginalLayout) {
  struct Row {
    const char* name;
    std::vector<std::string> faults;
    std::string error;  // a part of it
    std::chrono::milliseconds enable_limit = 20s;
  };
  const std::vector<Row> rows = {
      {"refused apply", {"refuse-set 3"}, "SetDisplayConfig failed (rc 31); previous configuration restored"},
      {"monitor never appears", {"no-appear on"}, "the virtual display did not appear within 300 ms"},
      {"hanging enable", {"hang enable 1500"}, "enable-virtual: timed out after 300 ms", 300ms},
  };
  for (const auto& r : rows) {
    Machine m;
    for (const auto& f : r.faults) ASSERT_TRUE(m.sys->inject_fault(f));
    DisplayStepLimits l;
    l.enable_virtual = r.enable_limit;
    auto s = m.session(l);
    auto got = s->start_focus_session({1920, 1080, 60}, {std::nullopt, std::nullopt, true});
    ASSERT_FALSE(got) << r.name;
    EXPECT_NE(got.error().display().find(r.error), std::string::npos) << r.name << ": " << got.error().display();
    EXPECT_EQ(m.sys->layout(), kPanelOnly) << r.name;
    EXPECT_EQ(s->state(), FocusDisplayState::Off) << r.name;
    EXPECT_FALSE(m.files()) << r.name;
  }
}

TEST(SimFacility, DisableThatLeavesTheDeviceStartedKeepsTheMarker) {
  Machine m;
  auto s = m.session();
  ASSERT_TRUE(s->start_focus_session({1920, 1080, 60}, {std::nullopt, std::nullopt, true}));
  EXPECT_EQ(m.sys->layout(), "VDD by KIV@0,0 1920x1080@60") << "the virtual monitor is the only display";
  ASSERT_TRUE(m.sys->inject_fault("sticky-device on"));
  auto end = s->end_focus_session();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().display(), "virtual display device still reports started after disabling");
  EXPECT_TRUE(std::filesystem::exists(m.dir / "topology.focus-marker.json"));
  EXPECT_TRUE(read_focus_marker(m.dir / "topology.focus-marker.json")->topology_restored);
  ASSERT_TRUE(m.sys->inject_fault("sticky-device off"));
  ASSERT_TRUE(s->end_focus_session());
  EXPECT_FALSE(m.files());
}

TEST(SimFacility, StatusOfTheDeviceNode) {
  struct Row {
    int problem;
    bool store;
    bool status;
  };
  for (const auto& [problem, store, status] : std::vector<Row>{{-1, true, false}, {22, true, true}, {0, true, true},
                                                               {28, true, false}, {22, false, true}}) {
    Machine m({false, problem, store});
    EXPECT_EQ(m.facility->virtual_display_status(), status) << problem;
  }
  Machine absent({false, -1, true});
  auto e = absent.facility->enable_virtual_display({1920, 1080, 60}, std::nullopt);
  EXPECT_EQ(e.error().display(), "device not found: virtual display driver (Root\\KivVDD) is not installed");
  EXPECT_TRUE(absent.facility->disable_virtual_display()) << "nothing to disable";
  Machine broken({false, 28, true});
  EXPECT_EQ(broken.facility->enable_virtual_display({1920, 1080, 60}, std::nullopt).error().display(),
            "virtual display device is in an error state: ROOT\\DISPLAY\\0000 [no driver installed (problem 28)], "
            "driver bound: false");
  Machine user;
  ASSERT_TRUE(user.sys->inject_fault("not-elevated on"));
  EXPECT_EQ(user.facility->enable_virtual_display({1920, 1080, 60}, std::nullopt).error().display(),
            "administrator rights are required to change the virtual display device");
}

TEST(SimFacility, QueriesRetryAndFallBack) {
  Machine m;
  ASSERT_TRUE(m.sys->inject_fault("query-122 4"));
  ASSERT_TRUE(capture_topology(*m.sys)) << "four changes in a row are invisible";
  ASSERT_TRUE(m.sys->inject_fault("query-122 5"));
  EXPECT_EQ(capture_topology(*m.sys).error().display(), "QueryDisplayConfig: display configuration keeps changing");
  ASSERT_TRUE(m.sys->inject_fault("vm-aware-87 on"));
  auto legacy = capture_topology(*m.sys);
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(legacy->virtual_aware);
  EXPECT_FALSE(legacy->paths[0].source.clone_group);
  // The saved text goes back as it came, and an unreadable text still restores by the fallbacks.
  auto text = m.facility->save_topology();
  ASSERT_TRUE(text);
  EXPECT_TRUE(deserialize_saved_topology(*text));
  EXPECT_TRUE(m.facility->restore_topology(*text));
  EXPECT_TRUE(m.facility->restore_topology("not a topology"));
  EXPECT_TRUE(m.facility->restore_topology("  \n"));
  EXPECT_EQ(m.sys->layout(), kPanelOnly);
}

TEST(SimFacility, ModesReachTheRunningDriverOverItsPipe) {
  Machine m({false, 0, true});
  ASSERT_TRUE(m.facility->set_virtual_modes({{3840, 2160, 60}, {50, 50, 60}}));
  EXPECT_EQ(parse_vdd_resolutions(*read_vdd_settings_file(m.dir / "VDDPATH")), (std::vector<Mode>{{3840, 2160, 60}}));
  EXPECT_NE(read_file(m.dir / "sim-display.log")->find("pipe RELOAD_DRIVER (26 bytes)"), std::string::npos);
  EXPECT_EQ(m.facility->set_virtual_modes({{50, 50, 60}}).error().display(), "no valid mode to configure");
  // A settings folder that is a link is never written through (wine makes no links).
#ifndef _WIN32
  std::filesystem::remove_all(m.dir / "VDDPATH");
  std::filesystem::create_directory(m.dir / "elsewhere");
  std::filesystem::create_directory_symlink(m.dir / "elsewhere", m.dir / "VDDPATH");
  auto r = m.facility->set_virtual_modes({{1920, 1080, 60}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().ends_with(": the folder is a reparse point")) << r.error().display();
  EXPECT_FALSE(std::filesystem::exists(m.dir / "elsewhere" / "vdd_settings.xml"));
#endif
}

TEST(Scale, StepChoice) {
  struct Row {
    std::int32_t min, max;
    std::uint32_t percent;
    std::uint32_t chosen;
  };
  for (const auto& r : std::vector<Row>{{-1, 2, 150, 150}, {-1, 2, 170, 175}, {-1, 2, 400, 175}, {1, 1, 200, 100},
                                        {0, 7, 275, 250}, {0, 20, 500, 500}, {3, 0, 150, 100}}) {
    EXPECT_EQ(scale_percent_at(scale_index(r.min, r.max, r.percent)), r.chosen) << r.min << ".." << r.max << " " << r.percent;
  }
}

// The scale request on the machine's virtual monitor (steps -1..7 around its recommended 125 %):
// the nearest entry in range, the lower one on a tie, and no request when it is already current.
TEST(Scale, RequestsOnTheVirtualMonitor) {
  Machine m;
  auto id = m.facility->enable_virtual_display({1920, 1080, 60}, std::nullopt);
  ASSERT_TRUE(id) << id.error().display();
  struct Row {
    std::uint32_t wanted, now;
    bool request;
  };
  const auto requests = [&] {
    const auto log = read_file(m.dir / "sim-display.log").value_or("");
    std::size_t n = 0;
    for (std::size_t at = log.find("scale VDD by KIV "); at != std::string::npos; at = log.find("scale VDD by KIV ", at + 1)) {
      ++n;
    }
    return n;
  };
  for (const auto& r : std::vector<Row>{{125, 125, false}, {150, 150, true}, {150, 150, false}, {170, 175, true},
                                        {275, 250, true}, {400, 350, true}, {0, 100, true}, {100, 100, false}}) {
    const auto before = requests();
    auto got = m.facility->set_virtual_scale(*id, r.wanted);
    ASSERT_TRUE(got) << r.wanted << ": " << got.error().display();
    EXPECT_EQ(*got, r.now) << r.wanted;
    EXPECT_EQ(requests() - before, r.request ? 1u : 0u) << r.wanted;
    auto screens = m.sys->screens();
    auto v = std::ranges::find_if(screens, [&](const platform::ScreenInfo& i) { return i.id == *id; });
    ASSERT_NE(v, screens.end());
    EXPECT_FLOAT_EQ(v->scale, static_cast<float>(r.now) / 100.0f) << r.wanted;
  }
  EXPECT_FALSE(m.facility->set_virtual_scale(*id + 100, 150)) << "a screen the machine does not have";
}

TEST(RenderAdapter, Choice) {
  const std::vector<RenderAdapter> list = {{"Microsoft Basic Render Driver", 0, 0x1414, true},
                                           {"NVIDIA GeForce RTX 5060 Laptop GPU", 8ull << 30, 0x10DE, false},
                                           {"NVIDIA GeForce RTX 5060 Laptop GPU #2", 8ull << 30, 0x10DE, false},
                                           {"Intel(R) Iris(R) Xe Graphics", 128ull << 20, 0x8086, false}};
  EXPECT_EQ(choose_render_adapter(list, std::nullopt)->name, "NVIDIA GeForce RTX 5060 Laptop GPU #2");
  EXPECT_EQ(choose_render_adapter(list, std::string("  DEFAULT "))->name, "NVIDIA GeForce RTX 5060 Laptop GPU #2");
  EXPECT_EQ(choose_render_adapter(list, std::string("iris"))->name, "Intel(R) Iris(R) Xe Graphics");
  EXPECT_EQ(choose_render_adapter(list, std::string("nvidia geforce rtx 5060 laptop gpu"))->name,
            "NVIDIA GeForce RTX 5060 Laptop GPU");
  EXPECT_FALSE(choose_render_adapter({list[0]}, std::nullopt));
}

}  // namespace
}  // namespace cv::display
