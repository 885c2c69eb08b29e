#include "focus/engine/focus_feature.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/temp_dir_for_test.hpp"
#include "config/paths.hpp"
#include "engine/loop.hpp"
#include "engine/test_support.hpp"
#include "platform-sim/sim_display.hpp"
#include "platform-sim/sim_facilities.hpp"

namespace cv::focus {
namespace {
namespace pb = corvane::v1;
using engine::test::Harness;
using engine::test::RecordingSession;

class NoCapture final : public platform::VideoCapture {
public:
  std::expected<void, platform::PlatformError> start_desktop_capture(std::uint32_t, std::uint32_t,
                                                                     platform::Sink<platform::CaptureEvent>) override {
    return {};
  }
  void stop_capture() override {}
  std::string capture_adapter_name() const override { return "test adapter"; }
  void request_capture_reset() override {}
};

// The source and viewer threads are never joined; each ends when its encoder or presenter goes,
// so counting those tells when no thread reads the harness's clock any more.
using LiveCount = std::shared_ptr<std::atomic<int>>;
class Counted {
public:
  explicit Counted(LiveCount n) : n_(std::move(n)) { ++*n_; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --*n_; }

private:
  LiveCount n_;
};

class SilentEncoder final : public platform::VideoEncoder {
public:
  explicit SilentEncoder(LiveCount n) : counted_(std::move(n)) {}
  std::expected<std::vector<platform::EncodedFrame>, platform::PlatformError> encode_frame(const platform::VideoFrame&,
                                                                                          bool) override {
    return std::vector<platform::EncodedFrame>{};
  }
  void set_bitrate(std::uint32_t) override {}
  std::string encoder_name() const override { return "test encoder"; }
  std::string frame_path_description() const override { return "test"; }

private:
  Counted counted_;
};

// What the viewer window shows, as the test sets it; the viewer thread reads it every pass.
struct WindowState {
  mutable std::mutex mu;
  std::optional<platform::PictureRect> rect;
  std::uint32_t status = 0;
  bool closed = false;
};

class NullPresenter final : public platform::VideoPresenter {
public:
  NullPresenter(std::shared_ptr<WindowState> window, LiveCount n) : window_(std::move(window)), counted_(std::move(n)) {}
  std::expected<void, platform::PlatformError> present_frame(const platform::VideoFrame&) override { return {}; }
  void set_cursor(const platform::CursorUpdate&) override {}
  void close() override {}
  std::function<void()> close_handle() override {
    return [] {};
  }
  std::optional<platform::PictureRect> picture_rect() override {
    std::lock_guard lk(window_->mu);
    return window_->rect;
  }
  void set_overlay_text(bool, std::string_view) override {}
  bool is_closed() const override {
    std::lock_guard lk(window_->mu);
    return window_->closed;
  }
  std::uint32_t presenter_status() const override {
    std::lock_guard lk(window_->mu);
    return window_->status;
  }

private:
  std::shared_ptr<WindowState> window_;
  Counted counted_;
};

class NullDecoder final : public platform::VideoDecoder {
public:
  std::expected<std::optional<platform::VideoFrame>, platform::PlatformError> decode(std::span<const std::uint8_t>) override {
    return std::nullopt;
  }
  std::string decoder_name() const override { return "test decoder"; }
};

class TestBackend final : public platform::VideoBackend {
public:
  platform::CodecReport encoder_capabilities() override { return {{platform::VideoCodec::H264}}; }
  platform::CodecReport decoder_capabilities() override { return {{platform::VideoCodec::H264}}; }
  std::expected<std::unique_ptr<platform::VideoCapture>, platform::PlatformError> create_capture() override {
    ++captures;
    return std::make_unique<NoCapture>();
  }
  std::expected<std::unique_ptr<platform::VideoEncoder>, platform::PlatformError> create_encoder(
      const platform::StreamParams&, std::string_view) override {
    return std::make_unique<SilentEncoder>(live);
  }
  std::expected<std::unique_ptr<platform::VideoDecoder>, platform::PlatformError> create_decoder(
      const platform::StreamParams&) override {
    return std::make_unique<NullDecoder>();
  }
  std::expected<std::unique_ptr<platform::VideoPresenter>, platform::PlatformError> create_presenter(
      const platform::ViewerPlacement& p) override {
    placements.push_back(p);
    return std::make_unique<NullPresenter>(window, live);
  }
  std::atomic<int> captures{0};
  LiveCount live = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<WindowState> window = std::make_shared<WindowState>();
  std::vector<platform::ViewerPlacement> placements;
};

struct Machine {
  cv::test::TempDir dir;
  Harness h;
  std::shared_ptr<TestBackend> video = std::make_shared<TestBackend>();
  std::shared_ptr<platform::sim::SimDisplaySystem> display;
  std::shared_ptr<FocusFeature> feature;
  std::shared_ptr<RecordingSession> session;

  explicit Machine(bool pc) {
    auto& en = h.e();
    en.paths = config::paths_from_root(dir.path());
    std::filesystem::create_directories(en.paths.data_dir);
    en.config.device.input_source = pc;
    en.config.device.stream_source = !pc;
    en.platform.video = video;
    en.platform.power = std::make_shared<platform::sim::SimPowerControl>();
    if (!pc) {
      display = std::make_shared<platform::sim::SimDisplaySystem>(en.paths.data_dir);
      en.platform.display = platform::sim::make_sim_display_facility(display);
    }
    en.probe.decoder = video->decoder_capabilities();
    platform::ScreenInfo s;
    s.id = 1;
    s.width = 1920;
    s.height = 1080;
    s.primary = true;
    en.local_screens = {s};
    FocusFeature::Machine m;
    m.owner_alive = [](std::uint32_t, std::uint64_t) { return false; };
    m.own_pid = 4242;
    feature = h.install(std::make_shared<FocusFeature>(m));
    feature->start(host());
    session = std::make_shared<RecordingSession>(7);
    h.attach_session(session);
    auto& hello = en.session->hello;
    for (auto c : {"focus.source", "focus.vdisplay"}) hello.add_caps()->set_name(c);
    hello.mutable_video()->add_encode(pb::CODEC_H264);
  }
  ~Machine() {
    feature->session_ended(host(), "test end");
    settle();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (video->live->load() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  engine::FeatureHost& host() { return *h.e().host; }
  // Runs the blocking jobs and hands their results back, until nothing is left.
  void settle() {
    for (int i = 0; i < 10; ++i) {
      h.run_pool();
      h.handle_queued();
      h.run();
    }
  }
  void control(const pb::Control& c) { feature->control(host(), c); }
  std::vector<pb::Control> sent(pb::Control::MsgCase kind) const {
    std::vector<pb::Control> out;
    for (const auto& m : session->sent)
      if (m.msg_case() == kind) out.push_back(m);
    return out;
  }
  std::size_t screens() const { return display->screens().size(); }
};

pb::Control focus_start(std::uint64_t id, std::uint32_t width = 1920) {
  pb::Control c;
  auto* s = c.mutable_focus_start();
  s->set_width(width);
  s->set_height(1080);
  s->set_fps(60);
  s->set_codec(pb::CODEC_H264);
  s->set_bitrate_kbps(20000);
  s->set_layout(pb::FOCUS_LAYOUT_FULL);
  s->set_start_id(id);
  return c;
}

pb::Control focus_stop() {
  pb::Control c;
  c.mutable_focus_stop();
  return c;
}

TEST(FocusLaptop, StartStreamsAndStopGivesTheLayoutBack) {
  Machine m(false);
  const auto before = m.display->screens();
  m.control(focus_start(1));
  EXPECT_EQ(m.feature->phase(), FocusPhase::Preparing);
  m.settle();
  ASSERT_EQ(m.feature->phase(), FocusPhase::Streaming);
  auto ready = m.sent(pb::Control::kFocusReady);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].focus_ready().start_id(), 1u);
  EXPECT_EQ(ready[0].focus_ready().width(), 1920u);
  EXPECT_NE(m.display->screens(), before) << "the virtual monitor is up";
  m.control(focus_stop());
  m.settle();
  EXPECT_EQ(m.feature->phase(), FocusPhase::Off);
  EXPECT_EQ(m.display->screens(), before);
}

TEST(FocusLaptop, BadStartsAreRefusedWithTheirText) {
  Machine m(false);
  auto bad = focus_start(3, 1921);
  m.control(bad);
  bad = focus_start(4);
  bad.mutable_focus_start()->set_fps(0);
  m.control(bad);
  bad = focus_start(5);
  bad.mutable_focus_start()->set_codec(static_cast<pb::Codec>(9));
  m.control(bad);
  m.settle();
  auto failed = m.sent(pb::Control::kFocusFailed);
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].focus_failed().reason(), "Ungültige Bildgröße 1921x1080");
  EXPECT_EQ(failed[1].focus_failed().reason(), "Ungültige Bildrate 0");
  EXPECT_EQ(failed[2].focus_failed().reason(), "Unbekannter Codec");
  for (const auto& f : failed) EXPECT_FALSE(f.focus_failed().restart());
  EXPECT_EQ(m.feature->phase(), FocusPhase::Off);
  EXPECT_EQ(m.video->captures.load(), 0);

  Machine pc(true);  // not a stream source
  pc.control(focus_start(1));
  auto refused = pc.sent(pb::Control::kFocusFailed);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].focus_failed().reason(), "Dieses Gerät ist keine Stream-Quelle.");
}

// Focus mode that ends with its session says why, unless this side's user ended the session.
TEST(FocusLaptop, AnEndWithTheSessionIsToldWithItsCause) {
  struct Case {
    std::string_view reason;
    std::optional<std::string_view> told;
  };
  const Case cases[] = {
      {"heartbeat timeout", "Fokusmodus beendet – Verbindung verloren"},
      {"connection closed: closed by peer: heartbeat timeout (code 0)", "Fokusmodus beendet – Verbindung verloren"},
      {"control: frame: io: connection lost", "Fokusmodus beendet – Verbindung verloren"},
      {"replaced by preferred session", "Fokusmodus beendet – Verbindung verloren"},
      {"peer goodbye", "Fokusmodus beendet – der Partner hat die Verbindung beendet"},
      {"shutdown", std::nullopt},
      {"paused", std::nullopt},
      {"unpaired", std::nullopt},
      {"suspend", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reason));
    Machine m(false);
    m.control(focus_start(1));
    m.settle();
    ASSERT_EQ(m.feature->phase(), FocusPhase::Streaming);
    auto sub = m.h.e().ui_push.subscribe();
    m.feature->session_ended(m.host(), c.reason);
    std::vector<ui::ev::Notification> told;
    while (auto item = sub.try_recv()) {
      const auto* msg = std::get_if<engine::UiPushMessage>(&*item);
      const auto* ev = msg ? std::get_if<engine::UiEventPtr>(msg) : nullptr;
      if (const auto* n = ev ? std::get_if<ui::ev::Notification>(ev->get()) : nullptr) told.push_back(*n);
    }
    EXPECT_EQ(m.feature->phase(), FocusPhase::Off);
    if (c.told) {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].text, *c.told);
      EXPECT_EQ(told[0].level, ui::NotificationLevel::error);
    } else {
      EXPECT_TRUE(told.empty());
    }
  }
  // Without focus mode on, a lost session ends nothing and tells nothing.
  Machine idle(false);
  auto sub = idle.h.e().ui_push.subscribe();
  idle.feature->session_ended(idle.host(), "heartbeat timeout");
  EXPECT_FALSE(sub.try_recv().has_value());
}

// A start put aside while the display is restored belongs to the focus mode being stopped: a
// FocusStop or the end of the session must not leave it to be carried out afterwards.
TEST(FocusLaptop, DeferredStartEndsWithItsCancellation) {
  for (const bool by_session_end : {false, true}) {
    SCOPED_TRACE(by_session_end ? "session end" : "FocusStop");
    Machine m(false);
    const auto before = m.display->screens();
    m.control(focus_start(1));
    m.settle();
    ASSERT_EQ(m.feature->phase(), FocusPhase::Streaming);
    m.control(focus_start(2));  // stops the first, restore runs, the new start waits for it
    EXPECT_EQ(m.feature->phase(), FocusPhase::Off);
    if (by_session_end) {
      m.feature->session_ended(m.host(), "lost");
    } else {
      m.control(focus_stop());
    }
    m.settle();
    EXPECT_EQ(m.feature->phase(), FocusPhase::Off) << "nobody asked for the put-aside start any more";
    EXPECT_EQ(m.sent(pb::Control::kFocusReady).size(), 1u);
    EXPECT_EQ(m.display->screens(), before);
  }
  // Without a cancellation the put-aside start is carried out once the layout is back.
  Machine m(false);
  m.control(focus_start(1));
  m.settle();
  m.control(focus_start(2));
  m.settle();
  EXPECT_EQ(m.feature->phase(), FocusPhase::Streaming);
  auto ready = m.sent(pb::Control::kFocusReady);
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[1].focus_ready().start_id(), 2u);
}

// The late result of an abandoned preparation must neither be taken as the newer start's nor
// end the newer start's display session.
TEST(FocusLaptop, LateResultOfAnAbandonedStartIsNotTheNewOnes) {
  Machine m(false);
  const auto before = m.display->screens();
  m.control(focus_start(1));
  m.control(focus_start(2));  // while the first prepares: stop, restore, put aside
  m.h.run_pool();             // the first preparation and the restore both finish
  auto events = m.h.drain();
  ASSERT_EQ(events.size(), 2u);
  // The restore's result first: the second start begins preparing; then the first's late result.
  engine::handle_engine_event(m.h.e(), std::move(events[1]));
  EXPECT_EQ(m.feature->phase(), FocusPhase::Preparing);
  engine::handle_engine_event(m.h.e(), std::move(events[0]));
  EXPECT_EQ(m.feature->phase(), FocusPhase::Preparing) << "the old result is not the new start's";
  EXPECT_TRUE(m.sent(pb::Control::kFocusReady).empty());
  m.settle();
  ASSERT_EQ(m.feature->phase(), FocusPhase::Streaming);
  auto ready = m.sent(pb::Control::kFocusReady);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].focus_ready().start_id(), 2u);
  EXPECT_NE(m.display->screens(), before) << "the new start's virtual monitor is still up";
  m.control(focus_stop());
  m.settle();
  EXPECT_EQ(m.display->screens(), before);
}

pb::Control focus_ready(std::uint64_t id) {
  pb::Control c;
  auto* r = c.mutable_focus_ready();
  r->set_width(1920);
  r->set_height(1080);
  r->set_fps(60);
  r->set_codec(pb::CODEC_H264);
  r->set_screen_id(9);
  r->set_encoder("test encoder");
  r->set_start_id(id);
  return c;
}

TEST(FocusPc, AnswersToAbandonedStartsAreIgnored) {
  Machine m(true);
  EXPECT_EQ(m.feature->unavailable_reason(m.host()), std::nullopt);
  ASSERT_TRUE(m.feature->plan_focus_start(m.host(), "window"));
  ASSERT_TRUE(m.feature->plan_focus_start(m.host(), "full"));
  auto starts = m.sent(pb::Control::kFocusStart);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].focus_start().layout(), pb::FOCUS_LAYOUT_WINDOW);
  EXPECT_EQ(starts[1].focus_start().layout(), pb::FOCUS_LAYOUT_FULL);
  EXPECT_TRUE(m.sent(pb::Control::kFocusStop).empty()) << "a new start does not tell the laptop to stop";

  m.control(focus_ready(starts[0].focus_start().start_id()));
  pb::Control failed;
  failed.mutable_focus_failed()->set_reason("alt");
  failed.mutable_focus_failed()->set_start_id(starts[0].focus_start().start_id());
  m.control(failed);
  m.settle();
  EXPECT_TRUE(m.video->placements.empty()) << "the first start's answer opens no viewer";
  EXPECT_EQ(m.feature->phase(), FocusPhase::Preparing) << "nor fails the second";

  m.control(focus_ready(starts[1].focus_start().start_id()));
  m.settle();
  ASSERT_EQ(m.video->placements.size(), 1u);
  EXPECT_EQ(m.video->placements[0].kind, 0) << "the second start's placement";
  EXPECT_EQ(m.feature->phase(), FocusPhase::Streaming);

  ASSERT_TRUE(m.feature->plan_focus_start(m.host(), "off"));
  EXPECT_EQ(m.sent(pb::Control::kFocusStop).size(), 1u);
  // A FocusReady that reaches a PC whose focus mode is off stops the laptop.
  m.control(focus_ready(7));
  EXPECT_EQ(m.sent(pb::Control::kFocusStop).size(), 2u);
  EXPECT_EQ(m.feature->phase(), FocusPhase::Off);
}

TEST(FocusPc, StartTimesOutAfter25Seconds) {
  Machine m(true);
  ASSERT_TRUE(m.feature->plan_focus_start(m.host(), "full"));
  m.h.clock.advance(std::chrono::seconds(24));
  m.feature->tick(m.host(), engine::TickStep::StreamWatchdogs, 1);
  EXPECT_EQ(m.feature->phase(), FocusPhase::Preparing);
  m.h.clock.advance(std::chrono::seconds(1));
  m.feature->tick(m.host(), engine::TickStep::StreamWatchdogs, 2);
  EXPECT_EQ(m.feature->phase(), FocusPhase::Off);
  EXPECT_EQ(m.sent(pb::Control::kFocusStop).size(), 1u) << "the laptop is told";
}

// The UI's requests: an unknown mode starts nothing, and focus mode starts only on the PC.
TEST(FocusPc, UiRequestsThatCannotStartAreRefusedWithTheirText) {
  Machine pc(true);
  auto reply = pc.feature->ui_request(pc.host(), ui::req::SetFocus{"wide"});
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error(), "Unbekannter Modus");
  EXPECT_EQ(pc.feature->phase(), FocusPhase::Off);
  EXPECT_TRUE(pc.sent(pb::Control::kFocusStart).empty());

  Machine laptop(false);
  reply = laptop.feature->ui_request(laptop.host(), ui::req::SetFeature{ui::FeatureKind::focus, true});
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error(), "Der Fokusmodus wird am PC mit Maus und Tastatur gestartet.");
  EXPECT_TRUE(laptop.sent(pb::Control::kFocusStart).empty());
}

TEST(FocusPc, UnavailableReasons) {
  Machine m(true);
  auto& hello = m.h.e().session->hello;
  hello.clear_caps();
  EXPECT_EQ(m.feature->unavailable_reason(m.host()), "Das Partnergerät unterstützt den Fokusmodus nicht.");
  hello.add_caps()->set_name("focus.source");
  EXPECT_EQ(m.feature->unavailable_reason(m.host()), "Der virtuelle Monitor-Treiber ist auf dem Laptop nicht installiert.");
  hello.mutable_video()->clear_encode();
  EXPECT_EQ(m.feature->unavailable_reason(m.host()),
            "Der Laptop hat keinen Hardware-Video-Encoder (NVENC, Quick Sync oder AMF).");
  m.h.e().probe.decoder.codecs.clear();
  EXPECT_EQ(m.feature->unavailable_reason(m.host()), "Dieser PC kann kein Video per Hardware decodieren.");
  m.h.e().config.device.input_source = false;
  EXPECT_EQ(m.feature->unavailable_reason(m.host()), std::nullopt);
}

}  // namespace
}  // namespace cv::focus

namespace cv::focus {
namespace {

// The laptop's lid with lid automation: closing it starts focus mode on the PC in the
// configured mode, opening it stops it; a request that cannot be carried out starts nothing.
TEST(FocusPc, LidRequestsStartAndStop) {
  Machine m(true);
  m.h.e().config.focus.mode = "split";
  pb::Control lid;
  lid.mutable_focus_request()->set_start(true);
  m.control(lid);
  auto starts = m.sent(pb::Control::kFocusStart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].focus_start().layout(), pb::FOCUS_LAYOUT_SPLIT_RIGHT);
  m.control(lid);  // already starting: nothing new
  EXPECT_EQ(m.sent(pb::Control::kFocusStart).size(), 1u);
  lid.mutable_focus_request()->set_start(false);
  m.control(lid);
  EXPECT_EQ(m.feature->phase(), FocusPhase::Off);
  EXPECT_EQ(m.sent(pb::Control::kFocusStop).size(), 1u);
  m.control(lid);  // off already: nothing to stop
  EXPECT_EQ(m.sent(pb::Control::kFocusStop).size(), 1u);

  m.h.e().session->hello.clear_caps();
  lid.mutable_focus_request()->set_start(true);
  m.control(lid);
  EXPECT_EQ(m.sent(pb::Control::kFocusStart).size(), 1u);
  EXPECT_EQ(m.feature->phase(), FocusPhase::Off);
}

}  // namespace
}  // namespace cv::focus

namespace cv::focus {
namespace {

// Another feature on the same engine, as input sharing is: what it learns of the picture.
struct ViewerWatch final : engine::Feature {
  std::string_view name() const override { return "watch"; }
  void viewer_changed(engine::FeatureHost&, const engine::ViewerChange& c) override {
    std::lock_guard lk(mu);
    changes.push_back(c);
  }
  std::size_t count() const {
    std::lock_guard lk(mu);
    return changes.size();
  }
  mutable std::mutex mu;
  std::vector<engine::ViewerChange> changes;
};

// Hands the viewer thread's reports to the engine until `n` changes arrived (or 20 s passed).
bool changes_reach(Machine& m, const ViewerWatch& w, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (w.count() < n && std::chrono::steady_clock::now() < until) {
    m.h.clock.advance(std::chrono::milliseconds(50));  // the thread waits 40 ms on the engine's clock
    m.h.handle_queued();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return w.count() >= n;
}

void set_window(Machine& m, std::optional<platform::PictureRect> rect, std::uint32_t status = 0) {
  std::lock_guard lk(m.video->window->mu);
  m.video->window->rect = rect;
  m.video->window->status = status;
}

// Where the picture is reaches the features that route the pointer, with the laptop's id and
// the screen it shows: a window also hands on its status and may lose its picture; full screen
// keeps its area when the picture is briefly gone. Stopping takes the area away.
TEST(FocusPc, ThePicturesAreaReachesThePointerRouting) {
  for (const std::string mode : {"full", "window"}) {
    SCOPED_TRACE(mode);
    const bool window = mode == "window";
    Machine m(true);
    auto watch = m.h.install(std::make_shared<ViewerWatch>());
    m.h.e().session->hello.set_device_id("laptop-id");
    const platform::PictureRect first{0, 0, 1920, 1080}, second{10, 20, 800, 450};
    set_window(m, first, 1);
    ASSERT_TRUE(m.feature->plan_focus_start(m.host(), mode));
    m.control(focus_ready(m.sent(pb::Control::kFocusStart).back().focus_start().start_id()));
    m.settle();
    ASSERT_EQ(m.feature->phase(), FocusPhase::Streaming);
    ASSERT_TRUE(changes_reach(m, *watch, 1));
    const auto status = window ? std::optional<std::uint8_t>(1) : std::nullopt;
    EXPECT_EQ(watch->changes[0], (engine::ViewerChange{engine::ViewerArea{"laptop-id", 9, 0, 0, 1920, 1080}, status}));

    set_window(m, std::nullopt);  // minimised, or between two pictures
    if (window) {
      ASSERT_TRUE(changes_reach(m, *watch, 2));
      EXPECT_EQ(watch->changes[1], engine::ViewerChange{}) << "a window without a picture takes the area away";
    } else {
      for (int i = 0; i < 10; ++i) {  // the thread looks every 40 ms
        m.h.clock.advance(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      m.h.handle_queued();
    }
    set_window(m, second, 1);
    ASSERT_TRUE(changes_reach(m, *watch, window ? 3 : 2));
    EXPECT_EQ(watch->count(), window ? 3u : 2u) << "full screen keeps its area while the picture is gone";
    EXPECT_EQ(watch->changes.back(),
              (engine::ViewerChange{engine::ViewerArea{"laptop-id", 9, 10, 20, 800, 450}, status}));
    if (window) {
      set_window(m, second, 0);  // the window no longer lets the pointer in
      ASSERT_TRUE(changes_reach(m, *watch, 4));
      EXPECT_EQ(watch->changes.back().status, std::optional<std::uint8_t>(0));
    }

    const auto before = watch->count();
    ASSERT_TRUE(m.feature->plan_focus_start(m.host(), "off"));
    ASSERT_EQ(watch->count(), before + 1);
    EXPECT_EQ(watch->changes.back(), engine::ViewerChange{}) << "stopping takes the area away at once";
  }
}

// The user closes the viewer window: both sides stop, and the pointer is the PC's again.
TEST(FocusPc, ClosingTheWindowStopsBothSides) {
  Machine m(true);
  auto watch = m.h.install(std::make_shared<ViewerWatch>());
  set_window(m, platform::PictureRect{0, 0, 1920, 1080});
  ASSERT_TRUE(m.feature->plan_focus_start(m.host(), "full"));
  m.control(focus_ready(m.sent(pb::Control::kFocusStart).back().focus_start().start_id()));
  m.settle();
  ASSERT_TRUE(changes_reach(m, *watch, 1));
  {
    std::lock_guard lk(m.video->window->mu);
    m.video->window->closed = true;
  }
  ASSERT_TRUE(changes_reach(m, *watch, 2));
  EXPECT_EQ(watch->changes.back(), engine::ViewerChange{});
  EXPECT_EQ(m.feature->phase(), FocusPhase::Off);
  EXPECT_EQ(m.sent(pb::Control::kFocusStop).size(), 1u) << "the laptop is told";
}

}  // namespace
}  // namespace cv::focus
