#include "input/engine/input_feature.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include "base/temp_dir_for_test.hpp"
#include "config/config_file.hpp"
#include "engine/loop.hpp"
#include "engine/ops.hpp"
#include "engine/session_services.hpp"
#include "engine/ui_requests.hpp"
#include "config/json_form.hpp"
#include "engine/test_support.hpp"
#include "input/captured_input.hpp"
#include "platform-sim/sim_desktop.hpp"

namespace cv::engine {
namespace {
namespace pb = corvane::v1;
namespace sim = platform::sim;
using namespace std::chrono_literals;
using test::Harness;
using test::RecordingSession;
using Op = sim::InjectedCall::Op;

constexpr std::string_view kPcId = "11111111-2222-3333-4444-555555555555";
constexpr std::string_view kLaptopId = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

platform::ScreenInfo monitor(std::uint32_t id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  platform::ScreenInfo s;
  s.id = id, s.x = x, s.y = y, s.width = w, s.height = h, s.primary = true, s.name = "sim";
  return s;
}

pb::Screen wire_screen(std::uint32_t id, std::uint32_t w, std::uint32_t h) {
  pb::Screen s;
  s.set_id(id), s.set_w(w), s.set_h(h), s.set_dpi(96), s.set_primary(true), s.set_name("sim");
  return s;
}

pb::InputEvent key_event(std::uint32_t hid, bool down) {
  pb::InputEvent e;
  e.mutable_key()->set_hid(hid);
  e.mutable_key()->set_down(down);
  return e;
}
pb::InputEvent rel_event(std::int32_t dx, std::int32_t dy, std::uint64_t ts = 0) {
  pb::InputEvent e;
  e.set_ts_us(ts);
  e.mutable_mouse_rel()->set_dx(dx);
  e.mutable_mouse_rel()->set_dy(dy);
  return e;
}
pb::InputEvent enter_event(std::uint32_t screen, float rel, std::int32_t edge) {
  pb::InputEvent e;
  e.mutable_enter()->set_screen_id(screen);
  e.mutable_enter()->set_rel_pos(rel);
  e.mutable_enter()->set_edge(edge);
  return e;
}
pb::InputEvent edge_hit(std::uint32_t screen, std::int32_t edge, float rel) {
  pb::InputEvent e;
  e.mutable_edge_hit()->set_screen_id(screen);
  e.mutable_edge_hit()->set_edge(edge);
  e.mutable_edge_hit()->set_rel_pos(rel);
  return e;
}

std::vector<std::string> described(const std::vector<pb::InputEvent>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(input::describe(e));
  return out;
}

// The features after input sharing: what it hands on reaches them.
struct OtherFeatures final : Feature {
  std::string_view name() const override { return "others"; }
  bool hotkey(FeatureHost&, std::uint32_t action) override {
    hotkeys.push_back(action);
    return true;
  }
  void notice(FeatureHost&, Notice n) override {
    if (n == Notice::Emergency) emergencies.push_back(true);
  }
  std::vector<std::uint32_t> hotkeys;
  std::vector<bool> emergencies;
};

// One machine's engine record on a simulated desktop, with the input feature installed, and a
// partner on the far side of a recording session.
struct Machine {
  Harness h;
  cv::test::TempDir dir;
  std::shared_ptr<sim::SimDesktop> desktop;
  std::shared_ptr<sim::SimCapture> capture;
  std::shared_ptr<sim::SimInjector> injector;
  std::shared_ptr<RecordingSession> session;
  UiPushSubscriber ui;
  std::shared_ptr<input::InputFeature> feature = std::make_shared<input::InputFeature>();
  std::shared_ptr<OtherFeatures> others = std::make_shared<OtherFeatures>();
  std::vector<std::uint32_t>& feature_hotkeys = others->hotkeys;
  std::vector<bool>& focus_stops = others->emergencies;

  Machine(bool pc, std::vector<platform::ScreenInfo> screens) {
    desktop = std::make_shared<sim::SimDesktop>(screens);
    capture = std::make_shared<sim::SimCapture>(desktop);
    injector = std::make_shared<sim::SimInjector>(desktop);
    Engine& en = e();
    en.platform.os_name = "Linux";
    en.platform.screens = std::make_shared<sim::SimDesktopScreens>(desktop);
    en.platform.input_capture = capture;
    en.platform.input_injector = injector;
    en.paths = config::paths_from_root(dir.path());
    std::filesystem::create_directories(en.paths.config_dir);
    en.device_id = std::string(pc ? kPcId : kLaptopId);
    en.config.device.input_source = pc;
    en.config.device.stream_source = !pc;
    en.config.device.name = pc ? "Schreibtisch" : "Laptop";
    en.local_screens = desktop->screens();
    install_ui_requests(en.hooks);
    h.install(feature);
    h.install(others);
    ui = en.ui_push.subscribe();
  }

  Engine& e() { return h.e(); }
  bool pc() { return e().config.device.input_source; }

  // A session with the partner's Hello; the features' session start runs.
  void connect(std::uint64_t id, std::vector<pb::Screen> partner_screens) {
    session = std::make_shared<RecordingSession>(id);
    h.attach_session(session);
    e().session->hello.set_device_id(std::string(pc() ? kLaptopId : kPcId));
    e().session->hello.set_name(pc() ? "Laptop" : "Schreibtisch");
    e().session->partner_screens = std::move(partner_screens);
    start_session_services(e());
  }
  void disconnect(std::string_view reason = "heartbeat timeout") { on_disconnected(e(), reason); }

  void handle(EngineEvent ev) { handle_engine_event(e(), std::move(ev)); }
  void peer(pb::InputEvent ev) { handle(ev::PeerInput{session->id(), std::move(ev)}); }
  void local(platform::LocalInput in) { handle(ev::Feature{input::captured_input_event(in)}); }
  // A UI request through the engine, with the configuration writes it started.
  UiReply ask(ui::UiRequest r) {
    auto [tx, rx] = OneShot<UiReply>::create();
    handle(ev::Ui{std::move(r), std::move(tx)});
    h.run_pool();
    auto got = rx.try_recv();
    if (!got) return std::unexpected(std::string("no reply"));
    return std::move(*got);
  }
  UiReply set_config(const std::function<void(config::Config&)>& edit) {
    config::Config c = e().config;
    edit(c);
    return ask(ui::req::SetConfig{config::config_to_json(c), std::nullopt});
  }
  // The user acts at the simulated machine; the capture's forwarding task and the engine run.
  void user(const sim::UserAction& a) {
    capture->feed(a);
    h.run();
    h.handle_queued();
  }

  std::vector<std::string> osds() {
    std::vector<std::string> out;
    while (auto item = ui.try_recv()) {
      const auto* msg = std::get_if<UiPushMessage>(&*item);
      if (!msg) continue;
      const auto* ev = std::get_if<UiEventPtr>(msg);
      if (!ev) continue;
      if (const auto* o = std::get_if<ui::ev::Osd>(ev->get())) out.push_back(fmt::format("{} {}", ui::to_string(o->icon), o->text));
    }
    return out;
  }
  std::vector<std::string> injected() {
    std::vector<std::string> out;
    for (const auto& c : injector->calls()) out.push_back(sim::to_string(c));
    injector->clear_calls();
    return out;
  }
  std::vector<std::string> sent() {
    auto out = described(session->inputs);
    session->inputs.clear();
    return out;
  }
};

// The PC with one 1920 x 1080 monitor; the laptop's 1920 x 1200 screen goes on its right.
struct Pc : Machine {
  Pc() : Machine(true, {monitor(0, 0, 0, 1920, 1080)}) {}
};
// The laptop with one 1920 x 1200 screen; the PC's layout puts the PC's monitor on its left.
struct Laptop : Machine {
  Laptop() : Machine(false, {monitor(0, 0, 0, 1920, 1200)}) {}
  void receive_layout_pc_left() {
    pb::Control c;
    auto* l = c.mutable_layout();
    auto* a = l->add_placements();
    a->set_device_id(std::string(kPcId)), a->set_screen_id(0), a->set_x(0), a->set_y(0);
    auto* b = l->add_placements();
    b->set_device_id(std::string(kLaptopId)), b->set_screen_id(0), b->set_x(1920), b->set_y(0);
    l->set_revision(4);
    handle(ev::Control{std::move(c), session->id()});
  }
};

TEST(InputFeature, PcCrossesAtTheSharedEdgeAndGetsControlBackOnEdgeHit) {
  Pc pc;
  pc.connect(7, {wire_screen(0, 1920, 1200)});
  // Session start: the laptop's screen was placed on the right, centred, saved and announced.
  ASSERT_TRUE(pc.capture->running());
  ASSERT_EQ(pc.e().config.layout.placement.size(), 2u);
  EXPECT_EQ(pc.e().config.layout.placement[1], (config::PlacementConfig{std::string(kLaptopId), 0, 1920, -60}));
  EXPECT_EQ(pc.e().config.layout.revision, 1u);
  auto saved = config::load_config(config::config_file_path(pc.e().paths));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->layout, pc.e().config.layout);
  ASSERT_EQ(pc.session->sent.size(), 1u);
  ASSERT_TRUE(pc.session->sent[0].has_layout());
  EXPECT_EQ(pc.session->sent[0].layout().placements_size(), 2);
  EXPECT_EQ(pc.session->sent[0].layout().revision(), 1u);

  // The user pushes the mouse across the right edge and types on the laptop.
  pc.desktop->set_cursor(1900, 540);
  for (int i = 0; i < 5; ++i) pc.user(sim::user::Move{10, 0});
  EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Remote);
  pc.user(sim::user::Key{4, true});
  pc.user(sim::user::Key{4, false});
  pc.user(sim::user::Move{-3, 1});
  ASSERT_FALSE(pc.session->inputs.empty());
  ASSERT_TRUE(pc.session->inputs[0].has_enter());
  EXPECT_EQ(pc.session->inputs[0].enter().screen_id(), 0u);
  EXPECT_EQ(pc.session->inputs[0].enter().edge(), 1);  // in through the laptop's left edge
  // The movement that brought the pointer to the edge stays on the PC: the laptop's pointer
  // starts at the entry point, and only the three movements after the crossing follow it.
  const auto sent = pc.sent();
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(std::vector(sent.begin() + 1, sent.end()),
            (std::vector<std::string>{"MouseRel(10,0)", "MouseRel(10,0)", "MouseRel(10,0)", "Key(4 down)", "Key(4 up)",
                                      "MouseRel(-3,1)"}));
  EXPECT_EQ(pc.osds(), (std::vector<std::string>{"laptop Laptop"}));
  EXPECT_EQ(pc.desktop->cursor(), (platform::CursorPos{1919, 540}));  // the PC's cursor stays put

  // The laptop reports its pointer leaving across its left edge at one quarter of its height.
  pc.peer(edge_hit(0, 1, 0.25f));
  EXPECT_EQ(pc.sent(), (std::vector<std::string>{"Leave"}));
  EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Local);
  EXPECT_EQ(pc.desktop->cursor().x, 1917);
  EXPECT_EQ(pc.osds(), (std::vector<std::string>{"monitor Schreibtisch"}));
  // Control is back: the PC's keys stay on the PC.
  pc.user(sim::user::Key{5, true});
  pc.user(sim::user::Key{5, false});
  EXPECT_TRUE(pc.sent().empty());
  EXPECT_TRUE(pc.capture->desktop_keys().empty());
}

TEST(InputFeature, ForwardRuleAndSessionlessActions) {
  struct Case {
    bool session;
    bool forward;
    std::vector<std::string> reaching_partner;
  };
  const Case cases[] = {
      {true, true, {"Key(4 down)", "Leave"}},
      {true, false, {"Leave"}},
      {false, true, {}},
      {false, false, {}},
  };
  for (const auto& c : cases) {
    Pc pc;
    pc.connect(3, {wire_screen(0, 1920, 1200)});
    auto link = pc.session;
    if (!c.session) pc.e().session.reset();
    input::RouterActions list;
    list.emplace_back(input::act::Send{key_event(4, true)});
    pb::InputEvent leave;
    leave.mutable_leave();
    list.emplace_back(input::act::Send{leave});
    pc.e().dirty = false;
    pc.feature->apply(*pc.e().host, list, c.forward);
    EXPECT_EQ(described(link->inputs), c.reaching_partner) << c.session << c.forward;
    EXPECT_TRUE(pc.e().dirty);
  }
  // An empty list still marks the state as changed; Location(1) without a session has no name.
  Pc pc;
  pc.e().dirty = false;
  pc.feature->apply(*pc.e().host, {}, true);
  EXPECT_TRUE(pc.e().dirty);
  pc.feature->apply(*pc.e().host, {input::act::Location{1}}, true);
  EXPECT_EQ(pc.osds(), (std::vector<std::string>{"laptop "}));
}

// The PC takes nothing from the laptop but EdgeHit: a laptop cannot type or click on the PC.
TEST(InputFeature, PcInjectsNothingTheLaptopSends) {
  Pc pc;
  pc.connect(5, {wire_screen(0, 1920, 1200)});
  pc.e().clock_samples.push_back({100, 0});
  EXPECT_EQ(pc.feature->sharing_state()->inject(), nullptr);
  pb::InputEvent toggles;
  toggles.mutable_toggle_state()->set_caps(true);
  pb::InputEvent button;
  button.mutable_mouse_button()->set_button(1);
  button.mutable_mouse_button()->set_down(true);
  pb::InputEvent wheel;
  wheel.mutable_wheel()->set_dy(120);
  const auto cursor = pc.desktop->cursor();
  for (const auto& ev : {enter_event(0, 0.5f, 0), key_event(4, true), rel_event(-50, 0), button, wheel, toggles})
    pc.peer(ev);
  EXPECT_TRUE(pc.injector->calls().empty());
  EXPECT_TRUE(pc.desktop->nothing_held());
  EXPECT_EQ(pc.desktop->cursor(), cursor);
  EXPECT_TRUE(pc.session->inputs.empty());
  EXPECT_TRUE(pc.feature->latency_samples().empty());
  EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Local);
}

// The laptop has no say over where the PC's keyboard and mouse are.
TEST(InputFeature, LaptopIgnoresJumpAndCursorLock) {
  Laptop lt;
  lt.connect(5, {wire_screen(0, 1920, 1080)});
  lt.receive_layout_pc_left();
  lt.osds();
  ASSERT_NE(lt.feature->sharing_state()->inject(), nullptr);
  lt.ask(ui::req::JumpToOtherDevice{});
  lt.ask(ui::req::SetCursorLock{true});
  EXPECT_TRUE(lt.session->inputs.empty());
  EXPECT_FALSE(lt.feature->sharing_state()->router().remote());
  EXPECT_FALSE(lt.feature->sharing_state()->router().cursor_locked());
  EXPECT_FALSE(lt.feature->cursor_lock_shown());
  EXPECT_TRUE(lt.osds().empty());
  EXPECT_FALSE(lt.capture->running());
}

TEST(InputFeature, NoCrossingWithoutSessionAndRouterResetAtSessionEndAndStart) {
  Pc pc;
  // Without a session a jump goes nowhere: the PC keeps its input.
  pc.ask(ui::req::JumpToOtherDevice{});
  EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Local);
  EXPECT_FALSE(pc.feature->sharing_state()->router().remote());
  EXPECT_TRUE(pc.osds().empty());

  pc.connect(1, {wire_screen(0, 1920, 1200)});
  pc.ask(ui::req::JumpToOtherDevice{});
  ASSERT_TRUE(pc.feature->sharing_state()->router().remote());
  pc.user(sim::user::Key{225, true});  // Shift held on the laptop when the session drops
  pc.osds();
  pc.disconnect();
  EXPECT_FALSE(pc.feature->sharing_state()->router().remote());
  EXPECT_FALSE(pc.capture->running());
  EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Local);
  EXPECT_EQ(pc.osds(), (std::vector<std::string>{"monitor Schreibtisch", "alert Verbindung verloren – Eingabe zurück am PC"}));
  EXPECT_EQ(pc.feature->layout().screens.size(), 0u);
  // A jump while disconnected stays local.
  pc.ask(ui::req::JumpToOtherDevice{});
  EXPECT_FALSE(pc.feature->sharing_state()->router().remote());
  EXPECT_TRUE(pc.osds().empty());

  // A session that replaces another without its end being seen starts from local too.
  pc.connect(2, {wire_screen(0, 1920, 1200)});
  pc.ask(ui::req::JumpToOtherDevice{});
  ASSERT_EQ(pc.capture->mode(), platform::CaptureMode::Remote);
  pc.connect(3, {wire_screen(0, 1920, 1200)});
  EXPECT_FALSE(pc.feature->sharing_state()->router().remote());
  EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Local);
  EXPECT_TRUE(pc.capture->running());
}

// No local monitors: nothing is proposed, saved or counted (no placements at the ends of the
// 32-bit range that would stick in the settings).
TEST(InputFeature, AutoPlaceSkippedWithoutLocalScreens) {
  Pc pc;
  pc.e().local_screens.clear();
  pc.connect(1, {wire_screen(0, 1920, 1200)});
  EXPECT_TRUE(pc.e().config.layout.placement.empty());
  EXPECT_EQ(pc.e().config.layout.revision, 0u);
  EXPECT_FALSE(std::filesystem::exists(config::config_file_path(pc.e().paths)));
  ASSERT_EQ(pc.session->sent.size(), 1u);
  EXPECT_EQ(pc.session->sent[0].layout().placements_size(), 0);
  EXPECT_TRUE(pc.feature->layout().screens.empty());
}

TEST(InputFeature, PcRefreshKeepsSavedPlacementsAndAppendsNewScreens) {
  Pc pc;
  pc.connect(1, {wire_screen(0, 1920, 1200)});
  ASSERT_EQ(pc.e().config.layout.revision, 1u);
  pc.session->sent.clear();
  // Everything placed: nothing appended, the revision kept; a new session still announces it.
  pb::Control same;
  *same.mutable_screens_update()->add_screens() = wire_screen(0, 1920, 1200);
  pc.handle(ev::Control{same, 1});
  EXPECT_TRUE(pc.session->sent.empty());
  pc.connect(1, {wire_screen(0, 1920, 1200)});
  ASSERT_EQ(pc.session->sent.size(), 1u);
  EXPECT_EQ(pc.e().config.layout.revision, 1u);
  // The laptop reports a second screen: it is placed, saved and sent.
  pb::Control c;
  *c.mutable_screens_update()->add_screens() = wire_screen(0, 1920, 1200);
  *c.mutable_screens_update()->add_screens() = wire_screen(1, 1280, 1024);
  pc.handle(ev::Control{c, 1});
  EXPECT_EQ(pc.e().config.layout.placement.size(), 3u);
  EXPECT_EQ(pc.e().config.layout.revision, 2u);
  EXPECT_EQ(pc.session->sent.back().layout().placements_size(), 3);
  EXPECT_EQ(pc.feature->layout().screens.size(), 3u);
  // A layout sent to the PC is not taken.
  pb::Control l;
  l.mutable_layout()->set_revision(99);
  pc.handle(ev::Control{l, 1});
  EXPECT_EQ(pc.feature->layout().revision, 2u);
}

TEST(InputFeature, LaptopInjectsAfterEnterAndReportsTheEdge) {
  Laptop lt;
  lt.connect(9, {wire_screen(0, 1920, 1080)});
  // Nothing is injected before the PC hands over control.
  lt.peer(key_event(4, true));
  lt.peer(rel_event(5, 5));
  EXPECT_TRUE(lt.injector->calls().empty());
  lt.receive_layout_pc_left();
  ASSERT_EQ(lt.feature->layout().revision, 4u);
  lt.osds();

  lt.peer(enter_event(0, 0.5f, 1));
  EXPECT_EQ(lt.desktop->cursor(), (platform::CursorPos{2, 600}));
  EXPECT_EQ(lt.osds(), (std::vector<std::string>{"laptop Laptop"}));
  lt.peer(key_event(4, true));
  EXPECT_EQ(lt.desktop->held_keys(), (std::set<std::uint16_t>{4}));
  lt.peer(key_event(4, false));
  EXPECT_TRUE(lt.desktop->nothing_held());

  // Pushed out across the left edge: one EdgeHit with the motion's stamp, sent unchanged.
  lt.peer(rel_event(-5, 0, 123456));
  ASSERT_EQ(lt.session->inputs.size(), 1u);
  EXPECT_TRUE(input::describe(lt.session->inputs[0]).starts_with("EdgeHit(0 1 0.5")) << input::describe(lt.session->inputs[0]);
  EXPECT_EQ(lt.session->inputs[0].ts_us(), 123456u);
  // The PC answers with Leave: injection stops, held keys let go.
  lt.peer(key_event(225, true));
  pb::InputEvent leave;
  leave.mutable_leave();
  lt.peer(leave);
  EXPECT_TRUE(lt.desktop->nothing_held());
  lt.injected();
  lt.peer(key_event(4, true));
  EXPECT_TRUE(lt.injected().empty());
}

// The PC's layout is outside input on the laptop: a partner sending more placements, or longer
// ids, than a layout of its own may hold does not get them into the laptop's state.
TEST(InputFeature, LaptopHoldsTheLayoutItReceivesToTheSettingsBounds) {
  Laptop lt;
  lt.connect(9, {wire_screen(0, 1920, 1080)});
  pb::Control c;
  auto* l = c.mutable_layout();
  auto* huge = l->add_placements();
  huge->set_device_id(std::string(1 << 20, 'a'));
  for (int i = 0; i < 10000; ++i) {
    auto* p = l->add_placements();
    p->set_device_id(std::string(i == 0 ? kPcId : kLaptopId)), p->set_screen_id(i), p->set_x(1920 * i), p->set_y(0);
  }
  l->set_revision(7);
  lt.handle(ev::Control{std::move(c), lt.session->id()});
  const auto state = build_state_snapshot(lt.e());
  ASSERT_EQ(state->screens.placements.size(), config::kMaxPlacements);
  EXPECT_EQ(state->screens.placements[0].device_id, kPcId);
  EXPECT_EQ(state->screens.placements[0].screen_id, 0u);
  EXPECT_EQ(state->screens.revision, 7u);
}

TEST(InputFeature, InputTickRechecksTheEdgeOnceAfterMotion) {
  Laptop lt;
  lt.connect(9, {wire_screen(0, 1920, 1080)});
  lt.receive_layout_pc_left();
  lt.peer(enter_event(0, 0.5f, 0));
  lt.desktop->set_cursor(500, 600);
  // Ten motions inside the screen arm one tick.
  for (int i = 0; i < 10; ++i) lt.peer(rel_event(-1, 0, 1000 + i));
  EXPECT_TRUE(lt.session->inputs.empty());
  // By the time the tick comes the system has moved the pointer onto the edge.
  lt.desktop->set_cursor(0, 600);
  lt.h.loop_io.restart();
  lt.h.loop_io.run();  // until the one timer has fired
  auto events = lt.h.drain();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ev::Feature>(events[0]));
  lt.handle(std::move(events[0]));
  ASSERT_EQ(lt.session->inputs.size(), 1u);
  EXPECT_TRUE(input::describe(lt.session->inputs[0]).starts_with("EdgeHit(0 1 0.5")) << input::describe(lt.session->inputs[0]);
  EXPECT_EQ(lt.session->inputs[0].ts_us(), 1009u);
  // A MouseAbs or a key alone arms nothing.
  pb::InputEvent abs;
  abs.mutable_mouse_abs()->set_x(0.5f);
  lt.peer(abs);
  lt.peer(key_event(4, true));
  lt.peer(key_event(4, false));
  lt.h.loop_io.restart();
  lt.h.loop_io.run();
  EXPECT_TRUE(lt.h.drain().empty());
}

TEST(InputFeature, SessionEndReleasesEverythingInjectedOnTheLaptop) {
  Laptop lt;
  lt.connect(2, {wire_screen(0, 1920, 1080)});
  lt.peer(enter_event(0, 0.5f, 0));
  lt.peer(key_event(224, true));
  pb::InputEvent b;
  b.mutable_mouse_button()->set_button(1);
  b.mutable_mouse_button()->set_down(true);
  lt.peer(b);
  ASSERT_FALSE(lt.desktop->nothing_held());
  lt.disconnect();
  EXPECT_TRUE(lt.desktop->nothing_held());
  EXPECT_EQ(lt.feature->sharing_state()->inject(), nullptr);
  // Input of the ended session still queued is dropped.
  lt.handle(ev::PeerInput{2, key_event(4, true)});
  EXPECT_TRUE(lt.desktop->nothing_held());
  // The next session starts with control on the PC.
  lt.connect(3, {wire_screen(0, 1920, 1080)});
  lt.injected();
  lt.peer(key_event(4, true));
  EXPECT_TRUE(lt.injected().empty());
}

TEST(InputFeature, StaleSessionInputIsIgnored) {
  Laptop lt;
  lt.connect(2, {wire_screen(0, 1920, 1080)});
  lt.handle(ev::PeerInput{1, enter_event(0, 0.5f, 0)});
  EXPECT_TRUE(lt.injector->calls().empty());
}

TEST(InputFeature, LatencySamples) {
  Laptop lt;
  lt.connect(2, {wire_screen(0, 1920, 1080)});
  lt.peer(enter_event(0, 0.5f, 0));
  // No heartbeat sample yet: nothing recorded.
  lt.peer(key_event(4, true));
  EXPECT_TRUE(lt.feature->latency_samples().empty());

  // Past the process time base, whichever clock fixed it first.
  (void)process_time_us(lt.h.clock);
  const auto target = std::max(std::chrono::steady_clock::now(), lt.h.clock.now()) + 10s;
  lt.h.clock.advance(target - lt.h.clock.now());
  const std::uint64_t now = process_time_us(lt.h.clock);
  // The partner's clock runs 5000 µs ahead; the sample with the smallest round trip counts.
  lt.e().clock_samples = {{900, 777777}, {300, 5000}, {300, -1}, {500, 0}};
  struct Case {
    pb::InputEvent ev;
    std::optional<std::uint64_t> latency;
  };
  pb::InputEvent enter = enter_event(0, 0.5f, 0);
  enter.set_ts_us(now);
  pb::InputEvent k = key_event(4, false);
  k.set_ts_us(now + 5000 - 1200);
  pb::InputEvent future = key_event(5, true);
  future.set_ts_us(now + 5000 + 400);
  const std::vector<Case> cases = {
      {rel_event(1, 0, now + 5000 - 250), 250},
      {k, 1200},
      {future, 0},     // stamped in the local future
      {enter, std::nullopt},  // not an input event of the kinds measured
  };
  for (const auto& c : cases) {
    const auto before = lt.feature->latency_samples().size();
    lt.peer(c.ev);
    if (!c.latency) {
      EXPECT_EQ(lt.feature->latency_samples().size(), before);
      continue;
    }
    ASSERT_EQ(lt.feature->latency_samples().size(), before + 1);
    EXPECT_EQ(lt.feature->latency_samples().back(), *c.latency);
  }
  // The ring keeps the newest 2000.
  for (int i = 0; i < 2001; ++i) lt.peer(rel_event(0, 0, now + 5000));
  EXPECT_EQ(lt.feature->latency_samples().size(), input::kInputLatencySamples);
  EXPECT_EQ(lt.feature->latency_samples().front(), 0u);
}

TEST(InputFeature, LatencyStatistics) {
  std::deque<std::uint64_t> ring;
  EXPECT_EQ(input::latency_stats(ring), input::InputLatencyStats{});
  ring = {42};
  EXPECT_EQ(input::latency_stats(ring), (input::InputLatencyStats{42, 42, 42}));
  ring = {40, 10, 30, 20};  // p50 index round(1.5) = 2, p95 index round(2.85) = 3
  EXPECT_EQ(input::latency_stats(ring), (input::InputLatencyStats{30, 40, 40}));
  // 21 values 0..20: p50 index 10, p95 index round(19) = 19.
  ring.clear();
  for (int i = 20; i >= 0; --i) ring.push_back(i);
  EXPECT_EQ(input::latency_stats(ring), (input::InputLatencyStats{10, 19, 20}));
  // 11 values: p95 index round(9.5) = 10 (half away from zero), where a float product errs.
  ring.clear();
  for (int i = 0; i <= 10; ++i) ring.push_back(i * 100);
  EXPECT_EQ(input::latency_stats(ring), (input::InputLatencyStats{500, 1000, 1000}));
  EXPECT_EQ(ring.front(), 0u);  // the ring itself is untouched
}

TEST(InputFeature, CursorLockAndEmergency) {
  Pc pc;
  pc.connect(1, {wire_screen(0, 1920, 1200)});
  pc.osds();
  pc.ask(ui::req::SetCursorLock{false});  // already free: nothing
  EXPECT_TRUE(pc.osds().empty());
  pc.ask(ui::req::SetCursorLock{true});
  EXPECT_TRUE(pc.feature->cursor_lock_shown());
  pc.ask(ui::req::SetCursorLock{false});
  EXPECT_FALSE(pc.feature->cursor_lock_shown());
  EXPECT_EQ(pc.osds(), (std::vector<std::string>{"lock Cursor gesperrt", "lock Cursor frei"}));
  EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Local);

  // Emergency while local: no return list, but the display, the release and the focus stop.
  pc.ask(ui::req::SetCursorLock{true});
  pc.osds();
  pc.injected();
  pc.local({platform::LocalInput::Hotkey{input::hotkey_number(input::HotkeyAction::Emergency)}});
  EXPECT_FALSE(pc.feature->cursor_lock_shown());
  EXPECT_EQ(pc.osds(), (std::vector<std::string>{"alert Notfall: alles lokal"}));
  EXPECT_TRUE(pc.sent().empty());
  const auto calls = pc.injected();
  EXPECT_NE(std::ranges::find(calls, "release_all"), calls.end());
  EXPECT_EQ(pc.focus_stops, (std::vector<bool>{true}));

  // Emergency from the capture's hotkey while the laptop has control.
  pc.ask(ui::req::JumpToOtherDevice{});
  ASSERT_EQ(pc.capture->mode(), platform::CaptureMode::Remote);
  pc.sent();
  pc.osds();
  pc.user(sim::user::Key{224, true});
  pc.user(sim::user::Key{226, true});
  pc.user(sim::user::Key{225, true});
  pc.user(sim::user::Key{42, true});  // Ctrl+Alt+Shift+Backspace
  EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Local);
  const auto sent = pc.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "Leave");
  EXPECT_EQ(pc.osds(), (std::vector<std::string>{"monitor Schreibtisch", "alert Notfall: alles lokal"}));
  // Hotkeys that belong to other features are handed on.
  pc.local({platform::LocalInput::Hotkey{input::hotkey_number(input::HotkeyAction::MicMute)}});
  EXPECT_EQ(pc.feature_hotkeys, (std::vector<std::uint32_t>{input::hotkey_number(input::HotkeyAction::MicMute)}));
}

// A capture that cannot start: the warning is listed once however often it is tried.
class BrokenCapture final : public platform::InputCapture {
public:
  std::expected<void, platform::PlatformError> start(platform::Sink<platform::LocalInput>) override {
    ++starts;
    return std::unexpected(platform::PlatformError::other("hook refused"));
  }
  void stop() override {}
  int starts = 0;
};

TEST(InputFeature, CaptureStartFailureWarnsOnce) {
  Pc pc;
  auto broken = std::make_shared<BrokenCapture>();
  pc.e().platform.input_capture = broken;
  pc.connect(1, {wire_screen(0, 1920, 1200)});
  pc.connect(2, {wire_screen(0, 1920, 1200)});
  EXPECT_EQ(broken->starts, 2);
  EXPECT_FALSE(pc.feature->capture_running());
  ASSERT_EQ(pc.e().warnings.entries().size(), 1u);
  EXPECT_EQ(pc.e().warnings.entries()[0].code, "capture_failed");
  EXPECT_EQ(pc.e().warnings.entries()[0].message, "Eingabe-Erfassung konnte nicht gestartet werden: hook refused");
}

TEST(InputFeature, CaptureStartsOnceAndFollowsTheInputSwitch) {
  Pc pc;
  pc.connect(1, {wire_screen(0, 1920, 1200)});
  ASSERT_TRUE(pc.feature->capture_running());
  pc.connect(2, {wire_screen(0, 1920, 1200)});  // a second start would fail as "already started"
  EXPECT_TRUE(pc.e().warnings.entries().empty());
  pc.ask(ui::req::JumpToOtherDevice{});
  pc.sent();
  pc.ask(ui::req::SetFeature{ui::FeatureKind::input, false});
  EXPECT_EQ(pc.sent(), (std::vector<std::string>{"Leave"}));
  EXPECT_FALSE(pc.capture->running());
  EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Local);
  pc.ask(ui::req::SetFeature{ui::FeatureKind::input, true});
  EXPECT_TRUE(pc.capture->running());
}

TEST(InputFeature, ScreenChangeReachesRouterAndLayout) {
  Pc pc;
  pc.connect(1, {wire_screen(0, 1920, 1200)});
  // A second monitor on the left: the laptop keeps its place right of the first one.
  pc.desktop->set_screens({monitor(0, 0, 0, 1920, 1080), monitor(1, -1280, 0, 1280, 1024)});
  pc.handle(ev::ScreensChanged{});
  ASSERT_TRUE(pc.session->sent.back().has_layout());
  EXPECT_EQ(pc.feature->layout().screens.size(), 3u);
  const bool update_sent = std::ranges::any_of(pc.session->sent, [](const pb::Control& c) { return c.has_screens_update(); });
  EXPECT_TRUE(update_sent);
  // The router knows the new monitor: its left edge is an outer edge with nothing beyond.
  pc.desktop->set_cursor(-1270, 500);
  for (int i = 0; i < 3; ++i) pc.user(sim::user::Move{-10, 0});
  EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Local);
  pc.desktop->set_cursor(1900, 500);
  for (int i = 0; i < 3; ++i) pc.user(sim::user::Move{10, 0});
  EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Remote);
}

// The laptop's picture shown by focus mode on the PC: the pointer over it drives the laptop's
// screen shown there, in fractions of the picture; keys and buttons follow it; it comes back
// when the pointer leaves the picture, when the window keeps it out, and when the picture goes.
TEST(InputFeature, PointerOverTheFocusPictureDrivesTheLaptop) {
  Pc pc;
  pc.connect(3, {wire_screen(0, 1920, 1200)});
  const ViewerArea area{std::string(kLaptopId), 9, 100, 50, 1000, 500};
  pc.desktop->set_cursor(99, 50);
  pc.user(sim::user::Move{0, 0});
  pc.sent();
  pc.osds();
  pc.e().host->viewer_changed({area, std::nullopt});
  EXPECT_TRUE(pc.sent().empty()) << "the pointer is beside the picture";

  pc.user(sim::user::Move{1, 0});  // onto its top-left pixel
  EXPECT_EQ(pc.sent(), (std::vector<std::string>{"Enter(9 0.5 0 000)", "MouseAbs(0.0005,0.001 9)"}));
  EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Viewer);
  EXPECT_EQ(pc.osds(), (std::vector<std::string>{"laptop Laptop"}));
  pc.user(sim::user::Move{999, 499});  // its bottom-right pixel
  pc.user(sim::user::Key{4, true});
  pc.user(sim::user::Key{4, false});
  pc.user(sim::user::Button{0, true});
  pc.user(sim::user::Button{0, false});
  EXPECT_EQ(pc.sent(), (std::vector<std::string>{"MouseAbs(0.9995,0.999 9)", "Key(4 down)", "Key(4 up)",
                                                 "MouseButton(1 down)", "MouseButton(1 up)"}));
  EXPECT_TRUE(pc.capture->desktop_keys().empty()) << "the keys went to the laptop only";

  pc.user(sim::user::Move{1, 0});  // off its right side
  EXPECT_EQ(pc.sent(), (std::vector<std::string>{"Leave"}));
  EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Local);
  pc.user(sim::user::Move{-1, 0});
  EXPECT_EQ(pc.sent(), (std::vector<std::string>{"Enter(9 0.5 0 000)", "MouseAbs(0.9995,0.999 9)"}));

  // A window that keeps the pointer out, and lets it in again.
  pc.e().host->viewer_changed({area, std::uint8_t{0}});
  EXPECT_EQ(pc.sent(), (std::vector<std::string>{"Leave"}));
  pc.user(sim::user::Move{0, 0});
  EXPECT_TRUE(pc.sent().empty());
  pc.e().host->viewer_changed({area, std::uint8_t{1}});
  EXPECT_EQ(pc.sent(), (std::vector<std::string>{"Enter(9 0.5 0 000)"}));

  // The picture moves away from under the pointer, comes back, then goes for good.
  pc.e().host->viewer_changed({ViewerArea{std::string(kLaptopId), 9, 1200, 50, 400, 300}, std::nullopt});
  EXPECT_EQ(pc.sent(), (std::vector<std::string>{"Leave"}));
  pc.e().host->viewer_changed({area, std::nullopt});
  EXPECT_EQ(pc.sent(), (std::vector<std::string>{"Enter(9 0.5 0 000)"}));
  pc.e().host->viewer_changed({});
  EXPECT_EQ(pc.sent(), (std::vector<std::string>{"Leave"}));
  EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Local);
  pc.user(sim::user::Move{-5, 5});
  pc.user(sim::user::Key{4, true});
  pc.user(sim::user::Key{4, false});
  EXPECT_TRUE(pc.sent().empty()) << "without the picture the PC keeps its input";

  // Without a session the picture leads nowhere.
  pc.e().host->viewer_changed({area, std::nullopt});
  pc.sent();
  pc.disconnect();
  pc.user(sim::user::Move{1, 1});
  EXPECT_TRUE(pc.session->inputs.empty());
  EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Local);
}

TEST(InputFeature, LayoutRequests) {
  // The laptop's layout is the PC's business.
  Laptop lt;
  EXPECT_EQ(lt.ask(ui::req::SetLayout{{{"x", 0, 1, 2}}}), ui::ok_value());
  EXPECT_TRUE(lt.e().config.layout.placement.empty());
  EXPECT_EQ(lt.e().config.layout.revision, 0U);

  // The PC without a session stores the placements under a new revision and keeps the side.
  Pc pc;
  pc.e().config.layout.default_side = "top";
  EXPECT_EQ(pc.ask(ui::req::SetLayout{{{std::string(kPcId), 0, 0, 0}, {std::string(kLaptopId), 0, 1920, 0}}}),
            ui::ok_value());
  const auto saved = config::load_config(config::config_file_path(pc.e().paths));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->layout.placement.size(), 2U);
  EXPECT_EQ(saved->layout.placement[1].x, 1920);
  EXPECT_EQ(saved->layout.revision, 1U);
  EXPECT_EQ(saved->layout.default_side, "top");
}

// The side of the PC's screens on which the partner's primary screen lies.
TEST(InputFeature, SetLayoutWorksOutThePartnersSide) {
  const std::vector<std::pair<ui::PlacementDto, std::string>> cases = {
      {{std::string(kLaptopId), 0, 1920, 0}, "right"},
      {{std::string(kLaptopId), 0, -1066, 0}, "left"},
      {{std::string(kLaptopId), 0, 400, -600}, "top"},
      {{std::string(kLaptopId), 0, 400, 1080}, "bottom"},
  };
  for (const auto& [placed, side] : cases) {
    Pc pc;
    pc.connect(1, {wire_screen(0, 1600, 900)});
    pc.e().config.layout.default_side = "none yet";
    EXPECT_EQ(pc.ask(ui::req::SetLayout{{{std::string(kPcId), 0, 0, 0}, placed}}), ui::ok_value());
    EXPECT_EQ(pc.e().config.layout.default_side, side) << placed.x << "," << placed.y;
    // The partner has the new layout.
    ASSERT_TRUE(pc.session->sent.back().has_layout());
    EXPECT_EQ(pc.session->sent.back().layout().placements(1).x(), placed.x);
  }
  // Without a placement for the partner's primary screen the side stays.
  Pc pc;
  pc.connect(1, {wire_screen(0, 1600, 900)});
  pc.e().config.layout.default_side = "left";
  EXPECT_EQ(pc.ask(ui::req::SetLayout{{{std::string(kPcId), 0, 0, 0}, {std::string(kLaptopId), 4, 1920, 0}}}),
            ui::ok_value());
  EXPECT_EQ(pc.e().config.layout.default_side, "left");
}

// A layout edited in the settings takes effect as one placed by dragging: the router crosses at
// the new edge and the partner gets the layout.
TEST(InputFeature, SetConfigWithANewLayoutReachesTheRouterAndThePartner) {
  Pc pc;
  pc.connect(1, {wire_screen(0, 1920, 1200)});
  const auto revision = pc.e().config.layout.revision;
  pc.session->sent.clear();
  // The laptop moves from the PC's right to its left.
  ASSERT_TRUE(pc.set_config([](config::Config& c) {
                  for (auto& p : c.layout.placement) {
                    if (p.device_id == kLaptopId) p.x = -1920;
                  }
                }).has_value());
  ASSERT_FALSE(pc.session->sent.empty());
  ASSERT_TRUE(pc.session->sent.back().has_layout());
  EXPECT_GT(pc.session->sent.back().layout().revision(), revision);
  EXPECT_GT(pc.e().config.layout.revision, revision);
  // Pushing right stays on the PC; pushing left crosses.
  pc.desktop->set_cursor(1900, 500);
  for (int i = 0; i < 3; ++i) pc.user(sim::user::Move{10, 0});
  EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Local);
  pc.desktop->set_cursor(10, 500);
  for (int i = 0; i < 3; ++i) pc.user(sim::user::Move{-10, 0});
  EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Remote);
  // A set_config that leaves the layout alone sends none.
  pc.session->sent.clear();
  ASSERT_TRUE(pc.set_config([](config::Config& c) { c.general.theme = "dark"; }).has_value());
  EXPECT_TRUE(std::ranges::none_of(pc.session->sent, [](const pb::Control& c) { return c.has_layout(); }));
}

// Switching input sharing off in the settings or with its switch stops it; on again with a
// session on the PC, capture starts.
TEST(InputFeature, SettingsAndSwitchStopAndStartInputSharing) {
  for (const bool through_settings : {true, false}) {
    SCOPED_TRACE(through_settings ? "set_config" : "set_feature");
    Pc pc;
    pc.e().config.input.enabled = true;
    pc.connect(1, {wire_screen(0, 1920, 1200)});
    ASSERT_TRUE(pc.capture->running());
    pc.ask(ui::req::JumpToOtherDevice{});
    ASSERT_EQ(pc.capture->mode(), platform::CaptureMode::Remote);
    pc.sent();
    const auto off = through_settings ? pc.set_config([](config::Config& c) { c.input.enabled = false; })
                                      : pc.ask(ui::req::SetFeature{ui::FeatureKind::input, false});
    ASSERT_TRUE(off.has_value()) << off.error();
    EXPECT_EQ(pc.sent(), (std::vector<std::string>{"Leave"}));
    EXPECT_FALSE(pc.capture->running());
    EXPECT_FALSE(pc.feature->capture_running());
    EXPECT_EQ(pc.capture->mode(), platform::CaptureMode::Local);
    const auto on = through_settings ? pc.set_config([](config::Config& c) { c.input.enabled = true; })
                                     : pc.ask(ui::req::SetFeature{ui::FeatureKind::input, true});
    ASSERT_TRUE(on.has_value());
    EXPECT_TRUE(pc.capture->running());
  }
}

// New hotkeys from the settings reach a running capture: the new binding acts at once.
TEST(InputFeature, SetConfigHandsNewHotkeysToARunningCapture) {
  Pc pc;
  pc.connect(1, {wire_screen(0, 1920, 1200)});
  ASSERT_TRUE(pc.capture->running());
  ASSERT_TRUE(pc.set_config([](config::Config& c) { c.hotkeys["lock_cursor"] = "Ctrl+Alt+F9"; }).has_value());
  pc.osds();
  pc.user(sim::user::Key{224, true});
  pc.user(sim::user::Key{226, true});
  pc.user(sim::user::Key{66, true});  // F9
  EXPECT_TRUE(pc.feature->cursor_lock_shown());
}

TEST(InputFeature, WhereTheInputIsInTheState) {
  Pc pc;
  pc.e().config.input.enabled = true;
  pc.connect(1, {wire_screen(0, 1920, 1200)});
  auto state = [&] { return *build_state_snapshot(pc.e()); };
  EXPECT_EQ(state().location, "local");
  EXPECT_EQ(state().features.input.state, ui::FeatureState::ready);
  pc.ask(ui::req::JumpToOtherDevice{});
  EXPECT_EQ(state().location, "remote");
  EXPECT_EQ(state().features.input.state, ui::FeatureState::live);
  // On the laptop the input is here only while it injects the partner's.
  Laptop lt;
  lt.connect(2, {wire_screen(0, 1920, 1080)});
  lt.receive_layout_pc_left();
  EXPECT_EQ(build_state_snapshot(lt.e())->location, "remote");
  // The laptop shows the layout the PC arranged, not its own empty one.
  const auto laptop_state = build_state_snapshot(lt.e());
  EXPECT_EQ(laptop_state->screens.placements.size(), 2u);
  EXPECT_EQ(laptop_state->screens.revision, 4u);
  lt.peer(enter_event(0, 0.5f, 0));
  EXPECT_EQ(build_state_snapshot(lt.e())->location, "local");
}

// Only what the installed features can do is offered to the partner.
TEST(InputFeature, OffersInputAndItsRole) {
  Pc pc;
  std::vector<std::string> caps;
  pc.feature->capabilities(*pc.e().host, caps);
  EXPECT_EQ(caps, (std::vector<std::string>{"input", "role.input_source"}));
  Laptop lt;
  caps.clear();
  lt.feature->capabilities(*lt.e().host, caps);
  EXPECT_EQ(caps, (std::vector<std::string>{"input"}));
}

}  // namespace
}  // namespace cv::engine
