#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/temp_dir_for_test.hpp"
#include "config/config_file.hpp"
#include "config/json_form.hpp"
#include "engine/ops.hpp"
#include "engine/test_support.hpp"
#include "engine/ui_requests.hpp"
#include "platform-sim/system_services_sim.hpp"

namespace cv::engine {
namespace {

using nlohmann::json;

constexpr std::string_view kPartner = "99999999-8888-7777-6666-555555555555";

struct Fixture {
  test::Harness h;
  cv::test::TempDir tmp;
  // What the features were asked to do.
  std::shared_ptr<platform::sim::CallLog> feature_log = std::make_shared<platform::sim::CallLog>();
  std::shared_ptr<test::RecordingFeature> feature = h.install(std::make_shared<test::RecordingFeature>(feature_log));
  std::shared_ptr<test::RecordingSession> session;
  std::size_t seen = 0;

  // The feature calls since the last look.
  std::vector<std::string> seams() {
    auto all = feature_log->entries();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
    seen = all.size();
    return out;
  }

  Fixture() {
    Engine& e = h.e();
    e.paths = config::AgentPaths{tmp.path() / "config", tmp.path() / "data"};
    e.config.device.name = "Büro-PC";
    e.discovery = DiscoveryState{h.discovery};
    e.local_screens = {platform::ScreenInfo{0, 0, 0, 1920, 1080, 1.0f, "Main", true}};
    install_ui_requests(e.hooks);
  }

  Engine& e() { return h.e(); }

  void connect() {
    session = std::make_shared<test::RecordingSession>(7, h.log);
    h.attach_session(session);
    e().session->hello.set_device_id(std::string(kPartner));
    e().session->hello.set_app_version("0.2.1-0000000");
    corvane::v1::Screen s;
    s.set_id(3);
    s.set_w(1600);
    s.set_h(900);
    s.set_dpi(144);
    s.set_primary(true);
    e().session->partner_screens = {s};
  }

  // The engine's handling of one Ui event, then the pool jobs it started. No reply is an error.
  UiReply ask(ui::UiRequest r) {
    auto [tx, rx] = OneShot<UiReply>::create();
    handle_engine_event(e(), EngineEvent(ev::Ui{std::move(r), std::move(tx)}));
    h.run_pool();
    auto got = rx.try_recv();
    if (!got) return std::unexpected(std::string("no reply"));
    return std::move(*got);
  }

  config::Config on_disk() {
    auto loaded = config::load_config(config::config_file_path(e().paths));
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : config::Config{};
  }
};

json ok() { return json{{"ok", true}}; }

ui::UiRequest set_config_with(const std::function<void(config::Config&)>& edit, std::optional<std::uint64_t> rev = {}) {
  config::Config c;
  edit(c);
  return ui::req::SetConfig{config::config_to_json(c), rev};
}

// Every request kind of the handler against the engine record: its reply, and what it changed.
struct Case {
  std::string name;
  std::function<void(Fixture&)> before;
  std::function<ui::UiRequest(Fixture&)> request;
  UiReply reply;  // an empty object: checked by `after` alone
  std::function<void(Fixture&, const UiReply&)> after;
};

TEST(UiRequests, EveryKindAgainstTheEngineRecord) {
  const auto nothing = [](Fixture&) {};
  const UiReply any = json::object();
  const std::vector<Case> cases = {
      {"get_state", nothing, [](Fixture&) { return ui::req::GetState{}; }, any,
       [](Fixture& f, const UiReply& r) {
         ASSERT_TRUE(r.has_value());
         auto s = ui::deserialize_app_state(*r);
         ASSERT_TRUE(s.has_value()) << s.error();
         EXPECT_EQ(s->device.id, f.e().device_id);
         EXPECT_EQ(s->device.name, "Büro-PC");
         EXPECT_EQ(s->config_revision, f.e().config_revision);
       }},
      {"get_config", nothing, [](Fixture&) { return ui::req::GetConfig{}; }, any,
       [](Fixture& f, const UiReply& r) { EXPECT_EQ(*r, config::config_to_json(f.e().config)); }},
      {"set_config corrects and stores",
       nothing,
       [](Fixture&) {
         return set_config_with([](config::Config& c) {
           c.network.port = 80;
           c.input.switch_delay_ms = 1000;
           c.input.corner_margin_px = -5;
           c.audio.laptop_to_pc.volume = 2.0f;
           c.audio.laptop_to_pc.opus_bitrate_kbps = 600;
           c.focus.split_percent = 10;
           c.focus.bitrate_kbps = 1000;
           c.files.parallel_streams = 0;
           c.clipboard.max_size_mb = 20000;
           c.schema_version = 7;
           c.device.name = " \u3000 ";
           c.hotkeys["jump_other"] = "Ctrl+Alt+J";
         });
       },
       any,
       [](Fixture& f, const UiReply& r) {
         ASSERT_TRUE(r.has_value()) << r.error();
         const auto& c = f.e().config;
         EXPECT_EQ(c.network.port, 47820);
         EXPECT_EQ(c.input.switch_delay_ms, 500U);
         EXPECT_EQ(c.input.corner_margin_px, 0);
         EXPECT_EQ(c.audio.laptop_to_pc.volume, 1.5f);
         EXPECT_EQ(c.audio.laptop_to_pc.opus_bitrate_kbps, 510U);
         EXPECT_EQ(c.focus.split_percent, 20U);
         EXPECT_EQ(c.focus.bitrate_kbps, 5000U);
         EXPECT_EQ(c.files.parallel_streams, 1U);
         EXPECT_EQ(c.clipboard.max_size_mb, 16384U);
         EXPECT_EQ(c.schema_version, 1U);
         EXPECT_EQ(c.device.name, config::device_name(config::process_env()));  // a blank name is the machine's
         EXPECT_EQ(*r, config::config_to_json(c));
         EXPECT_EQ(f.on_disk(), c);
         // The name changed: the announcement is renewed; capture does not run, so no hotkeys go to it.
         EXPECT_FALSE(f.h.discovery->announcements.empty());
         EXPECT_EQ(f.seams(), (std::vector<std::string>{"feature.settings_applied"}));
       }},
      {"set_config keeps a padded name", nothing,
       [](Fixture&) { return set_config_with([](config::Config& c) { c.device.name = "  PC  "; }); }, any,
       [](Fixture& f, const UiReply&) { EXPECT_EQ(f.e().config.device.name, "  PC  "); }},
      {"set_config of onboarding_done alone does not announce",
       [](Fixture& f) { f.e().config.device.name = "PC"; },
       [](Fixture&) {
         return set_config_with([](config::Config& c) {
           c.device.name = "PC";
           c.device.onboarding_done = true;
         });
       },
       any, [](Fixture& f, const UiReply&) { EXPECT_TRUE(f.h.discovery->announcements.empty()); }},
      {"complete_onboarding as the laptop", nothing,
       [](Fixture&) { return ui::req::CompleteOnboarding{"  Laptop\t", false}; }, ok(),
       [](Fixture& f, const UiReply&) {
         const auto& d = f.e().config.device;
         EXPECT_EQ(d.name, "Laptop");
         EXPECT_FALSE(d.input_source);
         EXPECT_FALSE(d.headset_sink);
         EXPECT_TRUE(d.stream_source);
         EXPECT_TRUE(d.onboarding_done);
         EXPECT_EQ(f.on_disk().device, d);
         ASSERT_FALSE(f.h.discovery->announcements.empty());
         EXPECT_EQ(f.h.discovery->announcements.back().name, "Laptop");
       }},
      {"complete_onboarding with a blank name keeps the old one", nothing,
       [](Fixture&) { return ui::req::CompleteOnboarding{"   ", true}; }, ok(),
       [](Fixture& f, const UiReply&) { EXPECT_EQ(f.e().config.device.name, "Büro-PC"); }},
      {"add_manual_host trims and stores once",
       [](Fixture& f) { f.e().config.network.manual_hosts = {"10.0.0.5"}; },
       [](Fixture&) { return ui::req::AddManualHost{" 10.0.0.5 "}; }, ok(),
       [](Fixture& f, const UiReply&) {
         EXPECT_EQ(f.e().config.network.manual_hosts, (std::vector<std::string>{"10.0.0.5"}));
         EXPECT_EQ(f.e().next_dial_at, f.h.clock.now());
       }},
      {"add_manual_host appends", nothing, [](Fixture&) { return ui::req::AddManualHost{"pc.local:47820"}; }, ok(),
       [](Fixture& f, const UiReply&) {
         EXPECT_EQ(f.on_disk().network.manual_hosts, (std::vector<std::string>{"pc.local:47820"}));
       }},
      {"add_manual_host blank", nothing, [](Fixture&) { return ui::req::AddManualHost{" \t "}; },
       std::unexpected(std::string("Leere Adresse")),
       [](Fixture& f, const UiReply&) { EXPECT_TRUE(f.e().config.network.manual_hosts.empty()); }},
      {"set_feature clipboard off", nothing,
       [](Fixture&) { return ui::req::SetFeature{ui::FeatureKind::clipboard, false}; }, ok(),
       [](Fixture& f, const UiReply&) {
         EXPECT_FALSE(f.e().config.clipboard.send);
         EXPECT_FALSE(f.e().config.clipboard.receive);
         EXPECT_FALSE(f.on_disk().clipboard.send);
         EXPECT_EQ(f.seams(), (std::vector<std::string>{"feature.settings_applied"}));
       }},
      {"set_feature the audio and camera switches", nothing,
       [](Fixture& f) {
         // Five more requests first; this case's request is the last of them.
         for (auto k : {ui::FeatureKind::laptop_audio, ui::FeatureKind::mic, ui::FeatureKind::mute_laptop_audio,
                        ui::FeatureKind::mute_mic, ui::FeatureKind::camera}) {
           EXPECT_EQ(f.ask(ui::req::SetFeature{k, true}), UiReply(ok()));
         }
         return ui::req::SetFeature{ui::FeatureKind::mute_camera, true};
       },
       ok(),
       [](Fixture& f, const UiReply&) {
         const auto c = f.on_disk();
         EXPECT_TRUE(c.audio.laptop_to_pc.enabled);
         EXPECT_TRUE(c.audio.mic_to_laptop.enabled);
         EXPECT_TRUE(c.audio.laptop_to_pc.mute);
         EXPECT_TRUE(c.audio.mic_to_laptop.mute);
         EXPECT_TRUE(c.camera.enabled);
         EXPECT_TRUE(c.camera.mute);
       }},
      {"set_feature input on without a session only saves", nothing,
       [](Fixture&) { return ui::req::SetFeature{ui::FeatureKind::input, true}; }, ok(),
       [](Fixture& f, const UiReply&) {
         EXPECT_TRUE(f.on_disk().input.enabled);
         EXPECT_EQ(f.seams(), (std::vector<std::string>{"feature.settings_applied"}));
       }},
      {"focus mode without its feature is not supported", nothing,
       [](Fixture&) { return ui::req::SetFeature{ui::FeatureKind::focus, true}; },
       std::unexpected(std::string(kRequestNotSupported)),
       [](Fixture& f, const UiReply&) { EXPECT_FALSE(std::filesystem::exists(config::config_file_path(f.e().paths))); }},
      {"a request a feature answers does not reach the engine", [](Fixture& f) { f.feature->takes_ping = true; },
       [](Fixture&) { return ui::req::Ping{}; }, json("feature pong"),
       [](Fixture& f, const UiReply&) { EXPECT_EQ(f.seams(), (std::vector<std::string>{"feature.ui_request"})); }},
      {"a layout without the input feature is not supported", nothing,
       [](Fixture&) { return ui::req::SetLayout{{{"x", 0, 1, 2}}}; }, std::unexpected(std::string(kRequestNotSupported)),
       [](Fixture& f, const UiReply&) { EXPECT_TRUE(f.e().config.layout.placement.empty()); }},
      {"set_focus without its feature is not supported", nothing, [](Fixture&) { return ui::req::SetFocus{"full"}; },
       std::unexpected(std::string(kRequestNotSupported)), nullptr},
      {"set_paused with a session", [](Fixture& f) { f.connect(); }, [](Fixture&) { return ui::req::SetPaused{true}; },
       ok(),
       [](Fixture& f, const UiReply&) {
         EXPECT_TRUE(f.on_disk().general.paused);
         EXPECT_FALSE(f.e().session.has_value());
         EXPECT_EQ(f.e().phase, Phase::Paused);
         ASSERT_EQ(f.session->sent.size(), 1U);
         EXPECT_EQ(f.session->sent[0].goodbye().reason(), "paused");
         EXPECT_EQ(f.session->closes, (std::vector<std::pair<std::uint32_t, std::string>>{{0, "paused"}}));
       }},
      {"set_paused off dials at once",
       [](Fixture& f) {
         f.e().config.general.paused = true;
         f.e().phase = Phase::Paused;
         f.e().next_dial_at = f.h.clock.now() + std::chrono::seconds(10);
       },
       [](Fixture&) { return ui::req::SetPaused{false}; }, ok(),
       [](Fixture& f, const UiReply&) {
         EXPECT_FALSE(f.e().config.general.paused);
         EXPECT_EQ(f.e().next_dial_at, f.h.clock.now());
         EXPECT_NE(f.e().phase, Phase::Paused);
       }},
      {"restart_agent elevated", nothing, [](Fixture&) { return ui::req::RestartAgent{true}; }, ok(),
       [](Fixture& f, const UiReply&) {
         EXPECT_TRUE(f.e().restart_requested->load());
         EXPECT_TRUE(f.e().restart_elevated->load());
       }},
      {"shutdown_agent", nothing, [](Fixture&) { return ui::req::ShutdownAgent{}; }, ok(),
       [](Fixture& f, const UiReply&) {
         EXPECT_FALSE(f.e().restart_requested->load());
         EXPECT_FALSE(f.e().restart_elevated->load());
       }},
      {"ping", nothing, [](Fixture&) { return ui::req::Ping{}; }, json{{"pong", true}}, nullptr},
      {"a pairing request is another module's", nothing, [](Fixture&) { return ui::req::StartPairing{}; },
       std::unexpected(std::string(kRequestNotSupported)), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.before(f);
    auto req = c.request(f);
    (void)f.seams();
    const auto reply = f.ask(std::move(req));
    if (!(c.reply && c.reply->is_object() && c.reply->empty())) EXPECT_EQ(reply, c.reply);
    if (c.after) c.after(f, reply);
    EXPECT_TRUE(f.e().dirty) << "a state push follows every request";
  }
}

TEST(UiRequests, ShutdownWakesTheAgentBody) {
  Fixture f;
  bool woken = false;
  asio::co_spawn(f.h.loop_io, [&]() -> asio::awaitable<void> {
    co_await f.e().shutdown_signal->wait();
    woken = true;
  }, asio::detached);
  f.h.run();
  EXPECT_EQ(f.ask(ui::req::ShutdownAgent{}), UiReply(ok()));
  f.h.run();
  EXPECT_TRUE(woken);
}

// A failed write of config.toml is the request's failure, with the write's error; the change
// stays in effect in memory.
TEST(UiRequests, SaveFailureAnswersWithTheErrorText) {
  Fixture f;
  const auto blocker = f.tmp.path() / "not-a-folder";
  { std::ofstream(blocker) << "x"; }
  f.e().paths = config::AgentPaths{blocker, f.tmp.path() / "data"};
  for (ui::UiRequest r : {ui::UiRequest(ui::req::SetFeature{ui::FeatureKind::camera, true}),
                          ui::UiRequest(ui::req::SetPaused{true}), ui::UiRequest(ui::req::AddManualHost{"h"}),
                          ui::UiRequest(set_config_with([](config::Config& c) { c.camera.enabled = true; }))}) {
    auto reply = f.ask(std::move(r));
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().starts_with("Einstellungen konnten nicht gespeichert werden: ")) << reply.error();
    EXPECT_GT(reply.error().size(), std::string_view("Einstellungen konnten nicht gespeichert werden: ").size());
  }
  EXPECT_TRUE(f.e().config.camera.enabled);
}

// The write runs on the blocking pool; the reply waits for it.
TEST(UiRequests, SavingHappensOnThePoolAndTheReplyWaitsForIt) {
  Fixture f;
  auto [tx, rx] = OneShot<UiReply>::create();
  handle_engine_event(f.e(), EngineEvent(ev::Ui{ui::req::SetFeature{ui::FeatureKind::mic, true}, std::move(tx)}));
  EXPECT_TRUE(f.e().config.audio.mic_to_laptop.enabled);
  EXPECT_FALSE(std::filesystem::exists(config::config_file_path(f.e().paths)));
  EXPECT_FALSE(rx.try_recv().has_value());
  f.h.run_pool();
  auto reply = rx.try_recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, UiReply(ok()));
  EXPECT_TRUE(f.on_disk().audio.mic_to_laptop.enabled);
}

// Writes that finish out of order never leave the older copy on disk.
TEST(UiRequests, AnOlderCopyIsNotWrittenOverANewerOne) {
  ConfigWriter w;
  const auto first = w.next_sequence();
  const auto second = w.next_sequence();
  std::vector<std::uint64_t> written;
  auto write = [&](std::uint64_t seq) { return [&written, seq]() -> std::expected<void, std::string> {
      written.push_back(seq);
      return std::unexpected(std::string("disk full"));
    }; };
  EXPECT_FALSE(w.write(second, write(second)).has_value());
  auto late = w.write(first, write(first));
  EXPECT_EQ(written, (std::vector<std::uint64_t>{second}));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "disk full") << "the older copy shares the newer write's outcome";
}

std::uint64_t state_revision(Fixture& f) {
  auto s = ui::deserialize_app_state(*f.ask(ui::req::GetState{}));
  return s ? s->config_revision : 0;
}

// A whole-record set_config edited before a switch changed cannot undo the switch.
TEST(UiRequests, SetConfigBasedOnAnOlderRevisionIsRefused) {
  Fixture f;
  const auto base = state_revision(f);
  const auto edited = set_config_with([](config::Config& c) { c.general.theme = "dark"; }, base);

  EXPECT_EQ(f.ask(ui::req::SetFeature{ui::FeatureKind::clipboard, false}), UiReply(ok()));
  EXPECT_GT(state_revision(f), base);
  auto refused = f.ask(edited);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kConfigOutdated);
  EXPECT_FALSE(f.e().config.clipboard.send) << "the switch stays";
  EXPECT_NE(f.e().config.general.theme, "dark");

  // Based on the current revision it is taken; so is a second edit of the same client from
  // that revision, sent before it saw the state of its first.
  const auto now = state_revision(f);
  EXPECT_TRUE(f.ask(set_config_with([](config::Config& c) { c.general.theme = "dark"; }, now)).has_value());
  EXPECT_TRUE(f.ask(set_config_with([](config::Config& c) { c.general.theme = "light"; }, now)).has_value());
  EXPECT_EQ(f.e().config.general.theme, "light");
  // A revision this engine never handed out is refused too; none at all is not checked.
  EXPECT_FALSE(f.ask(set_config_with([](config::Config&) {}, f.e().config_revision + 1)).has_value());
  EXPECT_TRUE(f.ask(set_config_with([](config::Config&) {})).has_value());
}

// A record set_config cannot take changes nothing and is answered in German naming the setting;
// a newer version's hotkey goes through as it came.
TEST(UiRequests, SetConfigRefusalsNameTheSettingAndChangeNothing) {
  Fixture f;
  const config::Config before = f.e().config;
  json as_sent = config::config_to_json(before);
  const std::pair<json, std::string> cases[] = {
      {json::array(), "Die Einstellungen müssen ein Objekt sein"},
      {[&] { auto c = as_sent; c["files"] = "x"; return c; }(), "Die Einstellung „files“ muss ein Objekt sein"},
      {[&] { auto c = as_sent; c["files"]["target_dir"] = std::string("C:\\a\0b", 6); return c; }(),
       "Die Einstellung „files.target_dir“ enthält ein Steuerzeichen"},
      {[&] { auto c = as_sent; c["device"]["name"] = "PC\x1b"; return c; }(),
       "Die Einstellung „device.name“ enthält ein Steuerzeichen"},
  };
  for (const auto& [record, text] : cases) {
    auto r = f.ask(ui::req::SetConfig{record, std::nullopt});
    ASSERT_FALSE(r.has_value()) << record.dump().substr(0, 80);
    EXPECT_EQ(r.error(), text);
    EXPECT_EQ(f.e().config, before);
  }
  as_sent["hotkeys"]["future_action"] = "Ctrl+Alt+Q";
  auto taken = f.ask(ui::req::SetConfig{as_sent, std::nullopt});
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ((*taken)["hotkeys"]["future_action"], "Ctrl+Alt+Q");
  EXPECT_EQ(f.on_disk().hotkeys.at("future_action"), "Ctrl+Alt+Q");
}

ui::AppState snapshot(const Engine& e) { return *build_state_snapshot(e); }

// Focus mode's `enabled` says whether it runs, so that a switch bound to it starts focus mode
// when it is off and ends it when it runs.
TEST(StateSnapshot, FocusStatusSaysWhetherFocusModeRuns) {
  Fixture f;
  auto s = snapshot(f.e());
  EXPECT_FALSE(s.features.focus.enabled);
  EXPECT_EQ(s.features.focus.state, ui::FeatureState::ready);
  EXPECT_EQ(s.features.focus.phase, "off");
  EXPECT_EQ(s.features.focus.mode, "full");

  // A feature's own part of the state comes last.
  f.feature->snapshot_location = "remote";
  EXPECT_EQ(snapshot(f.e()).location, "remote");
}

TEST(StateSnapshot, ConnectionPeersAndScreens) {
  Fixture f;
  f.h.peers->peers = {PeerInfo{std::string(kPartner), "Laptop", "192.168.1.20", 47820},
                      PeerInfo{"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "Alt", std::nullopt, std::nullopt}};
  DiscoveredDevice d;
  d.id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  d.name = "Alt";
  d.port = 47820;
  d.addresses = {asio::ip::make_address("fe80::1")};
  f.e().discovered[d.id] = d;
  f.e().last_connect_error = "timeout";

  auto s = snapshot(f.e());
  EXPECT_FALSE(s.connection.peer.has_value());
  EXPECT_FALSE(s.connection.rtt_us.has_value());
  EXPECT_EQ(s.connection.link, "unknown");
  EXPECT_EQ(s.connection.error, "timeout");
  ASSERT_EQ(s.peers.size(), 2U);
  EXPECT_FALSE(s.peers[0].online);
  EXPECT_TRUE(s.peers[1].online) << "announced on the LAN";
  ASSERT_EQ(s.discovered.size(), 1U);
  EXPECT_EQ(s.discovered[0].address, "[fe80::1]:47820");
  EXPECT_TRUE(s.discovered[0].paired);
  ASSERT_EQ(s.screens.screens.size(), 1U);
  EXPECT_EQ(s.screens.screens[0].device_id, f.e().device_id);
  EXPECT_EQ(s.screens.screens[0].dpi, 96U);
  EXPECT_EQ(s.location, "local");

  f.connect();
  f.e().last_rtt_us = 5000000000ULL;
  f.e().clock_samples = {{900, 40}, {700, -15}, {700, 22}};
  f.e().session->started_unix_ms = 1765900000000;
  s = snapshot(f.e());
  ASSERT_TRUE(s.connection.peer.has_value());
  EXPECT_EQ(s.connection.peer->name, "Laptop");
  EXPECT_TRUE(s.connection.peer->online);
  EXPECT_EQ(s.connection.rtt_us, 4294967295U);
  EXPECT_EQ(s.connection.clock_offset_us, -15);
  EXPECT_EQ(s.connection.since_unix_ms, 1765900000000ULL);
  EXPECT_FALSE(s.connection.error.has_value()) << "an error shows only without a session";
  EXPECT_EQ(s.connection.peer_version, "0.2.1-0000000");
  EXPECT_TRUE(s.peers[0].online);
  ASSERT_EQ(s.screens.screens.size(), 2U);
  EXPECT_EQ(s.screens.screens[1].device_id, kPartner);

  // (The microphone's state belongs to the audio feature, whose tests show it.)
  f.e().session->hello.add_caps()->set_name("session.logon-screen");
  s = snapshot(f.e());
  EXPECT_TRUE(s.connection.peer_logon_screen);
}

TEST(UiRequests, MakeNetworkPrivateSwitchesTellsTheLanAndDialsAtOnce) {
  Fixture f;
  auto services = std::make_shared<platform::sim::SimSystemServices>();
  services->sim_set_public_networks(std::vector<std::string>{"Café-WLAN"});
  Engine& e = f.e();
  e.platform.system_services = services;
  e.add_warning("network_public", "Netzwerk „Café-WLAN“ ist als „Öffentlich“ eingestuft");
  e.public_networks = {"Café-WLAN"};
  e.discovery->public_network = true;
  e.backoff.current = std::chrono::seconds(8);
  e.next_dial_at = f.h.clock.now() + std::chrono::seconds(10);
  // The switch runs on the pool; its outcome comes back as an event, and the reply with it.
  const auto ask = [&] {
    auto [tx, rx] = OneShot<UiReply>::create();
    handle_engine_event(e, EngineEvent(ev::Ui{ui::req::MakeNetworkPrivate{}, std::move(tx)}));
    EXPECT_FALSE(rx.try_recv().has_value()) << "no reply before the system has switched";
    f.h.run_pool();
    f.h.handle_queued();
    auto got = rx.try_recv();
    return got ? std::move(*got) : UiReply(std::unexpected(std::string("no reply")));
  };

  EXPECT_EQ(ask(), UiReply(ui::ok_value()));
  EXPECT_FALSE(e.warnings.has("network_public"));
  EXPECT_TRUE(e.public_networks.empty());
  EXPECT_EQ(services->public_networks(), std::optional(std::vector<std::string>{}));
  ASSERT_FALSE(f.h.discovery->announcements.empty());
  EXPECT_FALSE(f.h.discovery->announcements.back().public_network) << "the LAN hears the network is no longer Public";
  EXPECT_EQ(e.backoff.current, e.backoff.initial);
  EXPECT_EQ(e.next_dial_at, f.h.clock.now());

  // A switch the system refuses changes nothing and says why.
  services->sim_set_public_networks(std::nullopt);
  e.add_warning("network_public", "again");
  const auto announced = f.h.discovery->announcements.size();
  EXPECT_EQ(ask(),
            UiReply(std::unexpected(std::string("Das Netzwerk konnte nicht auf „Privat“ gestellt werden: "
                                                "the network list cannot be read"))));
  EXPECT_TRUE(e.warnings.has("network_public"));
  EXPECT_EQ(f.h.discovery->announcements.size(), announced);
}

}  // namespace
}  // namespace cv::engine
