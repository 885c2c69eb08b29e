// The clipboard feature inside a real engine, with the simulated clipboard: partner offers reach
// the clipboard, foreign copies become offers, settings and pointer arrival take effect, and the
// end of the session takes the delayed formats away.
#include "clipboard/engine/clipboard_feature.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/temp_dir_for_test.hpp"
#include "engine/loop.hpp"
#include "engine/ops.hpp"
#include "engine/session_services.hpp"
#include "engine/test_support.hpp"
#include "platform-sim/sim_clipboard.hpp"
#ifndef _WIN32
#include "platform-sim/file_access_sim.hpp"
#endif

namespace cv::clipboard {
namespace {

namespace pb = corvane::v1;
using namespace std::chrono_literals;
using engine::test::Harness;
using engine::test::RecordingSession;

class TestSink final : public ClipboardFileSink {
public:
  struct Source final : platform::VirtualFileSource {
    std::expected<std::unique_ptr<platform::ByteReader>, platform::PlatformError> open(std::size_t) override {
      return std::unexpected(platform::PlatformError::other("Unbekannter Dateiindex"));
    }
  };
  std::shared_ptr<platform::VirtualFileSource> virtual_files(std::uint64_t, const std::vector<platform::FileEntry>&) override {
    return std::make_shared<Source>();
  }
  std::expected<std::vector<std::filesystem::path>, std::string> download_files(std::uint64_t,
                                                                               const std::vector<platform::FileEntry>&) override {
    return std::unexpected(std::string("declined"));
  }
};

struct Machine {
  Harness h;
  std::shared_ptr<platform::sim::SimClipboard> store = std::make_shared<platform::sim::SimClipboard>();
  std::shared_ptr<ClipboardFeature> feature;
  std::shared_ptr<RecordingSession> session;

  explicit Machine(ClipboardFeature::SinkFactory sink = {}) {
    feature = std::make_shared<ClipboardFeature>(std::move(sink));
    h.e().platform.clipboard = std::make_shared<platform::sim::SimClipboardBackend>(store);
    h.install(feature);
    feature->start(*h.e().host);
  }
  ~Machine() {
    if (h.e().session) engine::on_disconnected(h.e(), "test over");
    until([] { return true; });
  }
  void connect(std::uint64_t id, bool logon_partner = false) {
    session = std::make_shared<RecordingSession>(id);
    h.attach_session(session);
    if (logon_partner) h.e().session->hello.add_caps()->set_name("session.logon-screen");
    engine::start_session_services(h.e());
    until([] { return true; });  // the backend's start ran on the pool
  }
  // The partner of the next session is the PC (its Hello says so) or the laptop, of this release
  // or of one before the start offer.
  void connect_as(std::uint64_t id, bool pc, bool partner_pc, bool partner_takes_start_offers = true) {
    h.e().config.device.input_source = pc;
    session = std::make_shared<RecordingSession>(id);
    h.attach_session(session);
    h.e().session->hello.set_device_id("99999999-2222-3333-4444-555555555555");
    if (partner_pc) h.e().session->hello.add_caps()->set_name("role.input_source");
    if (partner_takes_start_offers) h.e().session->hello.add_caps()->set_name(std::string(kStartOfferCapability));
    engine::start_session_services(h.e());
    until([] { return true; });
  }
  void drop() {
    engine::on_disconnected(h.e(), "link down");
    until([] { return true; });
  }
  void partner(pb::Control msg) { engine::handle_engine_event(h.e(), engine::ev::Control{std::move(msg), session->id()}); }
  // Runs the loop, the pool and the posted events until `done` holds (bounded).
  bool until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
      h.run();
      h.run_pool();
      h.handle_queued();
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::vector<pb::ClipboardOffer> offers_sent() const {
    std::vector<pb::ClipboardOffer> out;
    for (const auto& m : session->sent)
      if (m.has_clipboard_offer()) out.push_back(m.clipboard_offer());
    return out;
  }
  std::string clipboard_text() {
    auto r = store->paste("text/plain");
    return r ? std::string(r->begin(), r->end()) : "";
  }
};

pb::Control text_offer(std::uint64_t id, const std::string& text) {
  pb::Control c;
  auto* o = c.mutable_clipboard_offer();
  o->set_id(id);
  auto* f = o->add_formats();
  f->set_mime("text/plain");
  f->set_size(text.size());
  o->set_inline_text(text);
  return c;
}

platform::ClipBytes bytes(std::string_view s) { return platform::ClipBytes(s.begin(), s.end()); }

pb::Control start_offer(std::uint64_t id, const std::string& text, std::uint64_t age_ms = 0) {
  auto c = text_offer(id, text);
  c.mutable_clipboard_offer()->set_session_start(true);
  c.mutable_clipboard_offer()->set_age_ms(age_ms);
  return c;
}

TEST(ClipboardFeature, OffersTravelBothWaysWithoutEchoes) {
  Machine m;
  m.connect(7);
  ASSERT_TRUE(m.feature->worker_running());
  m.partner(text_offer(1, "from the partner"));
  ASSERT_TRUE(m.until([&] { return m.clipboard_text() == "from the partner"; }));
  m.store->copy({{"text/html", bytes("<i>mine</i>")}, {"text/plain", bytes("mine")}});
  ASSERT_TRUE(m.until([&] { return !m.offers_sent().empty(); }));
  const auto o = m.offers_sent()[0];
  EXPECT_EQ(o.inline_text(), "mine");
  ASSERT_EQ(o.formats_size(), 2);
  EXPECT_EQ(o.formats(0).mime(), "text/html");
  EXPECT_EQ(m.offers_sent().size(), 1u) << "the partner's text written here was not offered back";
}

TEST(ClipboardFeature, ALogonScreenPartnerGetsNoWorker) {
  Machine m;
  m.connect(8, true);
  EXPECT_FALSE(m.feature->worker_running());
  m.partner(text_offer(1, "ignored"));
  m.until([] { return true; });
  EXPECT_EQ(m.clipboard_text(), "");
}

TEST(ClipboardFeature, SettingsTakeEffectOnTheRunningWorker) {
  Machine m;
  m.connect(9);
  m.h.e().config.clipboard.receive = false;
  m.feature->settings_applied(*m.h.e().host, m.h.e().config);
  m.partner(text_offer(2, "refused"));
  m.store->copy({{"text/plain", bytes("marker")}});
  // The local change is handled after the refused offer: once it is offered, the offer had its turn.
  ASSERT_TRUE(m.until([&] { return !m.offers_sent().empty(); }));
  EXPECT_EQ(m.clipboard_text(), "marker");
  ui::AppState s;
  m.feature->snapshot(*m.h.e().host, s);
  EXPECT_TRUE(s.features.clipboard.enabled);
}

TEST(ClipboardFeature, HeldFilesWaitForThePointer) {
  Machine m([](engine::FeatureHost&) { return std::make_shared<TestSink>(); });
  m.connect(10);
  pb::Control files;
  files.mutable_clipboard_offer()->set_id(3);
  auto* e = files.mutable_clipboard_offer()->add_files();
  e->set_rel_path("report.pdf");
  e->set_size(10);
  m.partner(files);
  m.store->copy({{"text/plain", bytes("later")}});
  ASSERT_TRUE(m.until([&] { return !m.offers_sent().empty(); }));
  EXPECT_TRUE(m.store->content().virtual_files.empty()) << "nothing before the pointer arrives";
  // The copy above discarded the held offer; a new one waits for the pointer.
  m.partner(files);
  m.h.e().host->notify(engine::Notice::PointerArrived);
  ASSERT_TRUE(m.until([&] { return m.store->content().virtual_files.size() == 1; }));
}

TEST(ClipboardFeature, TheSessionsEndClearsTheDelayedFormatsAndEndsAWaitingPaste) {
  Machine m;
  m.connect(11);
  pb::Control html;
  html.mutable_clipboard_offer()->set_id(4);
  auto* f = html.mutable_clipboard_offer()->add_formats();
  f->set_mime("text/html");
  f->set_size(100);
  m.partner(html);
  ASSERT_TRUE(m.until([&] { return !m.store->content().delayed.empty(); }));
  auto paste = std::async(std::launch::async, [&] { return m.store->paste("text/html"); });
  ASSERT_TRUE(m.until([&] {
    return std::any_of(m.session->sent.begin(), m.session->sent.end(), [](const auto& c) { return c.has_clipboard_request(); });
  }));
  engine::on_disconnected(m.h.e(), "gone");
  ASSERT_TRUE(m.until([&] { return m.store->content().delayed.empty(); }));
  EXPECT_EQ(paste.get(), std::unexpected(std::string("Verbindung zum Partner getrennt")));
  EXPECT_FALSE(m.feature->worker_running());
}

// The file transfer's clipboard service given to the running feature (the features' session
// starts come in either order) offers partner files as virtual files through it; without it
// they are refused, as is a list the receiver's path rule refuses. A local file copy is served
// under the names the offer announced.
TEST(ClipboardFeature, TheFileTransfersServiceCarriesPartnerFilesAndLocalCopies) {
  struct Service final : files::ClipboardFileService {
    std::vector<std::uint64_t> made;
    std::shared_ptr<files::ClipboardFileSource> make_clipboard_file_source(std::uint64_t id,
                                                                           std::vector<pb::FileEntry>) override {
      made.push_back(id);
      struct None final : files::ClipboardFileSource {
        std::expected<std::unique_ptr<files::ClipboardFileReader>, std::string> fetch_clipboard_file(std::uint32_t) override {
          return std::unexpected(std::string("Verbindung getrennt"));
        }
      };
      return std::make_shared<None>();
    }
    std::optional<std::vector<std::filesystem::path>> download_clipboard_files(std::uint64_t, std::vector<pb::FileEntry>) override {
      return std::nullopt;
    }
  };
  cv::test::TempDir dir;
  Machine m;
#ifndef _WIN32
  m.h.e().platform.files = platform::sim::make_host_file_access();
#endif
  m.h.e().config.clipboard.files_on_arrival = false;
  m.connect(12);
  auto service = std::make_shared<Service>();
  m.feature->set_file_service(service);

  pb::Control files;
  files.mutable_clipboard_offer()->set_id(5);
  auto* e = files.mutable_clipboard_offer()->add_files();
  e->set_rel_path("Bericht.pdf");
  e->set_size(10);
  m.partner(files);
  ASSERT_TRUE(m.until([&] { return m.store->content().virtual_files.size() == 1; }));
  EXPECT_EQ(service->made, std::vector<std::uint64_t>{5});
  auto pasted = m.store->paste_files(dir.path() / "hier");
  EXPECT_EQ(pasted, std::unexpected(std::string("Verbindung getrennt")));

  // A path the receiver would refuse leaves the clipboard as it is.
  e->set_rel_path("a/../b");
  files.mutable_clipboard_offer()->set_id(6);
  m.partner(files);
  m.feature->set_file_service(nullptr);
  files.mutable_clipboard_offer()->set_id(7);
  e->set_rel_path("ok.pdf");
  m.partner(files);
  m.store->copy({{"text/plain", bytes("marker")}});
  ASSERT_TRUE(m.until([&] { return !m.offers_sent().empty(); }));
  EXPECT_EQ(service->made, std::vector<std::uint64_t>{5}) << "neither the refused list nor one after the service went";

#ifndef _WIN32
  // A local copy of files (the host's file facility: native build): the offer announces the
  // names made safe, and the file transfer is served the same entries with their local paths.
  const auto top = dir.path() / "Ordner";
  std::filesystem::create_directories(top);
  std::ofstream(top / "a:b.txt") << "abc";
  m.store->copy_files({top.string()});
  ASSERT_TRUE(m.until([&] { return m.offers_sent().size() == 2; }));
  const auto offer = m.offers_sent()[1];
  ASSERT_EQ(offer.files_size(), 2);
  EXPECT_EQ(offer.files(1).rel_path(), "Ordner/a_b.txt");
  const auto served = m.feature->offer_files(offer.id());
  ASSERT_TRUE(served.has_value());
  ASSERT_EQ(served->size(), 2u);
  EXPECT_EQ((*served)[1].path, top / "a:b.txt");
  EXPECT_EQ((*served)[1].entry.rel_path(), "Ordner/a_b.txt");
  EXPECT_EQ((*served)[1].entry.size(), 3u);
  EXPECT_FALSE(m.feature->offer_files(offer.id() + 1).has_value());
#endif
}

}  // namespace
}  // namespace cv::clipboard

namespace cv::clipboard {
namespace {

// What the clipboard held when the agent's first session began stays unreported; a copy made in
// a session, and one made while none runs, is offered again as the next session starts.
TEST(ClipboardFeature, OwnCopiesOutliveTheSessionAndOlderContentStaysUnreported) {
  Machine m;
  m.store->copy({{"text/plain", bytes("before any session")}});
  m.connect_as(20, true, false);
  m.store->copy({{"text/plain", bytes("marker")}});
  ASSERT_TRUE(m.until([&] { return !m.offers_sent().empty(); }));
  ASSERT_EQ(m.offers_sent().size(), 1u);
  EXPECT_EQ(m.offers_sent()[0].inline_text(), "marker");
  EXPECT_FALSE(m.offers_sent()[0].session_start());

  // The link drops and comes back: the copy the partner may have lost is offered again.
  m.drop();
  m.connect_as(21, true, false);
  ASSERT_TRUE(m.until([&] { return !m.offers_sent().empty(); }));
  EXPECT_EQ(m.offers_sent()[0].inline_text(), "marker");
  EXPECT_TRUE(m.offers_sent()[0].session_start());

  // A copy made while no session runs goes out as the next one starts, once.
  m.drop();
  m.store->copy({{"text/html", bytes("<b>offline</b>")}, {"text/plain", bytes("offline")}});
  ASSERT_TRUE(m.until([&] {
    std::lock_guard ck(m.feature->carry()->mu);
    return m.feature->carry()->own_copy && m.feature->carry()->own_copy->text == "offline";
  }));
  m.connect_as(22, true, false);
  ASSERT_TRUE(m.until([&] { return !m.offers_sent().empty(); }));
  m.until([] { return true; });
  ASSERT_EQ(m.offers_sent().size(), 1u);
  EXPECT_EQ(m.offers_sent()[0].inline_text(), "offline");
  EXPECT_EQ(m.offers_sent()[0].formats_size(), 2);

  // Once the partner's offer was taken here there is nothing of this side's own to offer.
  m.partner(text_offer(5, "from the partner"));
  ASSERT_TRUE(m.until([&] { return m.clipboard_text() == "from the partner"; }));
  m.drop();
  m.connect_as(23, true, false);
  m.until([] { return true; });
  EXPECT_TRUE(m.offers_sent().empty());
}

// The partner's delayed content cannot be rendered once its session is gone: its text stays
// pasteable as plain text; content without a text goes, as before.
TEST(ClipboardFeature, APartnersTextOutlivesTheDrop) {
  Machine m;
  m.connect_as(30, false, true);
  auto html = text_offer(6, "kept");
  auto* f = html.mutable_clipboard_offer()->add_formats();
  f->set_mime("text/html");
  f->set_size(40);
  m.partner(html);
  ASSERT_TRUE(m.until([&] { return m.store->content().delayed.size() == 2; }));
  m.drop();
  ASSERT_TRUE(m.until([&] { return m.store->content().delayed.empty(); }));
  EXPECT_EQ(m.clipboard_text(), "kept");
  EXPECT_EQ(m.store->paste("text/html"), std::unexpected(std::string("nothing to paste as text/html")));
  // Not this side's own copy: the next session offers nothing.
  m.connect_as(31, false, true);
  m.until([] { return true; });
  EXPECT_TRUE(m.offers_sent().empty());
}

// Both sides start the session with a copy of their own from before it: by one rule both
// apply, the newer copy stays (by the ages the two sent), and of two made at about the same
// moment the PC's; a copy made since the session began beats any copy from before it. A table
// of who has what and whether the partner's start offer is taken here.
TEST(ClipboardFeature, WhenBothCopiedMeanwhileOneRuleDecides) {
  struct Case {
    const char* what;
    bool pc, partner_pc;
    bool own_before, own_since;
    std::chrono::seconds own_age;  // how long before the new session the own copy was made
    std::uint64_t partner_age_ms;
    bool taken;
  } cases[] = {
      {"laptop, nothing of its own", false, true, false, false, 0s, 0, true},
      {"laptop with its own copy of the same moment", false, true, true, false, 0s, 0, true},
      {"laptop whose own copy is newer", false, true, true, false, 0s, 60'000, false},
      {"laptop that copied since the start", false, true, false, true, 0s, 0, false},
      {"PC, nothing of its own", true, false, false, false, 0s, 0, true},
      {"PC with its own copy of the same moment", true, false, true, false, 0s, 900, false},
      {"PC whose own copy is a minute older", true, false, true, false, 60s, 0, true},
      {"PC that copied since the start", true, false, false, true, 0s, 0, false},
      // Two of one role: the smaller device id stays (this one's 1111... is smaller).
      {"two PCs, this one's id smaller", true, true, true, false, 0s, 0, false},
      {"two laptops, this one's id smaller", false, false, true, false, 0s, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    m.connect_as(40, c.pc, c.partner_pc);
    if (c.own_before) {
      m.store->copy({{"text/plain", bytes("own from before")}});
      ASSERT_TRUE(m.until([&] { return !m.offers_sent().empty(); }));
    }
    m.drop();
    m.h.clock.advance(c.own_age);
    m.connect_as(41, c.pc, c.partner_pc);
    if (c.own_since) {
      m.store->copy({{"text/plain", bytes("own since")}});
      ASSERT_TRUE(m.until([&] { return !m.offers_sent().empty(); }));
    }
    ASSERT_TRUE(m.until([&] { return m.offers_sent().size() == (c.own_before || c.own_since ? 1u : 0u); }));
    if (c.own_before) EXPECT_EQ(m.offers_sent()[0].age_ms(), static_cast<std::uint64_t>(c.own_age.count()) * 1000);
    // The worker takes the offers in order: once the later ordinary one (always taken) is on the
    // clipboard, the start offer had its turn, and the clipboard's writes tell whether it was
    // written too.
    const auto before = m.store->sequence();
    m.partner(start_offer(7, "the partner's from before", c.partner_age_ms));
    m.partner(text_offer(8, "a later copy there"));
    ASSERT_TRUE(m.until([&] { return m.clipboard_text() == "a later copy there"; }));
    EXPECT_EQ(m.store->sequence() - before, c.taken ? 2u : 1u);
  }
}

// A partner of a release before the start offer announces no capability for it and would take
// it as a fresh copy: it is offered nothing at the session's start and keeps its own copy. The
// copy here is still offered to the next partner that understands it.
TEST(ClipboardFeature, APartnerThatPredatesTheStartOfferIsSentNone) {
  Machine m;
  std::vector<std::string> caps;
  m.feature->capabilities(*m.h.e().host, caps);
  EXPECT_EQ(caps, (std::vector<std::string>{"clipboard.text", "clipboard.rich", std::string(kStartOfferCapability)}));
  m.connect_as(50, true, false);
  m.store->copy({{"text/plain", bytes("copied before the drop")}});
  ASSERT_TRUE(m.until([&] { return m.offers_sent().size() == 1; }));
  m.drop();
  m.store->copy({{"text/plain", bytes("copied while the link was down")}});
  // The backend's watch reports the copy on its own thread: taken once it is the carried copy.
  ASSERT_TRUE(m.until([&] {
    std::lock_guard ck(m.feature->carry()->mu);
    return m.feature->carry()->own_copy && m.feature->carry()->own_copy->text == "copied while the link was down";
  }));
  m.connect_as(51, true, false, false);
  m.until([] { return true; });
  EXPECT_TRUE(m.offers_sent().empty());
  // A copy made during the session is offered as ever.
  m.store->copy({{"text/plain", bytes("copied now")}});
  ASSERT_TRUE(m.until([&] { return m.offers_sent().size() == 1; }));
  EXPECT_FALSE(m.offers_sent()[0].session_start());
  m.drop();
  m.connect_as(52, true, false);
  ASSERT_TRUE(m.until([&] { return m.offers_sent().size() == 1; }));
  EXPECT_TRUE(m.offers_sent()[0].session_start());
  EXPECT_EQ(m.offers_sent()[0].inline_text(), "copied now");
}

// A copy another program made before the clipboard was first watched (while the agent was not
// running) is never offered; against a partner's copy from before the session it counts as
// made at the agent's start: it stays against one older than that start and gives way to one
// made since. A copy made here later, or the partner's content written, leaves it behind.
TEST(ClipboardFeature, ACopyFoundAtTheStartCountsFromTheAgentsStart) {
  struct Case {
    const char* what;
    bool pc;
    std::chrono::seconds since_start;  // from the agent's start to the session
    std::uint64_t partner_age_ms;
    bool taken;
  } cases[] = {
      {"the partner's copy is older than the agent's start", true, 2s, 6'000, false},
      {"the partner's copy was made after the agent started", true, 10s, 4'000, true},
      {"made within a second of the start, here the laptop: the PC's is taken", false, 2s, 2'500, true},
      {"made within a second of the start, here the PC: its own stays", true, 2s, 2'500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    m.store->copy({{"text/plain", bytes("found at the start")}});
    m.h.clock.advance(c.since_start);
    m.connect_as(60, c.pc, !c.pc);
    m.until([] { return true; });
    EXPECT_TRUE(m.offers_sent().empty()) << "what was found is not offered";
    const auto before = m.store->sequence();
    m.partner(start_offer(7, "the partner's from before", c.partner_age_ms));
    m.partner(text_offer(8, "a later copy there"));
    ASSERT_TRUE(m.until([&] { return m.clipboard_text() == "a later copy there"; }));
    EXPECT_EQ(m.store->sequence() - before, c.taken ? 2u : 1u);
  }
  // Once the partner's content replaced it, nothing found stays against the next start offer.
  Machine m;
  m.store->copy({{"text/plain", bytes("found at the start")}});
  m.connect_as(70, false, true);
  m.partner(text_offer(1, "the partner's, taken"));
  ASSERT_TRUE(m.until([&] { return m.clipboard_text() == "the partner's, taken"; }));
  m.drop();
  m.connect_as(71, false, true);
  m.partner(start_offer(2, "the partner's from before", 600'000));
  ASSERT_TRUE(m.until([&] { return m.clipboard_text() == "the partner's from before"; }));
  // Without anything found, a copy that was on the clipboard before is this side's own: an
  // empty clipboard at the start leaves the partner's start offer to be taken.
  Machine empty;
  empty.connect_as(80, false, true);
  empty.partner(start_offer(3, "the partner's from before", 600'000));
  ASSERT_TRUE(empty.until([&] { return empty.clipboard_text() == "the partner's from before"; }));
}

}  // namespace
}  // namespace cv::clipboard
