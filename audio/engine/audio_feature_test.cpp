#include "audio/engine/audio_feature.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "audio/engine/records.hpp"
#include "base/atomic_file.hpp"
#include "base/channel.hpp"
#include "base/temp_dir_for_test.hpp"
#include "config/paths.hpp"
#include "engine/loop.hpp"
#include "engine/ops.hpp"
#include "engine/session_services.hpp"
#include "engine/test_support.hpp"
#include "engine/ui_requests.hpp"
#include "platform-sim/sim_audio.hpp"

namespace cv::engine {
namespace {
namespace pb = corvane::v1;
namespace sim = platform::sim;
using audio::AudioFeature;
using test::Harness;
using test::RecordingSession;

constexpr const char* kSpeakers = "{0.0.0.00000000}.{speakers}";
constexpr const char* kHeadset = "{0.0.0.00000000}.{headset}";
constexpr const char* kMic = "{0.0.1.00000000}.{headset-mic}";

struct Machine {
  cv::test::TempDir dir;
  Harness h;
  std::shared_ptr<sim::SimSoundSystem> sound;
  std::shared_ptr<AudioFeature> feature = std::make_shared<AudioFeature>();
  std::shared_ptr<RecordingSession> session;

  explicit Machine(bool pc, bool cable = false) {
    Engine& en = e();
    en.paths = config::paths_from_root(dir.path());
    std::filesystem::create_directories(en.paths.data_dir);
    sound = sim::SimSoundSystem::create(en.paths.data_dir);
    sound->add_endpoint({kSpeakers, "Lautsprecher", platform::DeviceKind::Render, false, 0.7f, false});
    sound->add_endpoint({kHeadset, "Kopfhörer", platform::DeviceKind::Render, false, 0.4f, true});
    sound->add_endpoint({kMic, "Mikrofon", platform::DeviceKind::Capture});
    if (cable) sound->add_cable();
    sound->install(en.platform);
    en.probe.virtual_cable = cable;
    en.config.device.headset_sink = pc;
    en.config.device.input_source = pc;
    en.config.device.stream_source = !pc;
    install_ui_requests(en.hooks);
    h.install(feature);
  }
  ~Machine() {
    feature->session_ended(*e().host, "test end");
    h.run();
  }
  Engine& e() { return h.e(); }
  FeatureHost& host() { return *e().host; }
  std::filesystem::path data(std::string_view name) { return e().paths.data_dir / name; }

  // As the engine starts a feature: the repair before the port is bound, then the start.
  void start() {
    feature->recover_at_start(e().platform, e().config, e().paths.data_dir);
    feature->start(host());
  }
  void connect(std::vector<std::string> partner_caps) {
    session = std::make_shared<RecordingSession>(7);
    h.attach_session(session);
    for (auto& c : partner_caps) e().session->hello.add_caps()->set_name(c);
    feature->session_started(host());
    h.run();
  }
  void route(pb::AudioStream s, bool enabled, bool manage = false) {
    pb::Control m;
    m.mutable_audio_route()->set_stream(s);
    m.mutable_audio_route()->set_enabled(enabled);
    m.mutable_audio_route()->set_manage_device(manage);
    feature->control(host(), m);
  }
  std::vector<std::tuple<int, bool, bool>> routes_sent() {
    std::vector<std::tuple<int, bool, bool>> out;
    for (const auto& m : session->sent)
      if (m.has_audio_route()) out.emplace_back(m.audio_route().stream(), m.audio_route().enabled(), m.audio_route().manage_device());
    return out;
  }
  UiReply ask(ui::UiRequest r) {
    auto [tx, rx] = OneShot<UiReply>::create();
    handle_engine_event(e(), ev::Ui{std::move(r), std::move(tx)});
    h.run_pool();
    auto got = rx.try_recv();
    if (!got) return std::unexpected(std::string("no reply"));
    return std::move(*got);
  }
};

std::string read(const std::filesystem::path& p) { return read_file(p).value_or("<missing>"); }

TEST(AudioRecords, SpeakerRecordHasItsKeysInOrderAndReadsBack) {
  const std::vector<platform::EndpointLevel> levels{{"a", 0.5f, false}, {"b", std::nullopt, true}};
  const auto text = audio::speaker_record_json(levels);
  EXPECT_EQ(text, R"({"devices":[{"id":"a","prev":false,"volume":0.5},{"id":"b","prev":true,"volume":null}]})");
  EXPECT_EQ(audio::parse_speaker_record(text), levels);
  struct Case {
    const char* text;
    std::size_t entries;
    bool ok;
  };
  for (auto c : {Case{R"({"id":"hp","prev":false})", 1, true}, Case{R"({"devices":[{"id":"x"},{"prev":true},{"id":"y","prev":true,"volume":"7"}]})", 1, true},
                 Case{"{not json", 0, false}, Case{"[1,2]", 0, false}}) {
    auto r = audio::parse_speaker_record(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->size(), c.entries) << c.text;
    }
  }
  EXPECT_FALSE(audio::parse_speaker_record(std::string(R"({"id":"hp","prev":false})") + '\0' + "[]"));
  EXPECT_FALSE(audio::parse_mic_record(std::string(R"({"console":"c"})") + '\0' + "x"));
  EXPECT_EQ(audio::mic_record_json({"{0.0.1.00000000}.{a}", std::nullopt}), R"({"communications":null,"console":"{0.0.1.00000000}.{a}"})");
  EXPECT_EQ(audio::parse_mic_record(R"({"console":"c","communications":7})"), (platform::MicDefaults{"c", std::nullopt}));
}

// An id that no endpoint can have is read as none, and the entries stay few: nothing past the
// bounds is restored or written back.
TEST(AudioRecords, IdsAndEntriesPastTheirBoundsAreNotTaken) {
  const std::string long_id(audio::kMaxRecordIdBytes + 1, 'x');
  const std::string ok_id(audio::kMaxRecordIdBytes, 'y');
  EXPECT_EQ(audio::parse_mic_record(R"({"console":")" + long_id + R"(","communications":")" + ok_id + "\"}"),
            (platform::MicDefaults{std::nullopt, ok_id}));
  EXPECT_EQ(audio::parse_mic_record(R"({"console":"a\u0000b"})"), (platform::MicDefaults{std::nullopt, std::nullopt}));
  std::vector<platform::EndpointLevel> many;
  for (int i = 0; i < 100; ++i) many.push_back({"e" + std::to_string(i), 0.5f, false});
  many[3].id = long_id;
  auto read_back = audio::parse_speaker_record(audio::speaker_record_json(many));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->size(), audio::kMaxSpeakerEntries);
  EXPECT_EQ(read_back->at(3).id, "e4");
}

TEST(AudioFeature, SpeakersAreRecordedBeforeTheyAreSilencedAndGivenBackAtTheEnd) {
  Machine m(false);
  m.start();
  m.connect({"audio.headset"});
  m.route(pb::AUDIO_STREAM_LAPTOP_TO_PC, true);
  EXPECT_TRUE(m.feature->laptop_capture_running());
  EXPECT_EQ(m.sound->level(kSpeakers), (platform::EndpointLevel{kSpeakers, 0.0f, false}));
  EXPECT_EQ(m.sound->level(kHeadset), (platform::EndpointLevel{kHeadset, 0.0f, false}));
  EXPECT_EQ(read(m.data("speaker-mute.json")),
            R"({"devices":[{"id":"{0.0.0.00000000}.{speakers}","prev":false,"volume":0.699999988079071},)"
            R"({"id":"{0.0.0.00000000}.{headset}","prev":true,"volume":0.4000000059604645}]})");
  // A second silencing changes nothing: the levels saved are those from before the first.
  m.feature->silence_local_speakers(m.host());
  m.route(pb::AUDIO_STREAM_LAPTOP_TO_PC, false);
  EXPECT_FALSE(m.feature->laptop_capture_running());
  EXPECT_EQ(m.sound->level(kSpeakers), (platform::EndpointLevel{kSpeakers, 0.7f, false}));
  EXPECT_EQ(m.sound->level(kHeadset), (platform::EndpointLevel{kHeadset, 0.4f, true}));
  EXPECT_FALSE(std::filesystem::exists(m.data("speaker-mute.json")));
}

TEST(AudioFeature, NoRecordNoSilencing) {
  Machine m(false);
  m.connect({"audio.headset"});
  // The record cannot be written: its temporary sibling's place is taken by a folder.
  std::filesystem::create_directories(atomic_temp_path(m.data("speaker-mute.json")) / "x");
  m.route(pb::AUDIO_STREAM_LAPTOP_TO_PC, true);
  EXPECT_TRUE(m.feature->laptop_capture_running());
  EXPECT_FALSE(m.feature->speakers_saved());
  EXPECT_EQ(m.sound->level(kSpeakers)->volume, 0.7f);
  EXPECT_FALSE(std::filesystem::exists(m.data("speaker-mute.json")));
}

TEST(AudioFeature, ASilencingThatFailsHalfWayKeepsTheLevelsItRead) {
  Machine m(false);
  m.connect({"audio.headset"});
  // The mute step fails after the volume went to 0: the level read is still given back.
  m.sound->fail_level_step(kHeadset, "mute");
  m.route(pb::AUDIO_STREAM_LAPTOP_TO_PC, true);
  EXPECT_EQ(m.sound->level(kHeadset)->volume, 0.0f);
  EXPECT_TRUE(m.feature->speakers_saved());
  m.sound->fail_level_step(kHeadset, "");
  m.route(pb::AUDIO_STREAM_LAPTOP_TO_PC, false);
  EXPECT_EQ(m.sound->level(kHeadset), (platform::EndpointLevel{kHeadset, 0.4f, true}));
  EXPECT_EQ(m.sound->level(kSpeakers), (platform::EndpointLevel{kSpeakers, 0.7f, false}));
}

TEST(AudioFeature, AFailedRestoreKeepsItsEntryUntilTheEndpointIsBack) {
  Machine m(false);
  m.start();
  m.connect({"audio.headset"});
  m.route(pb::AUDIO_STREAM_LAPTOP_TO_PC, true);
  m.sound->fail_level_step(kHeadset, "restore");
  m.route(pb::AUDIO_STREAM_LAPTOP_TO_PC, false);
  // The speakers are back; the headset is not, and its entry stays in memory and in the file.
  EXPECT_EQ(m.sound->level(kSpeakers)->volume, 0.7f);
  EXPECT_EQ(m.sound->level(kHeadset)->volume, 0.0f);
  ASSERT_EQ(m.feature->pending_speaker_restores().size(), 1u);
  auto on_file = audio::parse_speaker_record(read(m.data("speaker-mute.json")));
  ASSERT_TRUE(on_file.has_value());
  EXPECT_EQ(*on_file, (std::vector<platform::EndpointLevel>{{kHeadset, 0.4f, true}}));
  // The endpoint comes back: its level is given back and the record goes.
  m.sound->fail_level_step(kHeadset, "");
  m.sound->plug(kHeadset, false);
  m.sound->plug(kHeadset, true);
  m.h.handle_queued();
  EXPECT_EQ(m.sound->level(kHeadset), (platform::EndpointLevel{kHeadset, 0.4f, true}));
  EXPECT_TRUE(m.feature->pending_speaker_restores().empty());
  EXPECT_FALSE(std::filesystem::exists(m.data("speaker-mute.json")));
}

TEST(AudioFeature, StartGivesBackALeftoverRecordAndKeepsWhatFails) {
  Machine m(false);
  write_file_atomic(m.data("speaker-mute.json"),
                    audio::speaker_record_json({{kSpeakers, 0.25f, true}, {kHeadset, 0.5f, false}}));
  m.sound->fail_level_step(kHeadset, "restore");
  m.start();
  EXPECT_EQ(m.sound->level(kSpeakers), (platform::EndpointLevel{kSpeakers, 0.25f, true}));
  EXPECT_EQ(*audio::parse_speaker_record(read(m.data("speaker-mute.json"))),
            (std::vector<platform::EndpointLevel>{{kHeadset, 0.5f, false}}));
  // A corrupt record is kept aside, not deleted.
  Machine n(false);
  std::ofstream(n.data("speaker-mute.json")) << "{not json";
  std::ofstream(n.data("mic-default.json")) << "[";
  n.start();
  EXPECT_FALSE(std::filesystem::exists(n.data("speaker-mute.json")));
  EXPECT_EQ(read(n.data("speaker-mute.json.bad")), "{not json");
  EXPECT_EQ(read(n.data("mic-default.json.bad")), "[");
  // So is one larger than any the agent writes, unread; the user is told of each.
  Machine big(false);
  const std::string huge = audio::speaker_record_json({{std::string(audio::kMaxSpeakerRecordBytes, 'x'), 0.5f, true}});
  std::ofstream(big.data("speaker-mute.json")) << huge;
  big.start();
  EXPECT_FALSE(std::filesystem::exists(big.data("speaker-mute.json")));
  EXPECT_EQ(read(big.data("speaker-mute.json.bad")), huge);
  const auto& warnings = big.e().warnings.entries();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].code, "speaker_record_aside");
  EXPECT_NE(warnings[0].message.find("speaker-mute.json.bad"), std::string::npos) << warnings[0].message;
}

TEST(AudioFeature, VirtualMicrophoneDefaultIsRecordedFirstAndPutBackAtSessionEnd) {
  Machine m(false, /*cable=*/true);
  m.connect({"audio.headset"});
  ASSERT_TRUE(m.feature->mic_receiver());
  m.route(pb::AUDIO_STREAM_MIC_TO_LAPTOP, true, true);
  EXPECT_EQ(read(m.data("mic-default.json")), R"({"communications":"{0.0.1.00000000}.{headset-mic}","console":"{0.0.1.00000000}.{headset-mic}"})");
  EXPECT_EQ(m.sound->default_id(platform::DeviceKind::Capture), "{0.0.1.00000000}.{cable-out}");
  EXPECT_TRUE(m.sound->mic_visible());
  m.feature->session_ended(m.host(), "bye");
  EXPECT_EQ(m.sound->default_id(platform::DeviceKind::Capture), kMic);
  EXPECT_FALSE(std::filesystem::exists(m.data("mic-default.json")));
  EXPECT_FALSE(m.sound->mic_visible());  // managed: hidden while not wanted
}

TEST(AudioFeature, UnmanagedVirtualMicrophoneStaysVisibleAndDefaultsAlone) {
  Machine m(false, true);
  m.connect({"audio.headset"});
  m.route(pb::AUDIO_STREAM_MIC_TO_LAPTOP, true, false);
  EXPECT_FALSE(std::filesystem::exists(m.data("mic-default.json")));
  EXPECT_EQ(m.sound->default_id(platform::DeviceKind::Capture), kMic);
  EXPECT_TRUE(m.sound->mic_visible());
}

// The PC forgets at a session's end who records from the laptop's microphone: each session
// start tells it again, also when nothing changed since the last one.
TEST(AudioFeature, EverySessionStartTellsThePcWhoUsesTheMicrophone) {
  Machine m(false, true);
  auto mic_uses = [&] {
    std::vector<std::pair<bool, std::string>> out;
    for (const auto& c : m.session->sent)
      if (c.has_mic_in_use()) out.emplace_back(c.mic_in_use().in_use(), c.mic_in_use().process());
    return out;
  };
  m.connect({"audio.headset"});
  EXPECT_EQ(mic_uses(), (std::vector<std::pair<bool, std::string>>{{false, ""}}));
  m.sound->call_start("Teams.exe");
  m.h.run();
  m.h.handle_queued();
  EXPECT_EQ(mic_uses().back(), (std::pair<bool, std::string>{true, "Teams.exe"}));
  // The call goes on across a drop: the next session starts with it.
  m.feature->session_ended(m.host(), "heartbeat timeout");
  m.connect({"audio.headset"});
  EXPECT_EQ(mic_uses(), (std::vector<std::pair<bool, std::string>>{{true, "Teams.exe"}}));
  // A partner without a headset gets no microphone, and no word about it.
  m.feature->session_ended(m.host(), "heartbeat timeout");
  m.connect({});
  EXPECT_TRUE(mic_uses().empty());
}

TEST(AudioFeature, HeadsetRouteAnnouncedAndMicrophoneOnlyWhileUsed) {
  Machine m(true);
  m.e().config.audio.mic_to_laptop.only_when_used = true;
  m.connect({"audio.mic-sink", "audio.speaker-source"});
  EXPECT_TRUE(m.feature->headset_open());
  EXPECT_FALSE(m.feature->mic_capture_running());
  EXPECT_EQ(m.routes_sent(), (std::vector<std::tuple<int, bool, bool>>{{1, true, false}, {2, true, true}}));
  pb::Control use;
  use.mutable_mic_in_use()->set_in_use(true);
  use.mutable_mic_in_use()->set_process("Teams.exe");
  m.feature->control(m.host(), use);
  EXPECT_TRUE(m.feature->mic_capture_running());
  ui::AppState s;
  m.feature->snapshot(m.host(), s);
  EXPECT_EQ(s.features.mic.detail, "Laptop nutzt dein Mikro (Teams.exe)");
  use.mutable_mic_in_use()->set_in_use(false);
  m.feature->control(m.host(), use);
  EXPECT_FALSE(m.feature->mic_capture_running());
  // The same announcement is not sent twice.
  EXPECT_EQ(m.routes_sent().size(), 2u);
  // Muting stops the capture and keeps the route announced.
  m.e().config.audio.mic_to_laptop.only_when_used = false;
  m.e().config.audio.mic_to_laptop.mute = true;
  m.feature->start_mic_capture(m.host());
  EXPECT_FALSE(m.feature->mic_capture_running());
  EXPECT_EQ(m.routes_sent().size(), 2u);
}

TEST(AudioFeature, MicrophoneTextRoundsTheLaptopBufferToEvenAndAddsItsDropouts) {
  struct Case {
    std::optional<std::string> process;
    std::optional<float> fill;
    std::uint64_t underruns, overruns;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {"Teams.exe", 12.6f, 2, 1, "Laptop nutzt dein Mikro (Teams.exe) · Laptop-Puffer 13 ms, 3 Aussetzer"},
           {std::nullopt, 12.5f, 0, 0, "Laptop nutzt dein Mikro · Laptop-Puffer 12 ms, 0 Aussetzer"},
           {"", 13.5f, 0, 4, "Laptop nutzt dein Mikro · Laptop-Puffer 14 ms, 4 Aussetzer"},
           {"zoom.exe", 0.2f, 0, 0, "Laptop nutzt dein Mikro (zoom.exe) · Laptop-Puffer 0 ms, 0 Aussetzer"},
           {"zoom.exe", std::nullopt, 0, 0, "Laptop nutzt dein Mikro (zoom.exe)"},
       }) {
    std::optional<pb::MicStats> st;
    if (c.fill) {
      st.emplace();
      st->set_fill_ms(*c.fill);
      st->set_underruns(c.underruns);
      st->set_overruns(c.overruns);
      st->set_plc(7);  // concealment is not a dropout the user hears as one
    }
    EXPECT_EQ(audio::mic_use_text(c.process, st), c.text);
  }
}

TEST(AudioFeature, LevelMeterGivesThePeakOnceButNotSilenceToAReadRightAfterAnother) {
  audio::RouteCells cells;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  cells.level = 0.5f;
  EXPECT_EQ(cells.take_level(t0), 0.5f);
  // The next connection's own request, a moment after its first state push.
  EXPECT_EQ(cells.take_level(t0 + std::chrono::milliseconds(1)), 0.5f);
  // Later with nothing captured since: silence.
  EXPECT_EQ(cells.take_level(t0 + std::chrono::milliseconds(30)), 0.0f);
  EXPECT_EQ(cells.take_level(t0 + std::chrono::milliseconds(31)), 0.0f);
  // New sound always wins, however soon.
  cells.level = 0.25f;
  EXPECT_EQ(cells.take_level(t0 + std::chrono::milliseconds(32)), 0.25f);
}

TEST(AudioFeature, UnpluggedHeadsetPausesTheRouteAndComesBack) {
  Machine m(true);
  m.e().config.audio.laptop_to_pc.output_device = kHeadset;
  m.start();
  m.connect({"audio.speaker-source"});
  ASSERT_TRUE(m.feature->headset_open());
  m.sound->plug(kHeadset, false);
  m.h.handle_queued();
  EXPECT_FALSE(m.feature->headset_open());
  // Muted too: the missing headset is what the user reads.
  m.e().config.audio.laptop_to_pc.mute = true;
  ui::AppState s;
  m.feature->snapshot(m.host(), s);
  EXPECT_EQ(s.features.laptop_audio.state, ui::FeatureState::ready);
  EXPECT_TRUE(s.features.laptop_audio.device_missing);
  EXPECT_EQ(s.features.laptop_audio.detail, audio::kHeadsetMissing);
  EXPECT_EQ(s.features.laptop_audio.codec, "");  // nothing came yet
  m.e().config.audio.laptop_to_pc.mute = false;
  m.sound->plug(kHeadset, true);
  m.h.handle_queued();
  EXPECT_TRUE(m.feature->headset_open());
  EXPECT_EQ(m.routes_sent(), (std::vector<std::tuple<int, bool, bool>>{{1, true, false}, {2, false, true}, {1, false, false}, {1, true, false}}));
}

TEST(AudioFeature, DatagramsReachOnlyTheirRoutesReceiver) {
  audio::RouteTable t;
  auto rx = *audio::AudioReceiver::create({5, 60, 2, true});
  t.laptop_to_pc = rx;
  std::vector<std::uint8_t> pcm(12 + 960, 0);
  pcm[0] = 1;
  audio::route_datagram(t, pcm);
  pcm[0] = 2;  // the other stream: no receiver here
  audio::route_datagram(t, pcm);
  audio::route_datagram(t, std::span(pcm).first(11));
  pcm[0] = 1;
  pcm[1] = 1;  // Opus marks the incoming codec
  pcm.resize(12);
  audio::route_datagram(t, pcm);
  EXPECT_EQ(rx->stats().received, 2u);
  EXPECT_TRUE(t.incoming_opus.load());
}

TEST(AudioFeature, TestToneAndDeviceListThroughTheUi) {
  Machine m(true);
  auto sub = m.e().ui_push.subscribe();
  auto ok = m.ask(ui::req::ListAudioDevices{});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (nlohmann::json{{"ok", true}}));
  bool seen = false;
  while (auto item = sub.try_recv()) {
    const auto* msg = std::get_if<UiPushMessage>(&*item);
    const auto* ev = msg ? std::get_if<UiEventPtr>(msg) : nullptr;
    if (!ev) continue;
    if (const auto* d = std::get_if<ui::ev::AudioDevices>(ev->get())) {
      seen = true;
      EXPECT_EQ(d->render.size(), 2u);
      ASSERT_EQ(d->capture.size(), 1u);
      EXPECT_EQ(d->capture[0].id, kMic);
      EXPECT_TRUE(d->render[0].is_default);
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(m.ask(ui::req::PlayTestTone{}).has_value());
  EXPECT_TRUE(m.feature->test_tone_playing());
  EXPECT_EQ(m.sound->streams_on(kSpeakers), 1u);
  m.e().config.audio.laptop_to_pc.output_device = "{0.0.0.00000000}.{gone}";
  auto bad = m.ask(ui::req::PlayTestTone{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Testton konnte nicht abgespielt werden: device not found: {0.0.0.00000000}.{gone}");
}

TEST(AudioFeature, MicrophoneNeedsTheLaptopsVirtualMicrophone) {
  Machine pc(true);
  pc.e().config.audio.mic_to_laptop.enabled = true;
  pc.connect({});
  ui::AppState s;
  pc.feature->snapshot(pc.host(), s);
  EXPECT_EQ(s.features.mic.state, ui::FeatureState::unavailable);
  EXPECT_EQ(s.features.mic.detail, "Virtueller Mikrofon-Treiber nicht verfügbar");
  pc.e().session->hello.add_caps()->set_name("audio.mic-sink");
  ui::AppState s2;
  pc.feature->snapshot(pc.host(), s2);
  EXPECT_NE(s2.features.mic.state, ui::FeatureState::unavailable);
}

}  // namespace
}  // namespace cv::engine
