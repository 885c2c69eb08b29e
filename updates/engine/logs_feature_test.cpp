// The partner log exchange and the diagnostics bundle inside a real engine record: the request
// and its id, answers that count and those that do not, the time-out, saving, reading one file,
// answering the partner, the system information text and the bundle through a UI request.
#include "updates/engine/logs_feature.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/atomic_file.hpp"
#include "base/temp_dir_for_test.hpp"
#include "config/paths.hpp"
#include "engine/loop.hpp"
#include "engine/test_support.hpp"

namespace cv::updates {
namespace {
namespace fs = std::filesystem;
namespace pb = corvane::v1;
using namespace std::chrono_literals;

std::string content_of(const fs::path& p) { return cv::read_file(p).value_or(""); }

struct LogsFixture : ::testing::Test {
  engine::test::Harness h;
  test::TempDir tmp;
  std::shared_ptr<LogsFeature> feature;
  std::shared_ptr<engine::test::RecordingSession> session;
  engine::UiPushSubscriber ui;

  void SetUp() override {
    auto& e = h.e();
    e.paths = config::AgentPaths{tmp.path() / "config", tmp.path() / "data"};
    fs::create_directories(e.paths.data_dir / "logs");
    fs::create_directories(e.paths.config_dir);
    e.config.device.name = "PC";
    e.config.device.input_source = true;
    e.config.device.headset_sink = false;
    e.config.device.stream_source = false;
    h.clock.set_wall(std::chrono::system_clock::time_point(1'700'000'000s));
    feature = h.install(std::make_shared<LogsFeature>(LogsFeature::Options{"1.4.0-aaaaaaa", 0x10000, std::nullopt}));
    ui = e.ui_push.subscribe();
  }
  void connect(bool logs = true) {
    session = std::make_shared<engine::test::RecordingSession>(7, h.log);
    h.attach_session(session);
    auto& hello = h.e().session->hello;
    hello.set_name("Laptop");
    hello.set_device_id("99999999-8888-7777-6666-555555555555");
    hello.set_app_version("1.4.0-bbbbbbb");
    if (logs) hello.add_caps()->set_name("logs");
    hello.add_caps()->set_name("update");
  }
  // The session ends and, `after` that, a new one starts (to a partner that sends logs or not).
  void reconnect(Clock::steady::duration after, bool logs = true) {
    h.e().session.reset();
    h.clock.advance(after);
    connect(logs);
    feature->session_started(*h.e().host);
  }
  void settle() {
    for (int i = 0; i < 3; ++i) {
      h.run_pool();
      h.handle_queued();
    }
  }
  std::vector<ui::UiEvent> events() {
    std::vector<ui::UiEvent> out;
    while (auto item = ui.try_recv()) {
      const auto* msg = std::get_if<engine::UiPushMessage>(&*item);
      if (!msg) continue;
      if (const auto* ev = std::get_if<engine::UiEventPtr>(msg)) out.push_back(**ev);
    }
    return out;
  }
  engine::UiReply ask(ui::UiRequest r) { return *feature->ui_request(*h.e().host, r); }
  // Through the engine's own handling of a UI request, reply deferred to the pool included.
  engine::UiReply ask_engine(ui::UiRequest r) {
    auto [tx, rx] = OneShot<engine::UiReply>::create();
    engine::handle_engine_event(h.e(), engine::EngineEvent(engine::ev::Ui{std::move(r), std::move(tx)}));
    settle();
    auto got = rx.try_recv();
    if (!got) return std::unexpected(std::string("no reply"));
    return std::move(*got);
  }
  std::uint32_t last_request_id() {
    for (auto it = session->sent.rbegin(); it != session->sent.rend(); ++it)
      if (it->has_logs_request()) return it->logs_request().request_id();
    ADD_FAILURE() << "no LogsRequest sent";
    return 0;
  }
  void answer(std::uint32_t id, std::vector<LogFile> files, std::string error = "") {
    pb::Control c;
    *c.mutable_logs_response() = logs_response(id, files);
    c.mutable_logs_response()->set_error(std::move(error));
    EXPECT_TRUE(feature->control(*h.e().host, c));
    settle();
  }
};

TEST_F(LogsFixture, FetchNeedsASessionAndAPartnerThatSendsLogs) {
  std::vector<std::string> caps;
  h.e().logon_mode = true;  // the logon-screen agent answers the partner too
  feature->capabilities(*h.e().host, caps);
  EXPECT_EQ(caps, std::vector<std::string>{"logs"});
  EXPECT_EQ(ask(ui::req::FetchPeerLogs{}), engine::UiReply(std::unexpected("Kein Gerät verbunden")));
  connect(false);
  EXPECT_EQ(ask(ui::req::FetchPeerLogs{}),
            engine::UiReply(std::unexpected(
                "Das andere Gerät kann noch keine Logs senden (bitte dort auf die gleiche Version aktualisieren).")));
  EXPECT_TRUE(session->sent.empty());
  EXPECT_EQ(ask(ui::req::GetPeerLog{"agent.log"}), engine::UiReply(std::unexpected("Noch keine Logs abgerufen")));
}

TEST_F(LogsFixture, OnlyTheAnswerToTheOpenRequestIsSavedAndRead) {
  connect();
  EXPECT_EQ(ask(ui::req::FetchPeerLogs{}), engine::UiReply(nlohmann::json{{"started", true}}));
  const auto first = last_request_id();
  EXPECT_EQ(first, 1u);
  ASSERT_TRUE(ask(ui::req::FetchPeerLogs{}));
  const auto second = last_request_id();
  EXPECT_EQ(second, 2u);
  const std::vector<LogFile> files{{"system-info.txt", "Corvane 1.4.0\n", 14, false},
                                   {"agent.log", "line\n", 90000, true},
                                   {"service/../../x.log", "S", 1, false}};
  answer(first, files);  // replaced by the second request
  answer(77, files);     // never asked
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(tmp / "data" / "peer-logs"));

  answer(second, files);
  const fs::path folder = tmp / "data" / "peer-logs" / "Laptop-1700000000";
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<ui::ev::PeerLogs>(evs[0]),
            (ui::ev::PeerLogs{"Laptop", folder.string(),
                              {{"system-info.txt", 14, false}, {"agent.log", 90000, true}, {"service/../../x.log", 1, false}},
                              std::nullopt}));
  EXPECT_EQ(content_of(folder / "system-info.txt"), "Corvane 1.4.0\n");
  EXPECT_EQ(content_of(folder / "agent.log"), "line\n");
  EXPECT_EQ(content_of(folder / "service" / "_" / "_" / "x.log"), "S");
  EXPECT_FALSE(fs::exists(tmp / "data" / "x.log"));

  EXPECT_EQ(ask(ui::req::GetPeerLog{"agent.log"}),
            engine::UiReply(nlohmann::json{{"name", "agent.log"}, {"content", "line\n"}, {"truncated", true}, {"size", 90000}}));
  EXPECT_EQ(ask(ui::req::GetPeerLog{"Agent.log"}), engine::UiReply(std::unexpected("Log „Agent.log“ nicht gefunden")));
  // The same answer again is no longer asked for.
  answer(second, {});
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(feature->received()->files.size(), 3u);
}

TEST_F(LogsFixture, NoAnswerAfterStrictlyThirtySeconds) {
  connect();
  ASSERT_TRUE(ask(ui::req::FetchPeerLogs{}));
  const auto id = last_request_id();
  h.clock.advance(30s);
  feature->tick(*h.e().host, engine::TickStep::RequestTimeouts, 1);
  EXPECT_TRUE(events().empty());
  h.clock.advance(1ms);
  feature->tick(*h.e().host, engine::TickStep::RequestTimeouts, 2);
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<ui::ev::PeerLogs>(evs[0]), ui::peer_logs_no_answer());
  answer(id, {{"system-info.txt", "", 0, false}});
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(feature->received());
}

TEST_F(LogsFixture, ARequestCutOffWithItsSessionIsAskedAgainOnTheNextWithinItsTime) {
  connect();
  ASSERT_TRUE(ask(ui::req::FetchPeerLogs{}));
  const auto id = last_request_id();
  // The session ends before the answer; the next one carries the same request.
  reconnect(20s);
  EXPECT_EQ(last_request_id(), id);
  answer(id, {{"system-info.txt", "Corvane 1.4.0\n", 14, false}});
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<ui::ev::PeerLogs>(evs[0]).error, std::nullopt);

  // The 30 s count from the user's request, not from the new session.
  ASSERT_TRUE(ask(ui::req::FetchPeerLogs{}));
  const auto again = last_request_id();
  reconnect(20s);
  EXPECT_EQ(last_request_id(), again);
  h.clock.advance(10s + 1ms);
  feature->tick(*h.e().host, engine::TickStep::RequestTimeouts, 1);
  evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<ui::ev::PeerLogs>(evs[0]), ui::peer_logs_no_answer());

  // A session after the request has ended, or to a partner that sends no logs, asks nothing.
  reconnect(1s);
  EXPECT_TRUE(session->sent.empty());
  ASSERT_TRUE(ask(ui::req::FetchPeerLogs{}));
  reconnect(1s, false);
  EXPECT_TRUE(session->sent.empty());
}

TEST_F(LogsFixture, AnErrorAnswerAndAFailedSave) {
  connect();
  ASSERT_TRUE(ask(ui::req::FetchPeerLogs{}));
  answer(last_request_id(), {}, "kaputt");
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<ui::ev::PeerLogs>(evs[0]), (ui::ev::PeerLogs{"Laptop", std::nullopt, {}, "kaputt"}));
  EXPECT_FALSE(feature->received());

  // peer-logs is a file: nothing can be saved, the files are still there to read.
  std::ofstream(tmp / "data" / "peer-logs") << "x";
  ASSERT_TRUE(ask(ui::req::FetchPeerLogs{}));
  answer(last_request_id(), {{"a.log", "A", 1, false}});
  evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<ui::ev::PeerLogs>(evs[0]), (ui::ev::PeerLogs{"Laptop", std::nullopt, {{"a.log", 1, false}}, std::nullopt}));
  ASSERT_TRUE(feature->received());
  EXPECT_TRUE(feature->received()->folder.empty());
  EXPECT_TRUE(ask(ui::req::GetPeerLog{"a.log"}));
}

TEST_F(LogsFixture, ThePartnersRequestIsAnsweredWithTheLogTails) {
  pb::Control req;
  req.mutable_logs_request()->set_request_id(9);
  EXPECT_TRUE(feature->control(*h.e().host, req));  // no session: nothing
  settle();
  connect();
  std::ofstream(tmp / "data" / "logs" / "agent.log.2026-12-17", std::ios::binary) << "eins\nzwei\n";
  std::ofstream(tmp / "data" / "logs" / "notes.txt") << "no";
  feature->control(*h.e().host, req);
  settle();
  ASSERT_EQ(session->sent.size(), 1u);
  const auto& r = session->sent[0].logs_response();
  EXPECT_EQ(r.request_id(), 9u);
  EXPECT_TRUE(r.error().empty());
  ASSERT_EQ(r.files_size(), 2);
  EXPECT_EQ(r.files(0).name(), "system-info.txt");
  EXPECT_EQ(r.files(0).content(), system_info_text(feature->facts(*h.e().host)));
  EXPECT_EQ(r.files(1).name(), "agent.log.2026-12-17");
  EXPECT_EQ(r.files(1).content(), "eins\nzwei\n");
  EXPECT_EQ(r.files(1).size(), 10u);
}

TEST_F(LogsFixture, SystemInfoFromTheEngineWithAndWithoutASession) {
  h.e().local_screens = {platform::ScreenInfo{1, -1920, 0, 1920, 1080, 1.5f, "DELL", false, 59940}};
  const std::string alone = system_info_text(feature->facts(*h.e().host));
  EXPECT_EQ(alone,
            "Corvane 1.4.0-aaaaaaa (proto 0x10000)\n"
            "os: Windows\n"
            "device: PC (11111111-2222-3333-4444-555555555555)\n"
            "roles: input_source=true headset_sink=false stream_source=false\n"
            "connection: Idle, last error: None\n"
            "process: cpu 0.0% rss 0.0 MB\n"
            "screen 1: 1920x1080+-1920+0 dpi=144 59940 mHz primary=false 'DELL'\n");
  connect();
  h.e().last_rtt_us = 1234;
  const std::string with = system_info_text(feature->facts(*h.e().host));
  EXPECT_NE(with.find("connection: Connected, last error: None\n"
                      "peer: 99999999-8888-7777-6666-555555555555 v1.4.0-bbbbbbb caps=[\"logs\", \"update\"]\n"
                      "rtt_us: Some(1234), clock_offset_us: None\n"
                      "process: cpu"),
            std::string::npos)
      << with;
}

TEST_F(LogsFixture, ExportThroughTheEngineRepliesWithThePathAndTellsTheUi) {
  std::ofstream(tmp / "config" / "config.toml") << "schema_version = 1\n";
  std::ofstream(tmp / "config" / "identity.bin") << "secret";
  std::ofstream(tmp / "data" / "logs" / "agent.log.1") << "log\n";
  auto r = ask_engine(ui::req::ExportDiagnostics{std::nullopt});
  const fs::path want = tmp / "data" / "corvane-diagnostics-1700000000.zip";
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (nlohmann::json{{"path", want.string()}}));
  EXPECT_TRUE(fs::is_regular_file(want));
  auto evs = events();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(std::get<ui::ev::DiagnosticsExported>(evs.back()), (ui::ev::DiagnosticsExported{want.string()}));
  // Only the archive is left in the folder: the copies of the logs are gone.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp / "data")) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"corvane-diagnostics-1700000000.zip", "logs"}));

  // An empty target is no target.
  r = ask_engine(ui::req::ExportDiagnostics{std::string()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (nlohmann::json{{"path", want.string()}}));

  // A folder where the archive file should go.
  fs::create_directories(tmp / "old.logs");
  r = ask_engine(ui::req::ExportDiagnostics{(tmp / "old.logs").string()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Diagnosepaket konnte nicht erstellt werden: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" ist ein Ordner")) << r.error();
}

}  // namespace
}  // namespace cv::updates
