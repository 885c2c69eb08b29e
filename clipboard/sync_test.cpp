// Clipboard synchronisation: what a local change offers, what a partner offer puts on the
// clipboard, and every refusal with its text.
#include <gtest/gtest.h>

#include <fstream>

#include "base/temp_dir_for_test.hpp"
#include "clipboard/sync.hpp"

namespace cv::clipboard {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardEvent;
using platform::ClipFormat;
using platform::PlatformError;

// A clipboard that records what was put on it and answers reads from a map.
class RecordingBackend final : public platform::ClipboardBackend {
public:
  std::map<std::string, Bytes> content;
  std::vector<std::string> calls;
  std::shared_ptr<platform::ClipboardDataSource> source;
  std::shared_ptr<platform::VirtualFileSource> files;
  std::vector<ClipFormat> offered;
  std::optional<PlatformError> fail_writes;

  std::expected<void, PlatformError> start(platform::ClipboardEvents::Sender) override { return {}; }
  void shutdown() override {}
  std::expected<std::optional<Bytes>, PlatformError> read(const std::string& mime) override {
    calls.push_back("read " + mime);
    auto it = content.find(mime);
    if (it == content.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, PlatformError> write_text(const std::string& text) override {
    calls.push_back("write_text " + text);
    return done();
  }
  std::expected<void, PlatformError> offer(std::vector<ClipFormat> f, std::shared_ptr<platform::ClipboardDataSource> s) override {
    std::string c = "offer";
    for (const auto& x : f) c += " " + x.mime + ":" + std::to_string(x.size);
    calls.push_back(c);
    offered = f;
    source = std::move(s);
    return done();
  }
  std::expected<void, PlatformError> offer_virtual_files(std::vector<platform::FileEntry> f,
                                                         std::shared_ptr<platform::VirtualFileSource> s) override {
    calls.push_back("offer_virtual_files " + std::to_string(f.size()));
    files = std::move(s);
    return done();
  }
  std::expected<void, PlatformError> set_file_list(std::vector<std::string> p) override {
    calls.push_back("set_file_list " + std::to_string(p.size()));
    return done();
  }

private:
  std::expected<void, PlatformError> done() {
    if (fail_writes) return std::unexpected(*fail_writes);
    return {};
  }
};

class FakeFetcher final : public PartnerFetcher {
public:
  std::vector<std::string> asked;
  std::expected<Bytes, ClipError> answer = Bytes{'x'};
  std::expected<Bytes, ClipError> fetch(std::uint64_t id, const std::string& mime, std::uint64_t max_bytes) override {
    asked.push_back(std::to_string(id) + " " + mime + " " + std::to_string(max_bytes));
    return answer;
  }
};

class TestSink final : public ClipboardFileSink {
public:
  bool provide = true;
  std::vector<std::uint64_t> asked;
  std::shared_ptr<platform::VirtualFileSource> virtual_files(std::uint64_t id, const std::vector<platform::FileEntry>&) override {
    asked.push_back(id);
    if (!provide) return nullptr;
    return std::make_shared<Source>();
  }
  std::expected<std::vector<std::filesystem::path>, std::string> download_files(std::uint64_t,
                                                                               const std::vector<platform::FileEntry>& f) override {
    if (f.size() > 1) return std::unexpected(std::string("nope"));
    return std::vector<std::filesystem::path>{"/tmp/a"};
  }
  struct Source final : platform::VirtualFileSource {
    std::expected<std::unique_ptr<platform::ByteReader>, PlatformError> open(std::size_t) override {
      return std::unexpected(PlatformError::other("unused"));
    }
  };
};

struct Fixture {
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
  ManualClock clock;
  std::vector<std::string> statuses;
  std::unique_ptr<ClipboardSync> sync;

  explicit Fixture(ClipboardSettings s = {}) {
    ClipboardSyncDeps d;
    d.backend = backend;
    d.fetcher = fetcher;
    d.settings = s;
    d.first_offer_id = 4097;
    d.clock = &clock;
    d.on_status = [this](const std::string& t) { statuses.push_back(t); };
    sync = std::make_unique<ClipboardSync>(std::move(d));
  }
  std::optional<corvane::v1::ClipboardOffer> local(ClipboardEvent ev) { return offer_local_clipboard(*sync, ev); }
  std::string last_status() const { return statuses.empty() ? "" : statuses.back(); }
};

ClipboardEvent text_event(std::string t) { return {{{"text/plain", t.size()}}, {}, t, false}; }

corvane::v1::ClipboardOffer partner(std::initializer_list<std::pair<std::string, std::uint64_t>> formats, std::string inline_text = {}) {
  corvane::v1::ClipboardOffer o;
  o.set_id(77);
  for (const auto& [m, sz] : formats) {
    auto* f = o.add_formats();
    f->set_mime(m);
    f->set_size(sz);
  }
  o.set_inline_text(inline_text);
  return o;
}

TEST(LocalChange, TextTravelsInlineBelowTheEagerLimit) {
  ClipboardSettings s;
  s.eager_limit_bytes = 1024 * 1024;
  Fixture f(s);
  auto o = f.local(text_event(std::string(1'048'575, 'a')));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->inline_text().size(), 1'048'575u);
  EXPECT_EQ(o->id(), 4097u);
  auto big = f.local(text_event(std::string(1'048'576, 'b')));
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->inline_text().empty());
  ASSERT_EQ(big->formats_size(), 1);
  EXPECT_EQ(big->formats(0).size(), 1'048'576u);
  EXPECT_EQ(big->id(), 4098u) << "ids of one session are consecutive";
  EXPECT_FALSE(big->sensitive());
}

TEST(LocalChange, WithoutTextInTheEventSmallTextIsReadForTheOffer) {
  Fixture f;
  f.backend->content["text/plain"] = {'h', 'i'};
  auto o = f.local({{{"text/plain", 2}, {"text/html", 0}}, {}, std::nullopt, false});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->inline_text(), "hi");
  EXPECT_EQ(o->formats_size(), 2);
  EXPECT_EQ(f.backend->calls, (std::vector<std::string>{"read text/plain"}));
}

TEST(LocalChange, RefusalsCarryTheirTexts) {
  struct Case {
    std::string name;
    ClipboardSettings settings;
    ClipboardEvent ev;
    std::string status;
  };
  ClipboardSettings no_images, no_send, small, no_files;
  no_images.sync_images = false;
  no_send.send = false;
  small.max_bytes = 100;
  no_files.sync_files = false;
  const std::vector<Case> cases = {
      {"sensitive", {}, {{{"text/plain", 3}}, {}, std::nullopt, true}, "Sensibler Inhalt (z. B. Passwort-Manager) wird nicht synchronisiert"},
      {"send off", no_send, text_event("abc"), "Senden der Zwischenablage ist deaktiviert"},
      {"images off", no_images, {{{"image/png", 0}}, {}, std::nullopt, false}, "Die kopierten Formate sind in den Einstellungen deaktiviert"},
      {"nothing supported", {}, {{{"application/pdf", 9}}, {}, std::nullopt, false}, "Kein synchronisierbares Format in der Zwischenablage"},
      {"too large", small, {{{"text/plain", 101}}, {}, std::nullopt, false}, "Inhalt zu groß (0.0 MiB > Limit 0.0 MiB)"},
      {"files with files off", no_files, {{{"text/uri-list", 0}}, {"/x"}, std::nullopt, false},
       "Die kopierten Formate sind in den Einstellungen deaktiviert"},
      {"files unreadable", {}, {{}, {"/no/such/file"}, std::nullopt, false}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.settings);
    EXPECT_FALSE(f.local(c.ev));
    if (!c.status.empty()) {
      EXPECT_EQ(f.last_status(), c.status);
    }
  }
  ClipboardSettings half;
  half.max_bytes = 536'870'912;
  Fixture f(half);
  EXPECT_FALSE(f.local({{{"image/png", 600'000'000}}, {}, std::nullopt, false}));
  EXPECT_EQ(f.last_status(), "Inhalt zu groß (572.2 MiB > Limit 512.0 MiB)");
  EXPECT_TRUE(f.local({{{"image/png", 536'870'912}}, {}, std::nullopt, false})) << "a size equal to the limit is offered";
  Fixture g;
  EXPECT_FALSE(g.local({{}, {"/no/such/file"}, std::nullopt, false}));
  EXPECT_TRUE(g.last_status().starts_with("Dateien nicht lesbar: Nicht lesbar /no/such/file")) << g.last_status();
}

TEST(LocalChange, FileOffersCarryOnlyTheFiles) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "docs" / "sub");
  std::ofstream(dir.path() / "docs" / "sub" / "a.txt") << "hello";
  std::ofstream(dir.path() / "b.bin") << "xy";
  Fixture f;
  auto o = f.local({{{"text/uri-list", 0}, {"text/plain", 5}}, {(dir.path() / "docs").string(), (dir.path() / "b.bin").string()},
                    "hello", false});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->formats_size(), 0);
  EXPECT_TRUE(o->inline_text().empty());
  std::vector<std::string> paths;
  for (const auto& e : o->files()) paths.push_back(e.rel_path() + (e.is_dir() ? "/" : ":" + std::to_string(e.size())));
  EXPECT_EQ(paths, (std::vector<std::string>{"docs/", "docs/sub/", "docs/sub/a.txt:5", "b.bin:2"}));
  auto files = clipboard_offer_files(*f.sync, o->id());
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 4u);
  EXPECT_FALSE(clipboard_offer_files(*f.sync, o->id() + 1));
  std::filesystem::remove_all(dir.path() / "docs");
  EXPECT_FALSE(f.local({{}, {(dir.path() / "docs").string()}, std::nullopt, false}));
#ifndef _WIN32
  // Only a link was copied: it is skipped, and nothing readable is left.
  std::filesystem::create_symlink(dir.path() / "b.bin", dir.path() / "link");
  EXPECT_FALSE(f.local({{}, {(dir.path() / "link").string()}, std::nullopt, false}));
  EXPECT_EQ(f.last_status(), "Keine lesbaren Dateien in der Zwischenablage");
#endif
}

TEST(EchoKeys, OnlyAWrittenTextIsSuppressedAndOnlyFor2Seconds) {
  Fixture f;
  accept_partner_offer(*f.sync, partner({{"text/plain", 5}}, "hello"));
  ASSERT_EQ(f.backend->calls, (std::vector<std::string>{"write_text hello"}));
  EXPECT_FALSE(f.local(text_event("hello"))) << "the own write coming back";
  EXPECT_TRUE(f.statuses.empty());
  f.clock.advance(2s);
  EXPECT_TRUE(f.local(text_event("hello")));
}

TEST(EchoKeys, ARealCopyOfTheSameFormatsOrOfFilesIsStillOffered) {
  test::TempDir dir;
  std::ofstream(dir.path() / "f") << "1";
  Fixture f;
  accept_partner_offer(*f.sync, partner({{"image/png", 100}, {"text/html", 10}}));
  ASSERT_EQ(f.backend->calls.back(), "offer image/png:100 text/html:10");
  // Within 2 s the user copies another picture with HTML: that is a change, not an echo.
  EXPECT_TRUE(f.local({{{"text/html", 0}, {"image/png", 0}}, {}, std::nullopt, false}));
  auto files = partner({});
  auto* e = files.add_files();
  e->set_rel_path("x.txt");
  e->set_size(1);
  ClipboardSettings now;
  now.files_on_arrival = false;
  Fixture g(now);
  set_clipboard_sink(*g.sync, std::make_shared<TestSink>());
  accept_partner_offer(*g.sync, files);
  ASSERT_EQ(g.backend->calls.back(), "offer_virtual_files 1");
  EXPECT_TRUE(g.local({{{"text/uri-list", 0}}, {(dir.path() / "f").string()}, std::nullopt, false}));
}

TEST(ServeRequest, OnlyTheCurrentOfferIsServed) {
  Fixture f;
  f.backend->content["text/html"] = {'<', 'b', '>'};
  auto o = f.local({{{"text/html", 3}}, {}, std::nullopt, false});
  ASSERT_TRUE(o);
  EXPECT_EQ(serve_clipboard_request(*f.sync, o->id(), "text/html"), (Bytes{'<', 'b', '>'}));
  EXPECT_FALSE(serve_clipboard_request(*f.sync, o->id() - 1, "text/html"));
  EXPECT_FALSE(serve_clipboard_request(*f.sync, o->id(), "image/png"));
  f.backend->content["text/html"] = Bytes(101, 'x');
  ClipboardSettings small;
  small.max_bytes = 100;
  apply_settings(*f.sync, small);
  EXPECT_FALSE(serve_clipboard_request(*f.sync, o->id(), "text/html"));
  EXPECT_EQ(f.last_status(), "Inhalt zu groß (0.0 MiB > Limit 0.0 MiB)");
  small.send = false;
  apply_settings(*f.sync, small);
  EXPECT_FALSE(current_offer_id(*f.sync)) << "send off discards the offer";
}

TEST(PartnerOffer, InlineTextIsWrittenAndOtherFormatsWaitForThePaste) {
  Fixture f;
  accept_partner_offer(*f.sync, partner({{"text/html", 20}, {"text/plain", 5}}, "hello"));
  ASSERT_EQ(f.backend->calls, (std::vector<std::string>{"offer text/html:20 text/plain:5"}));
  EXPECT_EQ(f.backend->source->fetch("text/plain"), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_TRUE(f.fetcher->asked.empty()) << "plain text came with the offer";
  EXPECT_EQ(f.backend->source->fetch("text/html"), (Bytes{'x'}));
  EXPECT_EQ(f.fetcher->asked, (std::vector<std::string>{"77 text/html 536870912"}));
  auto missing = f.backend->source->fetch("image/png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Format image/png wurde nicht angeboten");

  Fixture g;
  accept_partner_offer(*g.sync, partner({{"text/html", 20}}, "hi"));
  EXPECT_EQ(g.backend->calls, (std::vector<std::string>{"offer text/html:20 text/plain:2"}));
}

TEST(PartnerOffer, PasteFailuresReachTheDataSourceAsTheirTexts) {
  struct Case {
    std::expected<Bytes, ClipError> answer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::unexpected(ClipError{ClipError::Kind::Timeout, {}}), "Zeitüberschreitung beim Abruf aus der Zwischenablage des Partners"},
      {std::unexpected(ClipError{ClipError::Kind::Gone, {}}), "Inhalt nicht mehr verfügbar"},
      {std::unexpected(ClipError{ClipError::Kind::Disconnected, {}}), "Verbindung zum Partner getrennt"},
      {std::unexpected(ClipError{ClipError::Kind::Other, "stream reset"}), "stream reset"},
      {Bytes(101, 0), "Antwort überschreitet das Größenlimit"},
  };
  ClipboardSettings small;
  small.max_bytes = 100;
  for (const auto& c : cases) {
    Fixture f(small);
    f.fetcher->answer = c.answer;
    accept_partner_offer(*f.sync, partner({{"image/png", 50}}));
    ASSERT_TRUE(f.backend->source);
    auto r = f.backend->source->fetch("image/png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(PartnerOffer, RefusalsLeaveTheClipboardAlone) {
  struct Case {
    std::string name;
    ClipboardSettings settings;
    corvane::v1::ClipboardOffer offer;
    std::string status;
  };
  ClipboardSettings no_receive, no_images, small;
  no_receive.receive = false;
  no_images.sync_images = false;
  small.max_bytes = 1024 * 1024;
  auto sensitive = partner({{"text/plain", 1}}, "x");
  sensitive.set_sensitive(true);
  const std::vector<Case> cases = {
      {"receive off", no_receive, partner({{"text/plain", 1}}, "x"), "Empfang der Zwischenablage ist deaktiviert"},
      {"sensitive", {}, sensitive, "Sensibler Inhalt wird nicht übernommen"},
      {"nothing supported", {}, partner({{"application/pdf", 1}, {"text/x", 1}}), "Angebot des Partners enthält kein unterstütztes Format"},
      {"images off", no_images, partner({{"image/png", 1}}), "Die Formate des Partners sind in den Einstellungen deaktiviert"},
      {"too large", small, partner({{"image/png", 3 * 1024 * 1024}}), "Inhalt des Partners zu groß (3.0 MiB > Limit 1.0 MiB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.settings);
    accept_partner_offer(*f.sync, c.offer);
    EXPECT_TRUE(f.backend->calls.empty());
    EXPECT_EQ(f.last_status(), c.status);
  }
  Fixture f;
  f.backend->fail_writes = PlatformError::other("busy");
  accept_partner_offer(*f.sync, partner({{"text/plain", 1}}, "x"));
  EXPECT_EQ(f.last_status(), "Zwischenablage konnte nicht beschrieben werden: busy");
}

TEST(PartnerFiles, HeldUntilThePointerArrivesAndCheckedBeforeUse) {
  auto file_offer = [](std::uint64_t id, std::string path) {
    auto o = partner({});
    o.set_id(id);
    o.add_files()->set_rel_path(std::move(path));
    return o;
  };
  Fixture f;
  auto sink = std::make_shared<TestSink>();
  set_clipboard_sink(*f.sync, sink);
  accept_partner_offer(*f.sync, file_offer(1, "a.txt"));
  accept_partner_offer(*f.sync, file_offer(2, "b.txt"));
  EXPECT_TRUE(f.backend->calls.empty()) << "nothing before the pointer arrives";
  apply_pending_offer(*f.sync);
  EXPECT_EQ(f.backend->calls, (std::vector<std::string>{"offer_virtual_files 1"}));
  EXPECT_EQ(sink->asked, (std::vector<std::uint64_t>{2})) << "the later offer replaced the earlier";
  apply_pending_offer(*f.sync);
  EXPECT_EQ(f.backend->calls.size(), 1u);

  accept_partner_offer(*f.sync, file_offer(3, "c.txt"));
  accept_partner_offer(*f.sync, partner({{"text/plain", 1}}, "x"));
  apply_pending_offer(*f.sync);
  EXPECT_EQ(f.backend->calls.back(), "write_text x") << "a text offer discarded the held files";

  ClipboardSettings now;
  now.files_on_arrival = false;
  for (const auto& [path, why] : std::vector<std::pair<std::string, std::string>>{
           {"/etc/passwd", "absolute path rejected: /etc/passwd"}, {"a/../b", "unsafe path component in a/../b"}}) {
    Fixture g(now);
    set_clipboard_sink(*g.sync, std::make_shared<TestSink>());
    accept_partner_offer(*g.sync, file_offer(4, path));
    EXPECT_TRUE(g.backend->calls.empty());
    EXPECT_EQ(g.last_status(), "Ungültige Dateiliste des Partners (" + why + ")");
  }
  Fixture none(now);
  accept_partner_offer(*none.sync, file_offer(5, "a"));
  EXPECT_EQ(none.last_status(), "Dateiübertragung ist nicht verfügbar");
  ClipboardSettings off = now;
  off.sync_files = false;
  Fixture nofiles(off);
  accept_partner_offer(*nofiles.sync, file_offer(6, "a"));
  EXPECT_EQ(nofiles.last_status(), "Dateiübertragung über die Zwischenablage ist deaktiviert");
  Fixture declines(now);
  auto declining = std::make_shared<TestSink>();
  declining->provide = false;
  set_clipboard_sink(*declines.sync, declining);
  accept_partner_offer(*declines.sync, file_offer(7, "a"));
  EXPECT_EQ(declines.backend->calls.back(), "set_file_list 1");
  auto two = file_offer(8, "a");
  two.add_files()->set_rel_path("b");
  accept_partner_offer(*declines.sync, two);
  EXPECT_EQ(declines.last_status(), "Dateien des Partners konnten nicht bereitgestellt werden");
}

TEST(Settings, FilesOnArrivalNeedsInputSharing) {
  config::Config c;
  c.clipboard.files_on_arrival = true;
  c.input.enabled = false;
  c.clipboard.max_size_mb = 2;
  c.clipboard.eager_limit_kb = 3;
  const auto s = settings_from_config(c);
  EXPECT_FALSE(s.files_on_arrival);
  EXPECT_EQ(s.max_bytes, 2u * 1048576);
  EXPECT_EQ(s.eager_limit_bytes, 3u * 1024);
  const auto base = ClipboardSync::offer_id_base(Clock::system::time_point{std::chrono::milliseconds(1000)});
  EXPECT_EQ(base, (1000u << 12) + 1);
  EXPECT_EQ(base % 2, 1u);
  EXPECT_EQ(ClipboardSync::offer_id_base(Clock::system::time_point{std::chrono::milliseconds(-5)}), 1u);
}

// Two sides that both start a session with a copy from before it decide from the same two ages
// and opposite roles: exactly one copy stays, whatever the ages (an independent check of the
// rule, over ages around its one-second band).
TEST(OwnCopyStays, ExactlyOneSideKeepsItsCopy) {
  const std::uint64_t ages[] = {0, 1, 999, 1000, 1001, 1999, 2000, 2001, 60'000, 86'400'000};
  for (auto a : ages)
    for (auto b : ages)
      for (bool wins : {false, true}) {
        EXPECT_NE(own_copy_stays(a, b, wins), own_copy_stays(b, a, !wins)) << a << " " << b << " " << wins;
      }
  EXPECT_TRUE(own_copy_stays(0, 60'000, false)) << "the newer copy stays";
  EXPECT_FALSE(own_copy_stays(60'000, 0, true)) << "the older copy goes, even the PC's";
  EXPECT_TRUE(own_copy_stays(500, 1400, true)) << "about the same moment: the role decides";
  EXPECT_FALSE(own_copy_stays(500, 1400, false));
}

}  // namespace
}  // namespace cv::clipboard
