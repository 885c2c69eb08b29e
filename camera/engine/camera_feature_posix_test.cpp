#include "camera/engine/camera_feature.hpp"

#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "engine/test_support.hpp"
#include "platform-sim/sim_webcam.hpp"
#include "platform-sim/video/sim_video.hpp"
#include "platform/virtual_camera.hpp"

namespace cv::engine {
namespace {
namespace pb = corvane::v1;
namespace sim = platform::sim;
using camera::CameraFeature;
using test::Harness;
using test::RecordingSession;

class FakeVirtualCamera final : public platform::VirtualCamera {
public:
  bool supported = true;
  std::optional<std::string> hint;
  bool switch_fails = false;
  platform::CameraUse use;
  std::vector<platform::PictureState> states;
  std::vector<bool> switches;
  std::vector<platform::Sink<platform::CameraUse>> watchers;
  bool is_supported() const override { return supported; }
  std::optional<std::string> setup_hint() const override { return hint; }
  std::expected<void, platform::PlatformError> set_enabled(bool on) override {
    switches.push_back(on);
    if (switch_fails) return std::unexpected(platform::PlatformError::other("IMFVirtualCamera::Start: 0x80004005"));
    return {};
  }
  void set_state(platform::PictureState s) override { states.push_back(s); }
  platform::CameraUse camera_use() const override { return use; }
  void watch_camera_use(platform::Sink<platform::CameraUse> sink) override { watchers.push_back(std::move(sink)); }
};

std::vector<sim::SimWebcam> two_webcams() {
  auto cams = sim::SimCameraCapture::default_webcams();
  auto second = cams.front();
  second.device = {"usb#second", "Zweite Webcam"};
  cams.front().device = {"usb#first", "Erste Webcam"};
  cams.push_back(second);
  return cams;
}

struct Machine {
  Harness h;
  std::shared_ptr<sim::SimCameraCapture> webcams;
  std::shared_ptr<FakeVirtualCamera> vcam = std::make_shared<FakeVirtualCamera>();
  std::shared_ptr<CameraFeature> feature = std::make_shared<CameraFeature>();
  std::shared_ptr<RecordingSession> session;

  explicit Machine(bool pc, std::vector<sim::SimWebcam> cams = two_webcams()) {
    Engine& en = e();
    webcams = std::make_shared<sim::SimCameraCapture>(std::move(cams));
    en.platform.camera_capture = webcams;
    en.platform.virtual_camera = vcam;
    en.platform.video = std::make_shared<sim::SimCodecBackend>(sim::SimVideoOptions{});
    en.probe.virtual_camera = !pc;
    en.config.device.headset_sink = pc;
    en.config.device.input_source = pc;
    en.config.device.stream_source = !pc;
    h.install(feature);
  }
  Engine& e() { return h.e(); }
  FeatureHost& host() { return *e().host; }
  // Runs the blocking jobs and hands their answers to the feature.
  void settle() {
    h.run_pool();
    h.handle_queued();
    h.run();
  }
  void connect(std::vector<std::string> partner_caps) {
    session = std::make_shared<RecordingSession>(7);
    h.attach_session(session);
    for (auto& c : partner_caps) e().session->hello.add_caps()->set_name(c);
    feature->session_started(host());
    settle();
  }
  void deliver(pb::Control m) {
    EXPECT_TRUE(feature->control(host(), m));
    settle();
  }
  std::vector<pb::CameraRoute> routes() const {
    std::vector<pb::CameraRoute> out;
    for (const auto& m : session->sent)
      if (m.has_camera_route()) out.push_back(m.camera_route());
    return out;
  }
  // Runs the loop until the current sender run has reported its end.
  bool wait_for_end(std::uint64_t generation) {
    for (int i = 0; i < 2000; ++i) {
      h.run();
      for (auto& ev : h.drain()) {
        auto* f = std::get_if<ev::Feature>(&ev);
        auto* ended = f ? dynamic_cast<camera::WebcamSenderEnded*>(f->event.get()) : nullptr;
        const bool done = ended && ended->generation == generation;
        handle_engine_event(e(), std::move(ev));
        if (done) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<pb::CameraInUse> uses() const {
    std::vector<pb::CameraInUse> out;
    for (const auto& m : session->sent)
      if (m.has_camera_in_use()) out.push_back(m.camera_in_use());
    return out;
  }
  void tick_for(std::chrono::milliseconds d) {
    for (auto t = std::chrono::milliseconds(0); t < d; t += std::chrono::milliseconds(250)) {
      h.clock.advance(std::chrono::milliseconds(250));
      feature->tick(host(), TickStep::DeviceChecks, 0);
      h.run_pool();  // the switch runs there
    }
  }
  void lose_session() {
    e().session.reset();
    e().phase = Phase::Idle;
    feature->session_ended(host(), "lost");
  }
  std::vector<pb::CameraStatus> statuses() const {
    std::vector<pb::CameraStatus> out;
    for (const auto& m : session->sent)
      if (m.has_camera_status()) out.push_back(m.camera_status());
    return out;
  }
  ui::CameraFeatureDto dto() {
    ui::AppState s;
    feature->snapshot(host(), s);
    return s.features.camera;
  }
};

pb::Control in_use(bool used, std::uint32_t w = 640, std::uint32_t h = 360, std::uint32_t fps = 30,
                   std::string app = "call.exe") {
  pb::Control m;
  auto* u = m.mutable_camera_in_use();
  u->set_in_use(used);
  u->set_width(w);
  u->set_height(h);
  u->set_fps(fps);
  u->set_process(std::move(app));
  return m;
}

pb::Control route(bool enabled, bool available, std::string device) {
  pb::Control m;
  m.mutable_camera_route()->set_enabled(enabled);
  m.mutable_camera_route()->set_available(available);
  m.mutable_camera_route()->set_device(std::move(device));
  return m;
}

TEST(CameraFeature, SidesOfferTheirCapability) {
  for (bool pc : {true, false}) {
    Machine m(pc);
    std::vector<std::string> caps;
    m.feature->capabilities(m.host(), caps);
    EXPECT_EQ(caps, std::vector<std::string>{pc ? "camera.source" : "camera.sink"});
  }
  Machine laptop(false);
  laptop.e().probe.virtual_camera = false;
  std::vector<std::string> caps;
  laptop.feature->capabilities(laptop.host(), caps);
  EXPECT_TRUE(caps.empty()) << "no sink without a usable virtual camera";
}

TEST(CameraFeature, WebcamChoiceFollowsTheConfiguredId) {
  struct Case {
    std::string input_device;
    std::optional<std::string> chosen;
    bool available;
  } cases[] = {
      {"", "Erste Webcam", true},
      {"usb#second", "Zweite Webcam", true},
      {"usb#gone", std::nullopt, false},  // never another webcam in its place
      {"USB#SECOND", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Machine m(true);
    m.e().config.camera.input_device = c.input_device;
    m.connect({"camera.sink"});
    EXPECT_EQ(m.feature->selected_webcam(), c.chosen) << c.input_device;
    auto sent = m.routes();
    ASSERT_EQ(sent.size(), 1u) << c.input_device;
    EXPECT_TRUE(sent[0].enabled());
    EXPECT_EQ(sent[0].available(), c.available);
    EXPECT_EQ(sent[0].device(), c.chosen.value_or(""));
  }
}

TEST(CameraFeature, MessagesForTheOtherSideAreIgnored) {
  Machine pc(true);
  pc.connect({"camera.sink"});
  pc.deliver(route(true, false, "Fremde Kamera"));
  EXPECT_EQ(pc.dto().device_name, "Erste Webcam") << "the PC keeps no route from its partner";

  Machine laptop(false);
  laptop.connect({"camera.source"});
  laptop.deliver(in_use(true));
  EXPECT_EQ(laptop.webcams->open_count(), 0u);
  EXPECT_EQ(laptop.feature->webcam_listings(), 0u) << "the laptop never lists webcams";
  EXPECT_FALSE(laptop.dto().app.has_value());
  for (const auto& sent : laptop.session->sent)
    EXPECT_TRUE(sent.has_camera_in_use()) << "the laptop only reports its own camera's use";
}

TEST(CameraFeature, InUseListsAgainOnlyWhenTheUseStarts) {
  Machine m(true);
  m.connect({"camera.sink"});
  EXPECT_EQ(m.feature->webcam_listings(), 1u);
  m.deliver(in_use(true));
  EXPECT_EQ(m.feature->webcam_listings(), 2u);
  m.deliver(in_use(true));
  EXPECT_EQ(m.feature->webcam_listings(), 2u) << "in use twice in a row lists once";
  EXPECT_EQ(m.dto().app, "call.exe");
  m.deliver(in_use(false));
  EXPECT_EQ(m.feature->webcam_listings(), 2u);
  EXPECT_FALSE(m.dto().app.has_value());
  EXPECT_EQ(m.routes().size(), 1u) << "an unchanged route is not sent again";
}

TEST(CameraFeature, MuteIsSentInTheRoute) {
  Machine m(true);
  m.connect({"camera.sink"});
  m.e().config.camera.mute = true;
  m.feature->settings_applied(m.host(), m.e().config);
  m.settle();
  auto sent = m.routes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].enabled());
  EXPECT_TRUE(sent[1].available());
}

// A machine whose webcam facility cannot list at all (Windows without Media Foundation).
class UnlistableCameras final : public platform::CameraCapture {
public:
  std::expected<std::vector<platform::CameraDevice>, platform::PlatformError> list_cameras() const override {
    return std::unexpected(platform::PlatformError::other("Media Feature Pack fehlt"));
  }
  std::expected<platform::OpenedWebcam, platform::PlatformError> open_webcam(const std::optional<std::string>&,
                                                                           std::uint32_t, std::uint32_t, std::uint32_t,
                                                                           platform::Sink<platform::VideoFrame>) override {
    return std::unexpected(platform::PlatformError::other("Media Feature Pack fehlt"));
  }
};

TEST(CameraFeature, AListingThatFailsSaysWhyThereIsNoWebcam) {
  Machine m(true);
  m.e().platform.camera_capture = std::make_shared<UnlistableCameras>();
  m.connect({"camera.sink"});
  auto d = m.dto();
  EXPECT_EQ(d.state, ui::FeatureState::unavailable);
  EXPECT_EQ(d.detail, std::optional<std::string>("Media Feature Pack fehlt"));
  // Once a listing works again, a machine without webcams says so.
  m.e().platform.camera_capture = std::make_shared<sim::SimCameraCapture>(std::vector<sim::SimWebcam>{});
  m.feature->refresh_webcams(m.host());
  m.settle();
  EXPECT_EQ(m.dto().detail, std::optional<std::string>(std::string(camera::kNoWebcam)));
}

TEST(CameraFeature, PcStateLines) {
  struct Case {
    const char* name;
    bool session, sink, webcam, enabled, mute;
    ui::FeatureState state;
    std::optional<std::string> detail;
  } cases[] = {
      {"alone, on", false, false, true, true, false, ui::FeatureState::ready, std::nullopt},
      {"alone, paused", false, false, true, true, true, ui::FeatureState::ready, std::string(camera::kPaused)},
      {"off and muted", false, false, true, false, true, ui::FeatureState::off, std::nullopt},
      {"laptop without camera", true, false, true, true, true, ui::FeatureState::unavailable,
       std::string(camera::kNoVirtualCamera)},
      {"no webcam", true, true, false, true, false, ui::FeatureState::unavailable, std::string(camera::kNoWebcam)},
      {"session, on", true, true, true, true, false, ui::FeatureState::ready, std::nullopt},
  };
  for (const auto& c : cases) {
    Machine m(true, c.webcam ? two_webcams() : std::vector<sim::SimWebcam>{});
    m.e().config.camera.enabled = c.enabled;
    m.e().config.camera.mute = c.mute;
    if (c.session) {
      m.connect(c.sink ? std::vector<std::string>{"camera.sink"} : std::vector<std::string>{});
    } else {
      m.feature->refresh_webcams(m.host());
      m.settle();
    }
    auto d = m.dto();
    EXPECT_EQ(d.state, c.state) << c.name;
    EXPECT_EQ(d.detail, c.detail) << c.name;
    EXPECT_EQ(d.enabled, c.enabled) << c.name;
    EXPECT_EQ(d.muted, c.mute) << c.name;
    EXPECT_EQ(d.device_name, c.webcam ? std::optional<std::string>("Erste Webcam") : std::nullopt) << c.name;
    EXPECT_FALSE(d.resolution.has_value()) << c.name;
  }
}

TEST(CameraFeature, LaptopStateLines) {
  Machine m(false);
  m.connect({"camera.source"});
  EXPECT_EQ(m.dto().state, ui::FeatureState::ready);
  m.deliver(route(true, false, ""));
  EXPECT_EQ(m.dto().state, ui::FeatureState::unavailable);
  EXPECT_EQ(m.dto().detail, std::string(camera::kNoPcWebcam));
  m.deliver(route(true, true, "Erste Webcam"));
  EXPECT_EQ(m.dto().device_name, "Erste Webcam");
  pb::Control status;
  status.mutable_camera_status()->set_error("Die Webcam wurde getrennt");
  m.deliver(status);
  EXPECT_EQ(m.dto().detail, std::string(camera::kPcWebcamFailed) + "Die Webcam wurde getrennt");
  EXPECT_EQ(m.dto().state, ui::FeatureState::ready);

  Machine old(false);
  old.vcam->supported = false;
  old.vcam->hint = "Windows 11 nötig";
  old.e().probe.virtual_camera = false;
  EXPECT_EQ(old.dto().state, ui::FeatureState::unavailable);
  EXPECT_EQ(old.dto().detail, "Windows 11 nötig");
}

TEST(CameraFeature, SenderGetsTheAppsSizeWithinTheLimits) {
  struct Case {
    std::uint32_t w, h, fps;
    camera::WebcamWant want;
  } cases[] = {
      {3840, 2160, 30, {1920, 1080, 30}},
      {641, 481, 30, {640, 480, 30}},
      {1, 1, 0, {2, 2, 1}},
      {0, 720, 120, {1280, 720, 30}},
      {4294967295u, 4294967295u, 1000, {1080, 1080, 60}},
  };
  for (const auto& c : cases) {
    Machine m(true);
    m.webcams->set_fault({sim::SimWebcamFault::Kind::NotFound});
    m.connect({"camera.sink"});
    m.deliver(in_use(true, c.w, c.h, c.fps));
    ASSERT_TRUE(m.feature->sender_want().has_value()) << c.w;
    EXPECT_EQ(*m.feature->sender_want(), c.want) << c.w << "x" << c.h;
    ASSERT_TRUE(m.wait_for_end(m.feature->sender_generation()));
  }
}

TEST(CameraFeature, WebcamThatCannotOpenIsReportedAndStaysOff) {
  Machine m(true);
  m.webcams->set_fault({sim::SimWebcamFault::Kind::NotFound});
  m.connect({"camera.sink"});
  m.deliver(in_use(true));
  ASSERT_TRUE(m.wait_for_end(1));
  ASSERT_TRUE(m.feature->webcam_error().has_value());
  EXPECT_TRUE(m.feature->webcam_error()->starts_with("Webcam konnte nicht geöffnet werden: "));
  auto st = m.statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_FALSE(st[0].streaming());
  EXPECT_EQ(st[0].error(), *m.feature->webcam_error());
  EXPECT_EQ(st[0].device(), "Erste Webcam");
  EXPECT_FALSE(m.feature->retry_due().has_value()) << "an error waits for the next decision point";
  EXPECT_EQ(m.dto().detail, m.feature->webcam_error());
  // The laptop's use ending and starting again gives the webcam a new try.
  m.deliver(in_use(false));
  EXPECT_FALSE(m.feature->webcam_error().has_value());
  m.deliver(in_use(true));
  EXPECT_EQ(m.feature->sender_generation(), 2u);
  ASSERT_TRUE(m.wait_for_end(2));
}

TEST(CameraFeature, StreamFailureIsTriedAgainWithGrowingWaits) {
  // The recording session cannot open streams: every run ends on its stream without an error.
  Machine m(true);
  m.connect({"camera.sink"});
  m.deliver(in_use(true));
  const auto waits = {1, 2, 4, 8, 10, 10};
  std::uint64_t gen = 1;
  for (int wait : waits) {
    ASSERT_EQ(m.feature->sender_generation(), gen);
    ASSERT_TRUE(m.wait_for_end(gen));
    EXPECT_FALSE(m.feature->webcam_error().has_value());
    ASSERT_TRUE(m.feature->retry_due().has_value()) << "while still wanted the run is decided again";
    EXPECT_EQ(*m.feature->retry_due() - m.h.clock.now(), std::chrono::seconds(wait));
    m.h.clock.advance(std::chrono::seconds(wait) - std::chrono::milliseconds(1));
    m.feature->tick(m.host(), TickStep::StreamWatchdogs, 0);
    EXPECT_EQ(m.feature->sender_generation(), gen) << "not before the wait is over";
    m.h.clock.advance(std::chrono::milliseconds(1));
    m.feature->tick(m.host(), TickStep::StreamWatchdogs, 0);
    ++gen;
  }
  ASSERT_EQ(m.feature->sender_generation(), gen);
  // No longer wanted: the running attempt stops and nothing is tried again.
  m.deliver(in_use(false));
  EXPECT_FALSE(m.feature->sender_want().has_value());
  ASSERT_TRUE(m.wait_for_end(gen));
  EXPECT_FALSE(m.feature->retry_due().has_value());
}

TEST(CameraFeature, LaptopShowsLiveWhilePicturesArrive) {
  Machine m(false);
  m.connect({"camera.source"});
  auto stats = m.feature->receive_stats();
  ASSERT_TRUE(stats) << "a session with a webcam source gets its receive path";
  stats->pictures = 3;
  stats->size = std::uint64_t{640} << 32 | 360;
  stats->last_picture_ms = camera::camera_clock_ms();
  auto d = m.dto();
  EXPECT_EQ(d.state, ui::FeatureState::live);
  EXPECT_EQ(d.detail, "Corvane Kamera zeigt die Webcam des PCs");
  EXPECT_EQ(d.resolution, "640×360");
  stats->last_picture_ms = camera::camera_clock_ms() - 1000;
  EXPECT_EQ(m.dto().state, ui::FeatureState::ready) << "a second without pictures is no longer live";

  Machine other(false);
  other.connect({});
  EXPECT_FALSE(other.feature->receive_stats()) << "no receive path for a partner without a webcam source";
}

TEST(CameraFeature, ListCamerasAnswersFromThePool) {
  for (bool any : {true, false}) {
    Machine m(true, any ? two_webcams() : std::vector<sim::SimWebcam>{});
    auto reply = m.feature->ui_request(m.host(), ui::req::ListCameras{});
    ASSERT_TRUE(reply && *reply);
    auto want = any ? nlohmann::json::parse(R"({"cameras":[{"id":"usb#first","name":"Erste Webcam"},
                                                {"id":"usb#second","name":"Zweite Webcam"}]})")
                    : nlohmann::json::parse(R"({"cameras":[]})");
    EXPECT_EQ(**reply, want);
  }
  Machine failing(true);
  failing.e().platform.camera_capture.reset();  // no webcam facility at all
  auto reply = failing.feature->ui_request(failing.host(), ui::req::ListCameras{});
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->has_value());
  EXPECT_FALSE(failing.feature->ui_request(failing.host(), ui::req::ListAudioDevices{}).has_value());
}

}  // namespace
}  // namespace cv::engine

namespace cv::engine {
namespace {
using PS = platform::PictureState;

TEST(CameraFeature, LaptopReportsItsCameraUseAtSessionStart) {
  Machine m(false);
  m.vcam->use = {std::string("call.exe"), 640, 360, 30, true};
  m.connect({"camera.source"});
  ASSERT_EQ(m.uses().size(), 1u);
  const auto u = m.uses().front();
  EXPECT_TRUE(u.in_use());
  EXPECT_EQ(u.width(), 640u);
  EXPECT_EQ(u.height(), 360u);
  EXPECT_EQ(u.fps(), 30u);
  EXPECT_EQ(u.process(), "call.exe");
  EXPECT_EQ(m.vcam->states, std::vector<PS>{PS::Waiting}) << "a session without pictures waits";
  EXPECT_EQ(m.dto().app, "call.exe");
  EXPECT_EQ(m.vcam->watchers.size(), 1u);

  // A second session in the same process: no second watch, but a new report and receive path.
  auto first_stats = m.feature->receive_stats();
  m.lose_session();
  EXPECT_EQ(m.vcam->states.back(), PS::Idle) << "the session's end gives the idle placeholder at once";
  m.connect({"camera.source"});
  EXPECT_EQ(m.vcam->watchers.size(), 1u);
  EXPECT_EQ(m.uses().size(), 1u);
  EXPECT_NE(m.feature->receive_stats(), first_stats);
}

TEST(CameraFeature, UseChangesReachThePcThroughTheEngine) {
  Machine m(false);
  m.connect({"camera.source"});
  ASSERT_EQ(m.vcam->watchers.size(), 1u);
  auto& report = m.vcam->watchers.front();
  const platform::CameraUse used{std::string("call.exe"), 1280, 720, 30, true};
  // The identical use twice: the PC is told both times.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(report(used));
    m.settle();
    m.h.handle_queued();
  }
  EXPECT_TRUE(report(platform::CameraUse{}));
  m.settle();
  m.h.handle_queued();
  const auto u = m.uses();
  ASSERT_EQ(u.size(), 4u) << "the start's report, two for the app, one for its end";
  EXPECT_TRUE(u[1].in_use() && u[2].in_use());
  EXPECT_EQ(u[2].width(), 1280u);
  EXPECT_FALSE(u[3].in_use());
  EXPECT_EQ(m.feature->local_camera_use(), platform::CameraUse{});

  // Without a session the use is kept but not sent.
  m.lose_session();
  const auto sent = m.session->sent.size();
  EXPECT_TRUE(report(used));
  m.settle();
  m.h.handle_queued();
  EXPECT_EQ(m.session->sent.size(), sent);
  EXPECT_EQ(m.feature->local_camera_use(), used);
}

TEST(CameraFeature, PictureStateFollowsPicturesRouteAndStatus) {
  Machine m(false);
  m.connect({"camera.source"});
  auto stats = m.feature->receive_stats();
  m.deliver(route(true, true, "Erste Webcam"));
  // Pictures flowing: recorded as streaming, never handed on.
  stats->pictures = 10;
  stats->last_picture_ms = camera::camera_clock_ms();
  m.tick_for(std::chrono::milliseconds(500));
  EXPECT_EQ(m.vcam->states, std::vector<PS>{PS::Waiting});
  // They stop: after a second the waiting placeholder again.
  stats->last_picture_ms = camera::camera_clock_ms() - 1000;
  m.tick_for(std::chrono::milliseconds(250));
  EXPECT_EQ(m.vcam->states, (std::vector<PS>{PS::Waiting, PS::Waiting}));
  pb::Control st;
  st.mutable_camera_status()->set_streaming(true);
  m.deliver(st);
  EXPECT_EQ(m.vcam->states.size(), 2u) << "a streaming PC without pictures still waits";
  st.mutable_camera_status()->set_streaming(false);
  st.mutable_camera_status()->set_error("Die Webcam wurde getrennt");
  m.deliver(st);
  EXPECT_EQ(m.vcam->states.back(), PS::Unavailable);
  m.deliver(route(false, true, "Erste Webcam"));  // paused on the PC
  EXPECT_EQ(m.vcam->states.back(), PS::Unavailable);
  EXPECT_EQ(m.vcam->states.size(), 3u) << "the same state is not handed on twice";
}

TEST(CameraFeature, VirtualCameraSwitchesOnAtOnceAndOffAfterThirtySeconds) {
  Machine m(false);
  m.connect({"camera.source"});
  m.deliver(route(true, true, "Erste Webcam"));
  EXPECT_EQ(m.vcam->switches, std::vector<bool>{true});
  // Unusable for 20 s and usable again: no switch.
  m.deliver(route(true, false, ""));
  m.tick_for(std::chrono::seconds(20));
  m.deliver(route(true, true, "Erste Webcam"));
  m.tick_for(std::chrono::seconds(40));
  EXPECT_EQ(m.vcam->switches, std::vector<bool>{true});
  // The session ends: idle at once, off 30 s later.
  m.lose_session();
  EXPECT_EQ(m.vcam->states.back(), PS::Idle);
  // The first tick after the loss starts the 30 s.
  m.tick_for(std::chrono::milliseconds(30000));
  EXPECT_EQ(m.vcam->switches, std::vector<bool>{true});
  m.tick_for(std::chrono::milliseconds(250));
  EXPECT_EQ(m.vcam->switches, (std::vector<bool>{true, false}));
  m.tick_for(std::chrono::seconds(60));
  EXPECT_EQ(m.vcam->switches.size(), 2u);
  EXPECT_EQ(m.feature->vcam_switch(), camera::VirtualCameraSwitch::Value::Off);
}

TEST(CameraFeature, VirtualCameraSwitchOffWithoutEverASession) {
  Machine m(false);
  m.tick_for(std::chrono::seconds(29));
  EXPECT_TRUE(m.vcam->switches.empty());
  EXPECT_EQ(m.vcam->states, std::vector<PS>{PS::Idle});
  m.tick_for(std::chrono::seconds(2));
  EXPECT_EQ(m.vcam->switches, std::vector<bool>{false}) << "off although this process never switched it on";
}

TEST(CameraFeature, FailedSwitchIsNotRetried) {
  Machine m(false);
  m.vcam->switch_fails = true;
  m.connect({"camera.source"});
  m.deliver(route(true, true, "Erste Webcam"));
  m.tick_for(std::chrono::seconds(5));
  m.deliver(route(true, true, "Erste Webcam"));
  EXPECT_EQ(m.vcam->switches, std::vector<bool>{true});
  EXPECT_EQ(m.feature->vcam_switch(), camera::VirtualCameraSwitch::Value::On);

  // A PC and a laptop without a usable virtual camera never touch it.
  for (bool pc : {true, false}) {
    Machine other(pc);
    other.vcam->supported = false;
    other.e().probe.virtual_camera = false;
    other.connect({"camera.source", "camera.sink"});
    other.deliver(route(true, true, "Erste Webcam"));
    other.tick_for(std::chrono::seconds(40));
    EXPECT_TRUE(other.vcam->switches.empty());
    EXPECT_TRUE(other.vcam->states.empty());
  }
}

}  // namespace
}  // namespace cv::engine
