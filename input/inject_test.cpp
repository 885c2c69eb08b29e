#include "input/inject.hpp"

#include <gtest/gtest.h>

#include "input/input_sharing.hpp"
#include "input/test_support.hpp"
#include "platform-sim/sim_desktop.hpp"

namespace cv::input {
namespace {
using namespace test;
namespace pb = corvane::v1;
namespace sim = platform::sim;

platform::ScreenInfo info(std::uint32_t id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                          bool primary = false) {
  platform::ScreenInfo s;
  s.id = id, s.x = x, s.y = y, s.width = w, s.height = h, s.primary = primary, s.name = "sim";
  return s;
}

pb::InputEvent ev_enter(std::uint32_t screen, float rel, int edge, std::optional<std::array<bool, 3>> toggles = {}) {
  pb::InputEvent e;
  e.mutable_enter()->set_screen_id(screen);
  e.mutable_enter()->set_rel_pos(rel);
  e.mutable_enter()->set_edge(edge);
  if (toggles) {
    auto* t = e.mutable_enter()->mutable_toggles();
    t->set_caps((*toggles)[0]), t->set_num((*toggles)[1]), t->set_scroll((*toggles)[2]);
  }
  return e;
}
pb::InputEvent ev_key(std::uint32_t hid, bool down) {
  pb::InputEvent e;
  e.mutable_key()->set_hid(hid), e.mutable_key()->set_down(down);
  return e;
}
pb::InputEvent ev_rel(int dx, int dy, std::uint64_t ts = 7) {
  pb::InputEvent e;
  e.set_ts_us(ts);
  e.mutable_mouse_rel()->set_dx(dx), e.mutable_mouse_rel()->set_dy(dy);
  return e;
}
pb::InputEvent ev_button(std::uint32_t b, bool down) {
  pb::InputEvent e;
  e.mutable_mouse_button()->set_button(b), e.mutable_mouse_button()->set_down(down);
  return e;
}
pb::InputEvent ev_leave() {
  pb::InputEvent e;
  e.mutable_leave();
  return e;
}

// The laptop: one 1920 x 1200 screen at (0, 0), the PC placed to its left.
struct Laptop {
  explicit Laptop(std::vector<platform::ScreenInfo> screens = {info(0, 0, 0, 1920, 1200, true)},
                  std::int32_t pc_x = -1920)
      : desktop(std::make_shared<sim::SimDesktop>(screens)),
        injector(std::make_shared<sim::SimInjector>(desktop)),
        source(std::make_shared<sim::SimDesktopScreens>(desktop)),
        state(injector, source, kLaptop, kPc) {
    state.set_layout(layout_in_dips({{kLaptop, from_platform(screens)}, {kPc, {screen(0, 0, 0, 1920, 1080)}}},
                                    {place(kLaptop, 0, 0, 0), place(kPc, 0, pc_x, 0)}, 1));
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& c : injector->calls()) out.push_back(sim::to_string(c));
    return out;
  }
  std::shared_ptr<sim::SimDesktop> desktop;
  std::shared_ptr<sim::SimInjector> injector;
  std::shared_ptr<sim::SimDesktopScreens> source;
  InjectState state;
};

TEST(Inject, NothingIsInjectedBeforeEnter) {
  Laptop l;
  for (const auto& e : {ev_key(4, true), ev_rel(5, 5), ev_button(1, true)}) EXPECT_TRUE(l.state.apply_peer_input(e).empty());
  pb::InputEvent w;
  w.mutable_wheel()->set_dy(120);
  (void)l.state.apply_peer_input(w);
  EXPECT_TRUE(l.injector->calls().empty());
  EXPECT_TRUE(l.desktop->nothing_held());
}

TEST(Inject, EnterPlacesThePointer) {
  struct Case {
    float rel;
    int edge;
    std::uint32_t screen;
    sim::InjectedCall expected;
  };
  const auto abs = sim::InjectedCall::Op::MoveAbsolute;
  for (const auto& c : {Case{1.7f, 1, 0, {abs, 2, 1199}}, Case{0.5f, 0, 0, {abs, 960, 600}},
                        Case{0.0f, 2, 0, {abs, 1917, 0}}, Case{0.5f, 3, 0, {abs, 960, 2}},
                        Case{0.5f, 4, 0, {abs, 960, 1197}}, Case{0.5f, 0, 99, {abs, 960, 600}},
                        Case{std::nanf(""), 1, 0, {abs, 2, 0}}}) {
    Laptop l;
    (void)l.state.apply_peer_input(ev_enter(c.screen, c.rel, c.edge));
    const auto calls = l.injector->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, sim::InjectedCall::Op::ReleaseAll);
    EXPECT_EQ(calls[1], c.expected) << "rel " << c.rel << " edge " << c.edge;
    EXPECT_TRUE(l.state.active());
  }
}

TEST(Inject, EnterGoesToThePrimaryWhenTheScreenIsUnknown) {
  Laptop l({info(0, 0, 0, 1920, 1080), info(1, 1920, 0, 1000, 800, true)});
  (void)l.state.apply_peer_input(ev_enter(42, 0.5f, 0));
  EXPECT_EQ(l.injector->calls().back(), (sim::InjectedCall{sim::InjectedCall::Op::MoveAbsolute, 2420, 400}));
}

TEST(Inject, LockKeysFollowThePc) {
  Laptop l;
  (void)l.state.apply_peer_input(ev_enter(0, 0.5f, 0, std::array{true, false, false}));
  EXPECT_EQ(l.calls(), (Texts{"release_all", "move_absolute 960 600", "key 57 down", "key 57 up"}));
  EXPECT_TRUE(l.desktop->lock_keys().caps);
  l.injector->clear_calls();
  (void)l.state.apply_peer_input(ev_enter(0, 0.5f, 0, std::array{true, false, false}));
  EXPECT_EQ(l.calls(), (Texts{"release_all", "move_absolute 960 600"}));
  l.injector->clear_calls();
  (void)l.state.apply_peer_input(ev_enter(0, 0.5f, 0));  // no toggles: left alone
  EXPECT_EQ(l.calls(), (Texts{"release_all", "move_absolute 960 600"}));
}

TEST(Inject, EdgeExitReportsOncePerPush) {
  Laptop l;
  (void)l.state.apply_peer_input(ev_enter(0, 0.5f, 1));  // lands at (2, 600)
  auto out = l.state.apply_peer_input(ev_rel(-5, 0, 1234));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ts_us(), 1234u);
  EXPECT_EQ(describe(out[0]), fmt::format("EdgeHit(0 1 {:g})", static_cast<float>(600.0 / 1199)));
  EXPECT_TRUE(l.state.apply_peer_input(ev_rel(-5, 0)).empty());
  EXPECT_TRUE(l.state.flush_motion().empty());
  EXPECT_TRUE(l.state.apply_peer_input(ev_rel(5, 0)).empty());  // off the edge again
  EXPECT_EQ(l.state.apply_peer_input(ev_rel(-10, 0)).size(), 1u);
}

TEST(Inject, NoEdgeHitTowardsASideWithoutThePc) {
  Laptop l({info(0, 0, 0, 1920, 1200, true)}, 1920);  // the PC on the right
  (void)l.state.apply_peer_input(ev_enter(0, 0.5f, 1));
  EXPECT_TRUE(l.state.apply_peer_input(ev_rel(-5, 0)).empty());
  EXPECT_TRUE(l.state.flush_motion().empty());
}

TEST(Inject, DeferredCheckCatchesMotionThatReachedTheEdgeLater) {
  Laptop l;
  (void)l.state.apply_peer_input(ev_enter(0, 0.5f, 0));
  l.desktop->set_cursor(30, 600);
  EXPECT_TRUE(l.state.apply_peer_input(ev_rel(-10, 0, 55)).empty());
  l.desktop->set_cursor(0, 600);  // the system's pointer acceleration took it the rest of the way
  const auto out = l.state.flush_motion();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ts_us(), 55u);
  EXPECT_EQ(l.state.phase(), InjectPhase::Idle);
}

TEST(Inject, AbsoluteButtonsAndOutOfRangeValues) {
  Laptop l({info(0, 0, 0, 1920, 1080, true), info(1, 1920, 0, 1920, 1080)});
  (void)l.state.apply_peer_input(ev_enter(0, 0.5f, 0));
  l.injector->clear_calls();
  pb::InputEvent a;
  a.mutable_mouse_abs()->set_x(0.5f), a.mutable_mouse_abs()->set_y(0.5f), a.mutable_mouse_abs()->set_screen_id(1);
  (void)l.state.apply_peer_input(a);
  for (auto b : {0u, 6u}) (void)l.state.apply_peer_input(ev_button(b, true));
  (void)l.state.apply_peer_input(ev_key(70000, true));
  (void)l.state.apply_peer_input(ev_button(5, true));
  EXPECT_EQ(l.calls(), (Texts{"move_absolute 2880 540", "button 4 down"}));
}

// The stuck-key checks: whatever the PC pressed on the laptop is let go.
struct Pressing {
  Laptop l;
  Pressing() {
    (void)l.state.apply_peer_input(ev_enter(0, 0.5f, 0));
    for (auto k : {224u, 225u, 4u, 0x1E9u}) (void)l.state.apply_peer_input(ev_key(k, true));
    (void)l.state.apply_peer_input(ev_button(1, true));
    (void)l.state.apply_peer_input(ev_button(4, true));
  }
};

TEST(Inject, LeaveReleasesEverythingAndStopsInjecting) {
  Pressing p;
  ASSERT_FALSE(p.l.desktop->nothing_held());
  (void)p.l.state.apply_peer_input(ev_leave());
  EXPECT_TRUE(p.l.desktop->nothing_held());
  (void)p.l.state.apply_peer_input(ev_key(5, true));
  EXPECT_TRUE(p.l.desktop->nothing_held());
}

TEST(Inject, ReleaseAllKeepsInjecting) {
  Pressing p;
  pb::InputEvent r;
  r.mutable_release_all();
  (void)p.l.state.apply_peer_input(r);
  EXPECT_TRUE(p.l.desktop->nothing_held());
  (void)p.l.state.apply_peer_input(ev_key(5, true));
  EXPECT_EQ(p.l.desktop->held_keys(), (std::set<std::uint16_t>{5}));
}

}  // namespace
}  // namespace cv::input
