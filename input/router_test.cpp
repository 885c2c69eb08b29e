#include "input/router.hpp"

#include <gtest/gtest.h>

#include "input/test_support.hpp"

namespace cv::input {
namespace {
using namespace test;
using namespace std::chrono_literals;

struct RouterFixture {
  explicit RouterFixture(RouterSettings s = {}, ScreenLayout layout = pc_and_laptop(1920, 0)) : router(s, kPc) {
    router.set_screens({screen(0, 0, 0, 1920, 1080)});
    router.set_layout(std::move(layout));
    (void)router.set_session(true);
  }
  Texts route(const platform::LocalInput& e, SteadyTime now = t0()) { return describe(router.route_input(e, now)); }
  Router router;
};

std::string enter(double rel, int edge, std::uint32_t screen = 0) {
  return fmt::format("Send Enter({} {:g} {} 000)", screen, static_cast<float>(rel), edge);
}
const Texts kNothing{};

// Crossing at each edge: the laptop placed across it, the pointer on that edge 100 pixels from
// its start, and the laptop's side through which it enters.
struct EdgeCase {
  const char* name;
  std::int32_t lx, ly;  // laptop placement
  std::int32_t px, py;  // pointer
  double rel;
  int entry;
};

class CrossingAtEachEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(CrossingAtEachEdge, CrossesOnFirstTouchWithDefaults) {
  const auto& c = GetParam();
  RouterFixture f({}, pc_and_laptop(c.lx, c.ly));
  EXPECT_EQ(f.route(pointer(c.px, c.py)), (Texts{"SetRemote(1)", enter(c.rel, c.entry), "Location(1)"}));
  EXPECT_TRUE(f.router.remote());
}

INSTANTIATE_TEST_SUITE_P(Router, CrossingAtEachEdge,
                         ::testing::Values(EdgeCase{"right", 1920, 0, 1919, 100, 100.0 / 1079, 1},
                                           EdgeCase{"left", -1920, 0, 0, 100, 100.0 / 1079, 2},
                                           EdgeCase{"top", 0, -1080, 100, 0, 100.0 / 1919, 4},
                                           EdgeCase{"bottom", 0, 1080, 100, 1079, 100.0 / 1919, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Router, EdgeWithoutNeighbourOrInsideDoesNotCross) {
  RouterFixture f;
  EXPECT_EQ(f.route(pointer(0, 500)), kNothing);     // left: nothing placed there
  EXPECT_EQ(f.route(pointer(960, 500)), kNothing);   // inside
  EXPECT_FALSE(f.router.remote());
}

TEST(Router, CornerMargin) {
  struct Case {
    std::int32_t margin, y;
    bool crosses;
  };
  for (const auto& c : {Case{8, 5, false}, Case{8, 7, false}, Case{8, 8, true}, Case{8, 1071, true},
                        Case{8, 1072, false}, Case{0, 0, true}, Case{100, 99, false}}) {
    RouterSettings s;
    s.corner_margin = c.margin;
    RouterFixture f(s);
    EXPECT_EQ(!f.route(pointer(1919, c.y)).empty(), c.crosses) << "margin " << c.margin << " y " << c.y;
  }
}

TEST(Router, SwitchDelay) {
  RouterSettings s;
  s.switch_delay = 300ms;
  RouterFixture f(s);
  EXPECT_EQ(f.route(pointer(1919, 100), at_ms(0)), kNothing);
  EXPECT_EQ(f.route(pointer(1919, 110), at_ms(150)), kNothing);
  EXPECT_EQ(f.route(pointer(1919, 120), at_ms(299)), kNothing);
  EXPECT_FALSE(f.route(pointer(1919, 130), at_ms(300)).empty());

  // Leaving the edge restarts the delay.
  RouterFixture g(s);
  EXPECT_EQ(g.route(pointer(1919, 100), at_ms(0)), kNothing);
  EXPECT_EQ(g.route(pointer(1800, 100), at_ms(200)), kNothing);
  EXPECT_EQ(g.route(pointer(1919, 100), at_ms(250)), kNothing);
  EXPECT_EQ(g.route(pointer(1919, 100), at_ms(549)), kNothing);
  EXPECT_FALSE(g.route(pointer(1919, 100), at_ms(550)).empty());
}

TEST(Router, PushAgainstTheEdgeWithRawMotion) {
  RouterSettings s;
  s.switch_delay = 100ms;
  RouterFixture f(s);
  EXPECT_EQ(f.route(pointer(1919, 500), at_ms(0)), kNothing);
  EXPECT_EQ(f.route(raw(-3, 0), at_ms(50)), kNothing);  // inward: does not count, pending stays
  EXPECT_EQ(f.route(raw(0, 4), at_ms(60)), kNothing);   // along the edge
  EXPECT_FALSE(f.route(raw(2, 0), at_ms(100)).empty());  // still pressing outward
}

TEST(Router, RequiredModifier) {
  struct Case {
    const char* setting;
    std::vector<std::uint16_t> held;
    bool crosses;
  };
  for (const auto& c : {Case{"ctrl", {}, false}, Case{"ctrl", {224}, true}, Case{"ctrl", {228}, true},
                        Case{"ctrl", {225}, false}, Case{"shift", {229}, true}, Case{"alt", {226}, true},
                        Case{"alt", {224}, false}, Case{"Ctrl", {}, true}, Case{"none", {}, true}}) {
    config::InputConfig cfg;
    cfg.require_modifier = c.setting;
    RouterFixture f(RouterSettings::from_config(cfg));
    for (auto u : c.held) (void)f.route(key(u, true));
    const auto out = f.route(pointer(1919, 500));
    EXPECT_EQ(f.router.remote(), c.crosses) << c.setting;
    if (c.crosses && !c.held.empty()) {  // the held modifier is pressed again on the laptop
      EXPECT_EQ(out.at(2), fmt::format("Send Key({} down)", c.held[0])) << c.setting;
    }
  }
}

TEST(Router, ModifierMustStayHeldThroughTheDelay) {
  config::InputConfig cfg;
  cfg.require_modifier = "ctrl";
  cfg.switch_delay_ms = 200;
  RouterFixture f(RouterSettings::from_config(cfg));
  (void)f.route(key(224, true), at_ms(0));
  EXPECT_EQ(f.route(pointer(1919, 500), at_ms(0)), kNothing);
  (void)f.route(key(224, false), at_ms(100));
  EXPECT_EQ(f.route(pointer(1919, 500), at_ms(100)), kNothing);
  (void)f.route(key(224, true), at_ms(150));
  EXPECT_EQ(f.route(pointer(1919, 500), at_ms(200)), kNothing);  // the delay started again at 200
  EXPECT_EQ(f.route(pointer(1919, 500), at_ms(399)), kNothing);
  EXPECT_FALSE(f.route(pointer(1919, 500), at_ms(400)).empty());
}

TEST(Router, DoubleBump) {
  RouterSettings s;
  s.double_bump = true;
  RouterFixture f(s);
  EXPECT_EQ(f.route(pointer(1919, 500), at_ms(0)), kNothing);    // first bump
  EXPECT_EQ(f.route(pointer(1919, 510), at_ms(100)), kNothing);  // still pushing
  EXPECT_EQ(f.route(pointer(1900, 510), at_ms(200)), kNothing);  // off the edge
  EXPECT_FALSE(f.route(pointer(1919, 510), at_ms(300)).empty());  // second bump crosses

  RouterFixture g(s);
  EXPECT_EQ(g.route(pointer(1919, 500), at_ms(0)), kNothing);
  EXPECT_EQ(g.route(pointer(1900, 500), at_ms(100)), kNothing);
  EXPECT_EQ(g.route(pointer(1919, 500), at_ms(600)), kNothing);  // too late: a new first bump
  EXPECT_EQ(g.route(pointer(1900, 500), at_ms(700)), kNothing);
  EXPECT_FALSE(g.route(pointer(1919, 500), at_ms(800)).empty());

  RouterFixture h(s);  // holding against the edge never crosses
  for (int ms = 0; ms <= 2000; ms += 100) EXPECT_EQ(h.route(pointer(1919, 500), at_ms(ms)), kNothing);
}

TEST(Router, CursorLock) {
  RouterFixture f;
  EXPECT_EQ(f.route(hotkey(HotkeyAction::LockCursor)), (Texts{"Hotkey(lock_cursor)"}));
  EXPECT_TRUE(f.router.cursor_locked());
  EXPECT_EQ(f.route(pointer(1919, 500)), kNothing);
  EXPECT_EQ(f.route(raw(5, 0)), kNothing);
  EXPECT_FALSE(f.router.remote());

  // Locked while remote: the laptop's EdgeHit is ignored.
  RouterFixture g;
  (void)g.route(pointer(1919, 500));
  (void)g.route(hotkey(HotkeyAction::LockCursor));
  corvane::v1::EdgeHit hit;
  hit.set_screen_id(0);
  hit.set_edge(1);
  hit.set_rel_pos(0.5f);
  EXPECT_TRUE(g.router.on_peer_edge_hit(hit).empty());
  EXPECT_TRUE(g.router.remote());
}

TEST(Router, PointerOffEveryMonitorIsClampedOntoTheNearest) {
  RouterFixture f({}, ScreenLayout{});
  (void)f.route(pointer(-50, 300));
  EXPECT_EQ(f.router.last_pointer(), (std::pair<std::int32_t, std::int32_t>{0, 300}));
}

TEST(Router, HeldModifiersArePressedAgainAfterEnterAndKeysFollowWhileRemote) {
  RouterFixture f;
  (void)f.route(key(225, true));
  (void)f.route(key(4, true));
  EXPECT_EQ(f.route(pointer(1919, 500)),
            (Texts{"SetRemote(1)", enter(500.0 / 1079, 1), "Send Key(225 down)", "Location(1)"}));
  EXPECT_EQ(f.route(key(4, false)), (Texts{"Send Key(4 up)"}));
  EXPECT_EQ(f.route(raw(-3, 2)), (Texts{"Send MouseRel(-3,2)"}));
  EXPECT_EQ(f.route(button(0, true)), (Texts{"Send MouseButton(1 down)"}));
  EXPECT_EQ(f.route(button(4, false)), (Texts{"Send MouseButton(5 up)"}));
  EXPECT_EQ(f.route(wheel(0, -120)), (Texts{"Send Wheel(0,-120)"}));
  EXPECT_EQ(f.route(pointer(10, 10)), kNothing);
}

// One mouse movement arrives as its position and then as its raw motion. When the position
// crosses, the raw motion of that same movement stays on the PC, so the laptop's pointer starts
// at the entry point; the movements after it go across.
TEST(Router, TheMovementThatCrossesIsNotForwarded) {
  struct Case {
    const char* name;
    std::int32_t lx, ly;  // laptop placement
    std::vector<platform::LocalInput> crossing;
    platform::LocalInput next;
    Texts next_sent;
  };
  const Case cases[] = {
      {"right, the crossing movement", 1920, 0, {pointer(1919, 500)}, raw(10, 0), kNothing},
      {"left, the crossing movement", -1920, 0, {pointer(0, 500)}, raw(-7, 1), kNothing},
      {"bottom, the crossing movement", 0, 1080, {pointer(500, 1079)}, raw(0, 4), kNothing},
      {"inward motion is not the crossing movement", 1920, 0, {pointer(1919, 500)}, raw(-3, 0),
       {"Send MouseRel(-3,0)"}},
      {"a raw push crosses by itself", 1920, 0, {raw(5, 0)}, raw(5, 0), {"Send MouseRel(5,0)"}},
      {"a jump has no crossing movement", 1920, 0, {hotkey(HotkeyAction::JumpOther)}, raw(5, 0),
       {"Send MouseRel(5,0)"}},
  };
  for (const auto& c : cases) {
    RouterFixture f({}, pc_and_laptop(c.lx, c.ly));
    (void)f.route(pointer(1919, 500));  // where a raw push starts from (crosses with a laptop on the right)
    if (f.router.remote()) (void)f.router.reset_to_local();
    Texts crossed;
    for (const auto& e : c.crossing) crossed = f.route(e);
    ASSERT_TRUE(f.router.remote()) << c.name;
    EXPECT_EQ(crossed.front(), "SetRemote(1)") << c.name;
    EXPECT_EQ(f.route(c.next), c.next_sent) << c.name;
    // Only that one movement is held back.
    EXPECT_EQ(f.route(raw(2, 0)), (Texts{"Send MouseRel(2,0)"})) << c.name;
  }

  // A key between the position and its raw motion does not let the crossing movement through.
  RouterFixture g;
  (void)g.route(pointer(1919, 500));
  EXPECT_EQ(g.route(key(4, true)), (Texts{"Send Key(4 down)"}));
  EXPECT_EQ(g.route(raw(10, 0)), kNothing);
  // Control back and across again: the new crossing holds back its own movement only.
  (void)g.router.reset_to_local();
  (void)g.route(pointer(1919, 500));
  EXPECT_EQ(g.route(raw(3, 0)), kNothing);
  EXPECT_EQ(g.route(raw(3, 0)), (Texts{"Send MouseRel(3,0)"}));
}

TEST(Router, EdgeHitReturnsControlAndWarpsToTheEntryPoint) {
  RouterFixture f;
  (void)f.route(pointer(1919, 500));
  corvane::v1::EdgeHit hit;
  hit.set_screen_id(0);
  hit.set_edge(1);  // the laptop's left side faces the PC
  hit.set_rel_pos(0.5f);
  EXPECT_EQ(describe(f.router.on_peer_edge_hit(hit)), (Texts{"Send Leave", "SetRemote(0)", "Warp(1917,540)", "Location(0)"}));
  EXPECT_FALSE(f.router.remote());

  // No neighbour across that edge: control still returns, without a warp.
  (void)f.route(pointer(1919, 500));
  hit.set_edge(2);
  EXPECT_EQ(describe(f.router.on_peer_edge_hit(hit)), (Texts{"Send Leave", "SetRemote(0)", "Location(0)"}));
  // Nothing happens while local.
  EXPECT_TRUE(f.router.on_peer_edge_hit(hit).empty());
}

TEST(Router, Hotkeys) {
  RouterFixture f;
  EXPECT_EQ(f.route({platform::LocalInput::Hotkey{0}}), kNothing);
  EXPECT_EQ(f.route({platform::LocalInput::Hotkey{10}}), kNothing);
  EXPECT_EQ(f.route(hotkey(HotkeyAction::MicMute)), (Texts{"Hotkey(mic_mute)"}));
  EXPECT_EQ(f.route(hotkey(HotkeyAction::JumpOther)),
            (Texts{"SetRemote(1)", "Send Enter(0 0.5 0 000)", "Location(1)", "Hotkey(jump_other)"}));
  EXPECT_EQ(f.route(hotkey(HotkeyAction::JumpOther)),
            (Texts{"Send Leave", "SetRemote(0)", "Location(0)", "Hotkey(jump_other)"}));

  RouterFixture none({}, ScreenLayout{});  // no partner screen in the layout
  EXPECT_EQ(none.route(hotkey(HotkeyAction::JumpOther)), kNothing);
}

TEST(Router, EmergencyRelease) {
  RouterFixture f;
  (void)f.route(pointer(1919, 500));
  (void)f.route(hotkey(HotkeyAction::LockCursor));
  EXPECT_EQ(f.route(hotkey(HotkeyAction::Emergency)),
            (Texts{"Send Leave", "SetRemote(0)", "Location(0)", "Hotkey(emergency)"}));
  EXPECT_FALSE(f.router.remote());
  EXPECT_FALSE(f.router.cursor_locked());
  EXPECT_EQ(f.route(hotkey(HotkeyAction::Emergency)), (Texts{"Hotkey(emergency)"}));
}

TEST(Router, NothingCrossesWithoutASession) {
  RouterFixture f;
  (void)f.router.set_session(false);
  EXPECT_EQ(f.route(pointer(1919, 500)), kNothing);
  EXPECT_EQ(f.route(hotkey(HotkeyAction::JumpOther)), kNothing);
  EXPECT_FALSE(f.router.remote());
}

TEST(Router, SessionChangeResetsToLocal) {
  RouterFixture f;
  (void)f.route(pointer(1919, 500));
  ASSERT_TRUE(f.router.remote());
  EXPECT_EQ(describe(f.router.set_session(false)), (Texts{"Send Leave", "SetRemote(0)", "Location(0)"}));
  EXPECT_FALSE(f.router.remote());
  EXPECT_TRUE(f.router.set_session(true).empty());
  // A half-done switch delay does not carry over into the next session.
  RouterSettings s;
  s.switch_delay = 300ms;
  RouterFixture g(s);
  (void)g.route(pointer(1919, 500), at_ms(0));
  (void)g.router.set_session(true);
  EXPECT_EQ(g.route(pointer(1919, 500), at_ms(300)), kNothing);
}

TEST(Router, Viewer) {
  RouterFixture f({}, ScreenLayout{});
  (void)f.route(pointer(100, 100));
  ViewerRect r{kLaptop, 3, 0, 0, 1000, 500};
  EXPECT_EQ(describe(f.router.set_viewer_rect(r)), (Texts{"SetRemote(2)", "Send Enter(3 0.5 0 000)", "Location(1)"}));
  EXPECT_EQ(describe(f.router.set_viewer_mode(0)), (Texts{"Send Leave", "SetRemote(0)", "Location(0)"}));
  EXPECT_EQ(describe(f.router.set_viewer_mode(1)), (Texts{"SetRemote(2)", "Send Enter(3 0.5 0 000)", "Location(1)"}));
  EXPECT_EQ(f.route(pointer(0, 0)), (Texts{"Send MouseAbs(0.0005,0.001 3)"}));
  EXPECT_EQ(f.route(raw(4, 4)), kNothing);
  EXPECT_EQ(f.route(key(4, true)), (Texts{"Send Key(4 down)"}));
  EXPECT_EQ(f.route(pointer(1500, 100)), (Texts{"Send Leave", "SetRemote(0)", "Location(0)"}));
  EXPECT_EQ(f.route(key(4, false)), kNothing);
  EXPECT_TRUE(f.router.reset_to_local().empty());
}

TEST(Router, ViewerShownWhileTheLaptopHasControlTakesControlBack) {
  RouterFixture f;
  (void)f.route(pointer(1919, 500));
  ASSERT_TRUE(f.router.remote());
  // The pointer rests outside the viewer: without handing back, nothing would reach either machine.
  EXPECT_EQ(describe(f.router.set_viewer_rect(ViewerRect{kLaptop, 0, 0, 0, 800, 400})),
            (Texts{"Send Leave", "SetRemote(0)", "Location(0)"}));
  EXPECT_FALSE(f.router.remote());
}

}  // namespace
}  // namespace cv::input
