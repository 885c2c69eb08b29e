// The update module inside a real engine record: the release check's schedule and result in
// the state, the offer sent with the installer's hash, the answer starting the transfer with
// the update hint, the partner's return, and a received installer that is not trusted.
#include "updates/engine/updates_feature.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>

#include "base/temp_dir_for_test.hpp"
#include "config/paths.hpp"
#include "engine/test_support.hpp"
#include "files/names.hpp"
#include "platform-sim/system_services_sim.hpp"
#include "platform/web_client.hpp"

namespace cv::updates {
namespace {
namespace fs = std::filesystem;
namespace pb = corvane::v1;
using namespace std::chrono_literals;

class ScriptedWeb final : public platform::WebClient {
public:
  std::mutex mu;
  std::deque<platform::HttpResponse> answers;
  int calls = 0;
  std::expected<platform::HttpResponse, platform::PlatformError> http_get(const std::string&) override {
    std::lock_guard lk(mu);
    ++calls;
    if (answers.empty()) return std::unexpected(platform::PlatformError::other("no answer"));
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

struct Fixture : ::testing::Test {
  engine::test::Harness h;
  test::TempDir tmp;
  std::shared_ptr<ScriptedWeb> web = std::make_shared<ScriptedWeb>();
  std::shared_ptr<platform::sim::SimSystemServices> services = std::make_shared<platform::sim::SimSystemServices>();
  std::shared_ptr<UpdatesFeature> feature;
  std::shared_ptr<engine::test::RecordingSession> session;
  engine::UiPushSubscriber ui;
  std::vector<std::pair<std::vector<std::string>, std::string>> sends;

  void SetUp() override {
    auto& e = h.e();
    e.paths = config::AgentPaths{tmp.path() / "config", tmp.path() / "data"};
    fs::create_directories(e.paths.data_dir);
    e.platform.web_client = web;
    e.platform.system_services = services;
    feature = std::make_shared<UpdatesFeature>(UpdatesFeature::Options{
        "1.4.0-aaaaaaa", {"https://u.test/downloads/corvane/latest.json", "https://w.test/apps/corvane.php#download"},
        std::nullopt});
    feature->set_send_files([this](engine::FeatureHost&, std::vector<std::string> paths, std::string hint,
                                   UpdatesFeature::Done done) {
      sends.emplace_back(std::move(paths), std::move(hint));
      done(nlohmann::json{{"transfer_id", 1}});
    });
    h.install(feature);
    feature->start(*e.host);
    ui = e.ui_push.subscribe();
  }
  void connect(std::string version, bool remote) {
    session = std::make_shared<engine::test::RecordingSession>(7, h.log);
    h.attach_session(session);
    h.e().session->hello.set_name("Laptop");
    h.e().session->hello.set_app_version(std::move(version));
    if (remote) h.e().session->hello.add_caps()->set_name("update.remote");
  }
  void settle() {
    for (int i = 0; i < 5; ++i) {
      h.run_pool();
      h.handle_queued();
    }
  }
  ui::UpdateDto dto() {
    ui::AppState s;
    feature->snapshot(*h.e().host, s);
    return s.update;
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
};

TEST_F(Fixture, ScheduledCheckAnnouncesANewReleaseOnce) {
  web->answers.push_back({200, R"({"tag_name":"v1.5.0","html_url":"https://r.test/1.5.0","body":"Neu"})"});
  web->answers.push_back({200, R"({"tag_name":"v1.5.0","html_url":"https://r.test/1.5.0","body":"Neu"})"});
  web->answers.push_back({404, ""});
  h.clock.advance(29s);
  feature->tick(*h.e().host, engine::TickStep::RequestTimeouts, 1);
  settle();
  EXPECT_EQ(web->calls, 0);
  h.clock.advance(1s);
  feature->tick(*h.e().host, engine::TickStep::RequestTimeouts, 2);
  EXPECT_TRUE(dto().checking);
  settle();
  EXPECT_EQ(web->calls, 1);
  EXPECT_EQ(dto().available, "1.5.0");
  EXPECT_EQ(dto().url, "https://r.test/1.5.0");
  EXPECT_FALSE(dto().checking);
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<ui::ev::UpdateAvailable>(evs[0]), (ui::ev::UpdateAvailable{"1.5.0", "Neu"}));
  // A requested check finds the same release: no second event.
  EXPECT_EQ(*ask(ui::req::CheckForUpdate{}), (nlohmann::json{{"started", true}}));
  settle();
  EXPECT_TRUE(events().empty());
  // Nothing published any more: the release goes, without an event.
  ask(ui::req::CheckForUpdate{});
  settle();
  EXPECT_EQ(dto().available, std::nullopt);
  EXPECT_EQ(dto().error, std::nullopt);
  EXPECT_TRUE(dto().last_checked_unix_ms);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(web->calls, 3);
}

TEST_F(Fixture, PushSendsTheHashAndTheAnswerStartsTheTransfer) {
  connect("1.3.0-bbbbbbb", true);
  const fs::path installer = tmp / "Corvane-Setup-1.5.0.exe";
  std::ofstream(installer, std::ios::binary) << std::string(300000, 'x');
  auto r = ask(ui::req::OfferPartnerUpdate{installer.string(), "1.5.0-ccccccc", true});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (nlohmann::json{{"offered", true}, {"confirm_on_partner", false}}));
  EXPECT_EQ(dto().partner_updating, "1.5.0-ccccccc");
  // A second push while the first runs is refused.
  EXPECT_EQ(ask(ui::req::OfferPartnerUpdate{installer.string(), "1.5.0-ccccccc", true}),
            engine::UiReply(std::unexpected("Das andere Gerät wird bereits aktualisiert.")));
  settle();
  ASSERT_EQ(session->sent.size(), 1u);
  const auto& offer = session->sent[0].update_offer();
  EXPECT_EQ(offer.version(), "1.5.0-ccccccc");
  EXPECT_EQ(offer.size(), 300000u);
  EXPECT_TRUE(offer.install());
  const auto sha = sha256_file(installer);
  ASSERT_TRUE(sha);
  EXPECT_EQ(offer.sha256(), std::string(sha->begin(), sha->end()));

  pb::Control answer;
  answer.mutable_update_answer()->set_accept(true);
  EXPECT_TRUE(feature->control(*h.e().host, answer));
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].first, std::vector<std::string>{installer.string()});
  EXPECT_EQ(sends[0].second, "update:1.5.0-ccccccc:" + hex_lower(*sha));
  // An answer without an open offer is ignored.
  feature->control(*h.e().host, answer);
  EXPECT_EQ(sends.size(), 1u);

  // The partner comes back still on the old version.
  events();
  feature->session_started(*h.e().host);
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<ui::ev::Notification>(evs[0]).text,
            "Das Update auf Laptop hat nicht geklappt, dort läuft noch Version 1.3.0-bbbbbbb. Details in den Logs des "
            "Partnergeräts.");
  EXPECT_EQ(dto().partner_updating, std::nullopt);
}

// The UI names files in UTF-8, and Windows folders are often named with letters beyond ASCII
// (a user "Jürgen" has his data folder below C:\Users\Jürgen).
TEST_F(Fixture, AnInstallerBelowAFolderNamedBeyondAsciiIsOfferedAndSent) {
  const fs::path folder = tmp / files::path_from_utf8("J\xC3\xBCrgen");
  const struct {
    const char* what;
    fs::path installer;
    ui::UiRequest request;
  } cases[] = {
      {"a picked installer", folder / "Corvane-Setup-1.5.0.exe",
       ui::req::OfferPartnerUpdate{files::path_to_utf8(folder / "Corvane-Setup-1.5.0.exe"), "1.5.0-ccccccc", false}},
      {"the own installer in the Updates folder", folder / "data" / "Updates" / "Corvane-Setup-1.4.0.exe",
       ui::req::UpdatePartner{}},
  };
  // The own installer is looked for in the data folder when the module starts.
  h.e().paths.data_dir = folder / "data";
  for (const auto& c : cases) {
    fs::create_directories(c.installer.parent_path());
    std::ofstream(c.installer, std::ios::binary) << std::string(1000, 'x');
  }
  feature->start(*h.e().host);
  connect("1.3.0-bbbbbbb", true);
  for (const auto& c : cases) {
    session->sent.clear();
    sends.clear();
    auto r = ask(c.request);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    settle();
    ASSERT_EQ(session->sent.size(), 1u) << c.what;
    ASSERT_TRUE(session->sent[0].has_update_offer()) << c.what;
    EXPECT_EQ(session->sent[0].update_offer().size(), 1000u) << c.what;
    pb::Control answer;
    answer.mutable_update_answer()->set_accept(true);
    feature->control(*h.e().host, answer);
    ASSERT_EQ(sends.size(), 1u) << c.what;
    EXPECT_EQ(sends[0].first, std::vector<std::string>{files::path_to_utf8(c.installer)}) << c.what;
  }
}

TEST_F(Fixture, AcceptedOfferIsWhatFileTransferMatchesAndAnUntrustedInstallerGoesToTheUi) {
  connect("1.5.0-ddddddd", true);
  auto accepted = feature->accepted_update_source();
  EXPECT_EQ(accepted(), std::nullopt);
  pb::Control offer;
  offer.mutable_update_offer()->set_version("1.5.0-ddddddd");
  offer.mutable_update_offer()->set_size(10);
  offer.mutable_update_offer()->set_sha256(std::string(32, '\x11'));
  offer.mutable_update_offer()->set_install(true);
  feature->control(*h.e().host, offer);  // newer and allow_partner_install: accepted by itself
  ASSERT_EQ(session->sent.size(), 1u);
  EXPECT_TRUE(session->sent[0].update_answer().accept());
  EXPECT_TRUE(dto().updating_from_partner);
  const auto a = accepted();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->version, "1.5.0-ddddddd");
  EXPECT_EQ(a->sha256, std::vector<std::uint8_t>(32, 0x11));
  events();

  // The verified file arrives; nothing vouches for its publisher, so it is not started.
  auto ready = std::make_shared<files::UpdatePackageReceived>();
  ready->path = tmp / "data" / "Updates" / "Corvane-Setup-1.5.0.exe";
  ready->version = "1.5.0-ddddddd";
  feature->event(*h.e().host, *ready);
  settle();
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(std::get<ui::ev::Notification>(evs[0]).text, std::string(kUntrustedInstallerNotice));
  EXPECT_EQ(std::get<ui::ev::PartnerUpdateReady>(evs[1]), (ui::ev::PartnerUpdateReady{ready->path.string(), "1.5.0-ddddddd"}));
  EXPECT_EQ(session->sent.size(), 1u) << "the partner is not told of a start";
  EXPECT_EQ(accepted(), std::nullopt);
}

// A platform whose installer start always fails with one text.
class RefusingServices final : public platform::SystemServices {
public:
  explicit RefusingServices(std::string text) : text_(std::move(text)) {}
  std::optional<std::vector<std::string>> public_networks() override { return std::vector<std::string>{}; }
  std::optional<std::string> route_interface(const asio::ip::address&) override { return std::nullopt; }
  std::expected<void, platform::PlatformError> launch_installer(const std::string&) override {
    return std::unexpected(platform::PlatformError::other(text_));
  }

private:
  std::string text_;
};

TEST_F(Fixture, ARefusedStartGoesToTheUiWithTheNoticeOnlyWhenThePublisherIsNotTrusted) {
  const std::string untrusted(platform::SystemServices::kUntrustedInstaller);
  const struct {
    std::string refusal;
    bool notice;
  } cases[] = {
      {untrusted, true},
      {untrusted + ": signed by another certificate than this program", true},
      {untrusted + ": WinVerifyTrust: No signature was present in the subject. (0x800B0100)", true},
      {"der Installer ließ sich nicht starten (Code 1223), z. B. weil die Rückfrage der Benutzerkontensteuerung "
       "abgelehnt wurde",
       false},
  };
  connect("1.5.0-ddddddd", true);
  for (const auto& c : cases) {
    h.e().platform.system_services = std::make_shared<RefusingServices>(c.refusal);
    pb::Control offer;
    offer.mutable_update_offer()->set_version("1.5.0-ddddddd");
    offer.mutable_update_offer()->set_size(10);
    offer.mutable_update_offer()->set_sha256(std::string(32, '\x11'));
    offer.mutable_update_offer()->set_install(true);
    feature->control(*h.e().host, offer);  // accepted by itself
    events();
    auto ready = std::make_shared<files::UpdatePackageReceived>();
    ready->path = tmp / "data" / "Updates" / "Corvane-Setup-1.5.0.exe";
    ready->version = "1.5.0-ddddddd";
    const auto sent_before = session->sent.size();
    feature->event(*h.e().host, *ready);
    settle();
    auto evs = events();
    ASSERT_EQ(evs.size(), c.notice ? 2u : 1u) << c.refusal;
    if (c.notice) {
      EXPECT_EQ(std::get<ui::ev::Notification>(evs[0]).text, std::string(kUntrustedInstallerNotice));
    }
    EXPECT_EQ(std::get<ui::ev::PartnerUpdateReady>(evs.back()),
              (ui::ev::PartnerUpdateReady{ready->path.string(), "1.5.0-ddddddd"}))
        << c.refusal;
    EXPECT_EQ(session->sent.size(), sent_before) << "the partner is not told of a start: " << c.refusal;
  }
}

// Texts name the partner as the user paired it, whatever name the partner now gives itself.
TEST_F(Fixture, ThePartnerIsNamedByItsPairedRecord) {
  connect("1.4.0-aaaaaaa", false);
  h.e().session->hello.set_device_id("99999999-8888-7777-6666-555555555555");
  h.peers->peers = {engine::PeerInfo{"99999999-8888-7777-6666-555555555555", "Laptop im Büro", std::nullopt,
                                     std::nullopt, std::string(64, 'a')}};
  pb::Control offer;
  offer.mutable_update_offer()->set_version("1.5.0-ddddddd");
  offer.mutable_update_offer()->set_size(10);
  offer.mutable_update_offer()->set_sha256(std::string(32, '\x11'));
  feature->control(*h.e().host, offer);
  const auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<ui::ev::PartnerUpdateOffered>(evs[0]).from, "Laptop im Büro");
}

TEST_F(Fixture, BadOffersAreDeclined) {
  connect("1.5.0-ddddddd", true);
  struct Case {
    const char* version;
    std::size_t sha;
    const char* reason;
  } const cases[] = {{"nonsense", 32, "unbekanntes Versionsformat: nonsense"},
                     {"1.5.0-ddddddd", 31, "ungültige Prüfsumme im Angebot"},
                     {"1.4.0-aaaaaaa", 32, "Dort ist bereits Version 1.4.0-aaaaaaa installiert."}};
  for (const auto& c : cases) {
    session->sent.clear();
    pb::Control offer;
    offer.mutable_update_offer()->set_version(c.version);
    offer.mutable_update_offer()->set_sha256(std::string(c.sha, 'a'));
    offer.mutable_update_offer()->set_install(true);
    feature->control(*h.e().host, offer);
    ASSERT_EQ(session->sent.size(), 1u) << c.version;
    EXPECT_FALSE(session->sent[0].update_answer().accept());
    EXPECT_EQ(session->sent[0].update_answer().reason(), c.reason);
  }
  EXPECT_EQ(feature->accepted_update_source()(), std::nullopt);
}

TEST_F(Fixture, RequestWindowIsStrictly120Seconds) {
  connect("1.5.0-ddddddd", true);
  h.e().config.update.allow_partner_install = false;
  ASSERT_TRUE(ask(ui::req::RequestPartnerUpdate{}));
  EXPECT_TRUE(session->sent.back().has_update_request());
  h.clock.advance(120s);
  feature->tick(*h.e().host, engine::TickStep::RequestTimeouts, 1);
  EXPECT_TRUE(dto().updating_from_partner);
  h.clock.advance(1s);
  feature->tick(*h.e().host, engine::TickStep::RequestTimeouts, 2);
  EXPECT_FALSE(dto().updating_from_partner);
}

}  // namespace
}  // namespace cv::updates
