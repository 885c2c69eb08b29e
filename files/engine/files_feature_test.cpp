#include "files/engine/files_feature.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/blake3.hpp"
#include "files/engine/two_engines_for_test.hpp"
#include "files/names.hpp"
#include "files/sha256.hpp"

namespace cv::files {
namespace {

namespace fs = std::filesystem;
namespace pb = corvane::v1;
using test::Side;
using test::TwoEngines;

void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string get(const fs::path& p) { return cv::read_file(p).value_or(""); }
std::vector<std::uint8_t> sha256_of(std::string_view bytes, const fs::path& scratch) {
  put(scratch, bytes);
  auto d = *sha256_file(scratch);
  fs::remove(scratch);
  return {d.begin(), d.end()};
}
std::string hex_upper(const std::vector<std::uint8_t>& b) {
  std::string out;
  for (auto v : b) out += fmt::format("{:02X}", v);
  return out;
}

std::optional<TransferInfo> entry(const Side& s, std::uint64_t id) {
  for (auto& t : s.feature->manager()->snapshot()) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}
bool ended(const Side& s, std::uint64_t id) {
  auto t = entry(s, id);
  return t && !t->running();
}

// Catches what file transfer hands to the update code.
struct UpdateCatcher final : engine::Feature {
  std::string_view name() const override { return "updates"; }
  bool event(engine::FeatureHost&, engine::FeatureEvent& ev) override {
    if (auto* u = dynamic_cast<UpdatePackageReceived*>(&ev)) {
      received.emplace_back(u->path, u->version);
      return true;
    }
    return false;
  }
  std::vector<std::pair<fs::path, std::string>> received;
};

struct Pair : ::testing::Test {
  TwoEngines t;
  std::shared_ptr<UpdateCatcher> catcher = std::make_shared<UpdateCatcher>();
  std::optional<net::TransportSettings> transport;  // the product's unless a test says otherwise
  void SetUp() override {
    t.b.h.install(catcher);
    ASSERT_TRUE(t.connect(transport));
  }
  std::uint64_t send(std::vector<std::string> paths, std::string hint = "") {
    std::optional<engine::UiReply> reply;
    t.a.feature->start_send_files(*t.a.h.e().host, std::move(paths), std::move(hint),
                                  [&](engine::UiReply r) { reply = std::move(r); });
    EXPECT_TRUE(t.pump_until([&] { return reply.has_value(); }));
    EXPECT_TRUE(reply && reply->has_value()) << (reply && !reply->has_value() ? reply->error() : "");
    return reply && reply->has_value() ? (**reply)["transfer_id"].get<std::uint64_t>() : 0;
  }
  fs::path src(const std::string& rel, std::string_view bytes) {
    const fs::path p = t.a.dir.path() / "src" / rel;
    put(p, bytes);
    return p;
  }
  // Offers folder `dir` with `files` (rel_path, bytes) as a partner would, without the walk,
  // which could not give such names on every file system.
  std::uint64_t offer_by_hand(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<SourceFile> sources(1);
    sources[0].path = t.a.dir.path() / "src";
    sources[0].entry.set_rel_path(dir);
    sources[0].entry.set_is_dir(true);
    std::uint64_t total = 0;
    for (const auto& [rel, bytes] : files) {
      SourceFile f;
      f.path = src(fmt::format("by_hand/{}", next_source_++), bytes);
      f.entry.set_rel_path(rel);
      f.entry.set_size(bytes.size());
      total += bytes.size();
      sources.push_back(std::move(f));
    }
    auto& manager = *t.a.feature->manager();
    const std::uint64_t id = manager.next_transfer_id();
    pb::Control offer;
    offer.mutable_send_files()->set_transfer_id(id);
    for (const auto& f : sources) *offer.mutable_send_files()->add_files() = f.entry;
    {
      auto tables = t.a.feature->tables();
      std::lock_guard lk(tables->outgoing_mu);
      tables->outgoing.insert_or_assign(
          id, OutgoingTransfer{sources, manager.add(id, "send", dir, files.size(), total, std::nullopt)});
    }
    t.a.link->send_control(std::move(offer));
    return id;
  }
  // What folder `dir` of the receiver holds: each file's size and digest, with no part file.
  std::multiset<std::string> received_in(const fs::path& dir) {
    std::multiset<std::string> got;
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_NE(e.path().extension(), ".part") << e.path();
      got.insert(print(get(e.path())));
    }
    return got;
  }
  static std::string print(std::string_view bytes) { return fmt::format("{} bytes, {}", bytes.size(), to_hex(blake3(bytes))); }
  std::multiset<std::string> printed(const std::vector<std::pair<std::string, std::string>>& files) {
    std::multiset<std::string> out;
    for (const auto& f : files) out.insert(print(f.second));
    return out;
  }

private:
  int next_source_ = 0;
};

TEST_F(Pair, FolderArrivesAndBothSidesEnd) {
  std::string big(1'000'001, 'q');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
  src("Baum/a.txt", "a");
  src("Baum/b/c.bin", big);
  src("Baum/d/e", "");
  for (int i = 0; i < 5; ++i) src(fmt::format("Baum/f/{}", i), std::string(i * 1000, 'x'));
  const auto id = send({(t.a.dir.path() / "src" / "Baum").string()});
  ASSERT_TRUE(t.pump_until([&] { return ended(t.b, id) && ended(t.a, id); }));
  EXPECT_EQ(entry(t.b, id)->status, "done");
  EXPECT_EQ(entry(t.a, id)->status, "done");
  EXPECT_EQ(entry(t.b, id)->files, 8u);
  EXPECT_EQ(get(t.b.inbox / "Baum" / "b" / "c.bin"), big);
  EXPECT_EQ(entry(t.b, id)->path, t.b.inbox.string());
  const auto notes = t.b.notifications();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().text, "Empfangen: Baum");
  // Every permit came back: nothing is left in the tables.
  EXPECT_TRUE(t.b.feature->tables()->receive.empty());
  EXPECT_TRUE(t.a.feature->tables()->outgoing.empty());
}

// Entries under one rel_path, or under rel_paths equal but for case, come from a partner whose
// file system tells such names apart (or makes them equal by repairing them, as "a:b" and
// "a?b"). The offer is made here by hand from files any file system can hold: a Windows one
// cannot hold those names, and is the one where "a_b" and "A_B" are one file. Each entry is
// written after the other, never into one part file at once, and each arrives whole.
TEST_F(Pair, EntriesWithOneNameNeverShareAPartFile) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"D/a_b", std::string(700'000, '1')},
      {"D/a_b", std::string(900'000, '2')},
      {"D/A_B", std::string(500'000, '3')},
  };
  const auto id = offer_by_hand("D", files);
  ASSERT_TRUE(t.pump_until([&] { return ended(t.b, id) && ended(t.a, id); }));
  EXPECT_EQ(entry(t.b, id)->status, "done") << entry(t.b, id)->error.value_or("");
  EXPECT_EQ(entry(t.a, id)->status, "done");
  // Which entry got which name depends on the order they ended in, and on whether the file
  // system tells case apart: every entry's bytes are there, each in a file of its own.
  EXPECT_EQ(received_in(t.b.inbox / "D"), printed(files));
}

// A part file left by an earlier attempt cannot be resumed by entries that share its name:
// whichever is written first takes it over, and the others would resume bytes that are not
// theirs, or that are gone. Each such entry is asked for from its start and arrives whole.
TEST_F(Pair, EntriesWithOneNameDoNotResumeTheirSharedPartFile) {
  const std::string first(700'000, '1'), second(900'000, '2');
  put(t.b.inbox / "D" / "a_b.part", first.substr(0, kBlockLen));
  const std::vector<std::pair<std::string, std::string>> files = {{"D/a_b", first}, {"D/a_b", second}};
  const auto id = offer_by_hand("D", files);
  ASSERT_TRUE(t.pump_until([&] { return ended(t.b, id) && ended(t.a, id); }));
  EXPECT_EQ(entry(t.b, id)->status, "done") << entry(t.b, id)->error.value_or("");
  EXPECT_EQ(received_in(t.b.inbox / "D"), printed(files));
}

// A file offered while a stream of another transfer is writing the part file of the same name:
// its bytes there are the other file's, so it is not resumed from them. Both arrive whole.
TEST_F(Pair, AFileWhosePartFileIsBeingWrittenIsNotResumedFromIt) {
  std::string big(24'000'000, 'b');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i);
  const std::string other(1'000'000, 'o');
  const auto first = send({src("one/big.bin", big).string()});
  ASSERT_TRUE(t.pump_until([&] { return entry(t.b, first) && entry(t.b, first)->done_bytes >= 8 * kBlockLen; }));
  ASSERT_FALSE(ended(t.b, first));
  const auto second = send({src("two/big.bin", other).string()});
  ASSERT_TRUE(t.pump_until([&] { return ended(t.b, first) && ended(t.b, second); }));
  EXPECT_EQ(entry(t.b, first)->status, "done") << entry(t.b, first)->error.value_or("");
  EXPECT_EQ(entry(t.b, second)->status, "done") << entry(t.b, second)->error.value_or("");
  EXPECT_EQ(received_in(t.b.inbox), (std::multiset<std::string>{print(big), print(other)}));
}

// Windows a few blocks wide: data that streams waiting for their part file hold unread fills
// them soon.
struct NarrowPair : Pair {
  NarrowPair() {
    transport.emplace();
    transport->stream_receive_window = 1u << 20;
    transport->receive_window = 2u << 20;
  }
};

// While one entry writes the part file, the others with its name, or its name but for case, wait;
// had their data been asked for at once, what they hold unread would take all of the
// connection's window, and the entry being written would wait for data that can no longer come.
TEST_F(NarrowPair, EntriesWithOneNameDoNotStallTheConnection) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto* rel : {"D/a_b", "D/A_B", "D/a_b"}) files.emplace_back(rel, std::string(4'000'000, static_cast<char>('1' + files.size())));
  files.emplace_back("D/other", std::string(3'000'000, 'o'));
  const auto id = offer_by_hand("D", files);
  ASSERT_TRUE(t.pump_until([&] { return ended(t.b, id) && ended(t.a, id); }));
  EXPECT_EQ(entry(t.b, id)->status, "done") << entry(t.b, id)->error.value_or("");
  EXPECT_EQ(received_in(t.b.inbox / "D"), printed(files));
}

// Transfers of one name sent while the first is being written take turns on its part file in
// the same way: the later ones are asked for once the part file is free, not left waiting with
// their data.
TEST_F(NarrowPair, TransfersOfOneNameDoNotStallTheConnection) {
  std::multiset<std::string> sent;
  std::vector<std::uint64_t> ids;
  for (char c : {'1', '2', '3'}) {
    const std::string bytes(8'000'000, c);
    sent.insert(print(bytes));
    ids.push_back(send({src(fmt::format("{}/big.bin", c), bytes).string()}));
    if (ids.size() == 1) {
      ASSERT_TRUE(t.pump_until([&] { return entry(t.b, ids[0]) && entry(t.b, ids[0])->done_bytes > 0; }));
    }
  }
  ASSERT_FALSE(ended(t.b, ids[0])) << "the first was written before the others came";
  ASSERT_TRUE(t.pump_until([&] { return std::ranges::all_of(ids, [&](auto id) { return ended(t.b, id) && ended(t.a, id); }); }));
  for (auto id : ids) EXPECT_EQ(entry(t.b, id)->status, "done") << entry(t.b, id)->error.value_or("");
  EXPECT_EQ(received_in(t.b.inbox), sent);
}

#ifndef _WIN32
// The same through the sender's own walk: only a non-Windows file system can hold these names
// at all, and the walk repairs both to "a_b".
TEST_F(Pair, ChildrenRepairedToOneNameArriveUnderTwoNames) {
  const std::string one(700'000, '1'), two(900'000, '2');
  src("D/a:b", one);
  src("D/a?b", two);
  const auto id = send({(t.a.dir.path() / "src" / "D").string()});
  ASSERT_TRUE(t.pump_until([&] { return ended(t.b, id) && ended(t.a, id); }));
  EXPECT_EQ(entry(t.b, id)->status, "done");
  std::multiset<std::string> got = {get(t.b.inbox / "D" / "a_b"), get(t.b.inbox / "D" / "a_b (1)")};
  EXPECT_EQ(got, (std::multiset<std::string>{one, two}));
}
#endif

TEST_F(Pair, AcceptedUpdateGoesToUpdatesAndIsHandedOn) {
  const std::string installer(300'000, 'i');
  const auto sha = sha256_of(installer, t.a.dir.path() / "scratch");
  t.b.feature->set_accepted_update([&] { return AcceptedUpdate{"1.2.3", sha}; });
  const auto id = send({src("setup.exe", installer).string()}, "update:1.2.3:" + hex_upper(sha));
  ASSERT_TRUE(t.pump_until([&] { return ended(t.b, id) && ended(t.a, id) && !catcher->received.empty(); }));
  EXPECT_EQ(entry(t.b, id)->status, "done");
  const fs::path stored = t.b.h.e().paths.data_dir / "Updates" / "setup.exe";
  EXPECT_EQ(catcher->received.front(), std::make_pair(stored, std::string("1.2.3")));
  EXPECT_EQ(get(stored), installer);
}

// A package whose bytes differ from the accepted hash is not "done": it fails with the
// corrupt-update text on the receiver, the sender hears failed, and the file is gone.
TEST_F(Pair, CorruptUpdateFailsOnBothSides) {
  const std::string installer(300'000, 'i');
  const auto announced = sha256_of("something else", t.a.dir.path() / "scratch");
  t.b.feature->set_accepted_update([&] { return AcceptedUpdate{"1.2.3", announced}; });
  const auto id = send({src("setup.exe", installer).string()}, "update:1.2.3:" + hex_upper(announced));
  ASSERT_TRUE(t.pump_until([&] { return ended(t.b, id) && ended(t.a, id); }));
  EXPECT_EQ(entry(t.b, id)->status, "failed");
  EXPECT_EQ(entry(t.b, id)->error, "Das empfangene Update ist beschädigt und wurde verworfen.");
  EXPECT_EQ(entry(t.a, id)->status, "failed");
  EXPECT_EQ(entry(t.a, id)->error, "Fehler beim Empfänger");
  EXPECT_FALSE(fs::exists(t.b.h.e().paths.data_dir / "Updates" / "setup.exe"));
  EXPECT_TRUE(catcher->received.empty());
  bool told = false;
  for (const auto& n : t.b.notifications())
    told |= n.level == ui::NotificationLevel::error && n.text == "Das empfangene Update ist beschädigt und wurde verworfen.";
  EXPECT_TRUE(told);
}

// An update hint on anything but one top-level file is an ordinary offer.
TEST_F(Pair, UpdateHintOnAFolderIsAnOrdinaryOffer) {
  const std::string installer(10, 'i');
  const auto sha = sha256_of(installer, t.a.dir.path() / "scratch");
  t.b.feature->set_accepted_update([&] { return AcceptedUpdate{"1.2.3", sha}; });
  src("pkg/setup.exe", installer);
  const auto id = send({(t.a.dir.path() / "src" / "pkg").string()}, "update:1.2.3:" + hex_upper(sha));
  ASSERT_TRUE(t.pump_until([&] { return ended(t.b, id); }));
  EXPECT_EQ(entry(t.b, id)->status, "done");
  EXPECT_TRUE(fs::exists(t.b.inbox / "pkg" / "setup.exe"));
  EXPECT_TRUE(catcher->received.empty());
}

TEST_F(Pair, LostSessionFailsBothSidesAndKeepsThePartFile) {
  const auto id = send({src("big.bin", std::string(40'000'000, 'b')).string()});
  ASSERT_TRUE(t.pump_until([&] { return entry(t.b, id) && entry(t.b, id)->done_bytes >= 2 * kBlockLen; }));
  t.disconnect(t.a);
  t.disconnect(t.b);
  for (int i = 0; i < 50; ++i) t.pump();
  EXPECT_EQ(entry(t.a, id)->error, "Verbindung getrennt");
  EXPECT_EQ(entry(t.b, id)->error, "Verbindung getrennt");
  EXPECT_TRUE(fs::exists(t.b.inbox / "big.bin.part"));
  EXPECT_FALSE(fs::exists(t.b.inbox / "big.bin"));
}

TEST(UpdateHint, Table) {
  const std::vector<std::uint8_t> sha(32, 0xAB);
  std::string hex, upper;
  for (int i = 0; i < 32; ++i) hex += "ab", upper += "AB";
  const std::optional<AcceptedUpdate> accepted = AcceptedUpdate{"2.0", sha};
  pb::SendFiles one;
  one.add_files()->set_rel_path("setup.exe");
  pb::SendFiles two = one;
  two.add_files()->set_rel_path("other");
  pb::SendFiles folder;
  folder.add_files()->set_is_dir(true);
  folder.mutable_files(0)->set_rel_path("pkg");
  const std::string wrong = hex.substr(0, 63) + "a";
  struct Case {
    std::string hint;
    const pb::SendFiles* offer;
    bool applies;
  };
  const std::vector<Case> cases = {
      {"update:2.0:" + hex, &one, true},
      {"update:2.0:" + upper, &one, true},
      {"update:2.0:" + wrong, &one, false},
      {"update:2.00:" + hex, &one, false},
      {"update:2.0", &one, false},
      {"update:2.0:" + hex.substr(1), &one, false},
      {"update:2.0:" + hex.substr(2) + "zz", &one, false},
      {"Update:2.0:" + hex, &one, false},
      {"update:2.0:" + hex, &two, false},
      {"update:2.0:" + hex, &folder, false},
      {"", &one, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_hint_for(c.hint, *c.offer, accepted).has_value(), c.applies) << c.hint;
  }
  EXPECT_FALSE(update_hint_for("update:2.0:" + hex, one, std::nullopt).has_value());
  EXPECT_EQ(update_hint_for("update:2.0:" + upper, one, accepted)->sha256, sha);
}

// One engine with a recording session: what it asks the partner for, and the UI requests.
struct Alone : ::testing::Test {
  Side s;
  std::shared_ptr<engine::test::RecordingSession> session;
  void connect() {
    session = std::make_shared<engine::test::RecordingSession>(9);
    s.h.attach_session(session);
    engine::start_session_services(s.h.e());
  }
  void settle() {
    for (int i = 0; i < 20; ++i) {
      s.h.run();
      s.h.run_pool();
      s.h.handle_queued();
    }
  }
  engine::UiReply ask(ui::UiRequest r) { return s.ask(std::move(r), [&] { settle(); }); }
  std::vector<std::uint32_t> requested() {
    std::vector<std::uint32_t> out;
    for (const auto& m : session->sent) {
      if (m.has_file_request()) out.push_back(m.file_request().index());
    }
    return out;
  }
  void offer(std::uint64_t id, std::vector<std::string> rels, std::uint64_t size = 1) {
    pb::Control c;
    c.mutable_send_files()->set_transfer_id(id);
    for (auto& r : rels) {
      auto* f = c.mutable_send_files()->add_files();
      f->set_rel_path(r);
      f->set_size(size);
    }
    s.handle(engine::ev::Control{std::move(c), 9});
    settle();
  }
};

TEST_F(Alone, FourRequestsOutstandingAtMost) {
  connect();
  offer(5, {"a", "b", "c", "d", "e", "f"});
  EXPECT_EQ(requested(), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(entry(s, 5)->files, 6u);
  // A replacing offer closes the old permits: its task ends, the new one starts afresh.
  session->sent.clear();
  offer(5, {"x", "y"});
  EXPECT_EQ(requested(), (std::vector<std::uint32_t>{0, 1}));
  // The session ends: every waiting request task ends with it, and the entry fails.
  engine::on_disconnected(s.h.e(), "heartbeat timeout");
  settle();
  EXPECT_EQ(entry(s, 5)->error, "Verbindung getrennt");
  EXPECT_TRUE(s.feature->tables()->receive.empty());
}

// A part file is resumed by the one entry that writes it; names that several entries write,
// equal or equal but for case, start from 0, and the second of them is asked for only once
// every stream asked for before it has ended.
TEST_F(Alone, EntriesSharingAPartFileAreAskedForFromTheStartAndOneAtATime) {
  connect();
  for (const auto* name : {"solo", "twin", "Pair", "PAIR"}) put(s.inbox / (std::string(name) + ".part"), std::string(2 * kBlockLen, 'p'));
  offer(10, {"solo", "twin", "Pair", "twin", "PAIR"}, 3 * kBlockLen);
  auto asked = [&] {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> got;
    for (const auto& m : session->sent) {
      if (m.has_file_request()) got.emplace_back(m.file_request().index(), m.file_request().offset());
    }
    return got;
  };
  using Asked = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  EXPECT_EQ(asked(), (Asked{{0, 2 * kBlockLen}, {1, 0}, {2, 0}}));
  // The three streams end (as the receiver counts them): the second "twin" goes out, and the
  // second "Pair" waits in its turn.
  auto permits = [&] {
    std::lock_guard lk(s.feature->tables()->receive_mu);
    return s.feature->tables()->receive.at(10).permits;
  }();
  for (int i = 0; i < 3; ++i) permits->release();
  settle();
  EXPECT_EQ(asked(), (Asked{{0, 2 * kBlockLen}, {1, 0}, {2, 0}, {3, 0}}));
}

TEST_F(Alone, UnsafeOrEmptyOffersLeaveNoTrace) {
  connect();
  const std::vector<std::vector<std::string>> offers = {{"ok", "../../etc/passwd"}, {}};
  for (std::uint64_t id = 6; const auto& rels : offers) {
    offer(id, rels);
    EXPECT_TRUE(requested().empty()) << id;
    EXPECT_FALSE(entry(s, id).has_value()) << id;
    ++id;
  }
}

TEST_F(Alone, LogonScreenDropsOffers) {
  s.h.e().logon_mode = true;
  connect();
  offer(7, {"a"});
  EXPECT_TRUE(requested().empty());
  EXPECT_FALSE(entry(s, 7).has_value());
}

TEST_F(Alone, UiRequests) {
  EXPECT_EQ(ask(ui::req::SendFiles{{"/nirgends"}}).error(), "Nicht verbunden");
  EXPECT_EQ(ask(ui::req::ShowTransferInFolder{42}).error(), "Unbekannter Transfer");
  connect();
  EXPECT_EQ(ask(ui::req::SendFiles{{}}).error(), "Keine Dateien ausgewählt");
  EXPECT_EQ(ask(ui::req::SendFiles{{(s.dir.path() / "missing").string()}}).error().rfind("Dateien nicht lesbar: ", 0), 0u);
  offer(8, {"a"});
  EXPECT_EQ(*ask(ui::req::ShowTransferInFolder{8}), ui::ok_value());
  // A relative receive folder is refused: the default one is made and shown instead.
  const fs::path home = s.dir.path() / "home";
  s.feature->set_env([home](std::string_view k) -> std::optional<std::string> {
    if (k == "HOME") return home.string();
    return std::nullopt;
  });
  s.h.e().config.files.target_dir = "relativ/ordner";
  EXPECT_EQ(*ask(ui::req::OpenIncomingFolder{}), ui::ok_value());
  EXPECT_TRUE(fs::is_directory(home / "Downloads" / "Corvane"));
  EXPECT_FALSE(fs::exists("relativ"));
  offer(9, {"b"});
  EXPECT_EQ(entry(s, 9)->path, (home / "Downloads" / "Corvane").string());
  EXPECT_EQ(*ask(ui::req::ClearTransferHistory{}), ui::ok_value());
  EXPECT_EQ(s.feature->manager()->snapshot().size(), 2u);  // the running ones stay
}

}  // namespace
}  // namespace cv::files

namespace cv::files {
namespace {

// The clipboard sync is not built yet: a driver thread plays its part (a paste reads the
// partner's files through the service) while the test thread runs both engines.
struct Clipboard : ::testing::Test {
  TwoEngines t;
  std::shared_ptr<ClipboardFileService> service;
  std::vector<SourceFile> offered;
  void SetUp() override {
    t.b.feature->set_clipboard_sink([this](std::shared_ptr<ClipboardFileService> s) { service = std::move(s); });
    t.a.feature->set_clipboard_offer_files([this](std::uint64_t id) -> std::optional<std::vector<SourceFile>> {
      if (id != 77) return std::nullopt;
      return offered;
    });
    ASSERT_TRUE(t.connect());
    ASSERT_TRUE(service);
  }
  SourceFile offer(const std::string& rel, std::string_view bytes, bool dir = false) {
    SourceFile f;
    f.path = t.a.dir.path() / "clip" / rel;
    if (dir) {
      fs::create_directories(f.path);
    } else {
      put(f.path, bytes);
    }
    f.entry.set_rel_path(rel);
    f.entry.set_size(bytes.size());
    f.entry.set_is_dir(dir);
    offered.push_back(f);
    return f;
  }
  std::vector<pb::FileEntry> entries() {
    std::vector<pb::FileEntry> out;
    for (const auto& f : offered) out.push_back(f.entry);
    return out;
  }
  // Runs `work` on a driver thread while the engines run here.
  template <class F>
  void drive(F work) {
    std::atomic<bool> done{false};
    std::jthread driver([&] {
      work();
      done = true;
    });
    ASSERT_TRUE(t.pump_until([&] { return done.load(); }));
  }
};

std::expected<std::string, std::string> read_all(ClipboardFileReader& r) {
  std::string out;
  std::array<std::byte, 70'000> buf{};
  for (;;) {
    auto n = r.file_stream_read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST_F(Clipboard, PastedFilesAreReadOnDemandAndTheEntryEndsDone) {
  const std::string big(600'000, 'z');
  offer("x.bin", big);
  offer("ordner", "", true);
  offer("y.txt", "why");
  std::shared_ptr<ClipboardFileSource> source;
  drive([&] {
    source = make_clipboard_file_source(*service, 77, entries());
    EXPECT_EQ(fetch_clipboard_file(*source, 3).error(), "Unbekannter Dateiindex");
    auto folder = fetch_clipboard_file(*source, 1);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*read_all(**folder), "");
    auto x = fetch_clipboard_file(*source, 0);
    ASSERT_TRUE(x.has_value()) << x.error();
    EXPECT_EQ(*read_all(**x), big);
  });
  // One of two files read: still running.
  ASSERT_TRUE(entry(t.b, 77));
  EXPECT_EQ(entry(t.b, 77)->status, "running");
  EXPECT_FALSE(entry(t.b, 77)->path.has_value());
  drive([&] {
    auto y = fetch_clipboard_file(*source, 2);
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(*read_all(**y), "why");
  });
  EXPECT_EQ(entry(t.b, 77)->status, "done");
  EXPECT_EQ(entry(t.b, 77)->files, 2u);
  // Nothing of it was recorded on the sending side.
  EXPECT_FALSE(entry(t.a, 77).has_value());
}

// A source released before every file was read leaves no entry "running" for ever.
TEST_F(Clipboard, ReleasedSourceFinishesItsEntry) {
  offer("a.txt", "a");
  offer("b.txt", "b");
  drive([&] {
    auto source = make_clipboard_file_source(*service, 77, entries());
    auto a = fetch_clipboard_file(*source, 0);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*read_all(**a), "a");
  });
  for (int i = 0; i < 20; ++i) t.pump();
  ASSERT_TRUE(entry(t.b, 77));
  EXPECT_EQ(entry(t.b, 77)->status, "failed");
}

// The session's end finishes a pasted list that was only partly read, and a fetch still waiting
// for its stream ends at once with the disconnect's text.
TEST_F(Clipboard, TheSessionsEndFinishesAnOpenedEntryAndEndsAWaitingFetch) {
  offer("a.txt", "a");
  offer("b.txt", "b");
  auto all = entries();
  offered.pop_back();  // the partner no longer answers for b.txt: its fetch waits
  std::shared_ptr<ClipboardFileSource> source;
  drive([&] {
    source = make_clipboard_file_source(*service, 77, all);
    auto a = fetch_clipboard_file(*source, 0);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*read_all(**a), "a");
  });
  ASSERT_TRUE(entry(t.b, 77));
  EXPECT_EQ(entry(t.b, 77)->status, "running");
  std::optional<std::expected<std::unique_ptr<ClipboardFileReader>, std::string>> waiting;
  std::atomic<bool> ended{false};
  std::jthread paste([&] {
    waiting = fetch_clipboard_file(*source, 1);
    ended = true;
  });
  ASSERT_TRUE(t.pump_until([&] {
    std::lock_guard lk(t.b.feature->tables()->fetch_mu);
    return !t.b.feature->tables()->fetch.empty();
  }));
  const auto asked = std::chrono::steady_clock::now();
  t.disconnect(t.b);
  ASSERT_TRUE(t.pump_until([&] { return ended.load(); }));
  paste.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10)) << "not the 30 s time limit";
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->error(), "Verbindung getrennt");
  ASSERT_TRUE(entry(t.b, 77));
  EXPECT_EQ(entry(t.b, 77)->status, "failed");
  EXPECT_EQ(entry(t.b, 77)->error, std::optional<std::string>("Verbindung getrennt"));
  // Released afterwards, it stays as the session's end left it.
  source.reset();
  for (int i = 0; i < 20; ++i) t.pump();
  EXPECT_EQ(entry(t.b, 77)->error, std::optional<std::string>("Verbindung getrennt"));
}

TEST_F(Clipboard, DownloadStoresUnderTheOfferIdAndListsTopLevelPaths) {
  offer("ordner/1.txt", "1");
  offer("ordner/2.txt", "2");
  offer("datei.txt", "d");
  std::optional<std::vector<fs::path>> got;
  drive([&] { got = download_clipboard_files(*service, 77, entries()); });
  ASSERT_TRUE(got.has_value());
  const fs::path folder = t.b.h.e().paths.data_dir / "Incoming" / "77";
  EXPECT_EQ(*got, (std::vector<fs::path>{folder / "datei.txt", folder / "ordner"}));
  EXPECT_EQ(get(folder / "ordner" / "2.txt"), "2");
  EXPECT_EQ(entry(t.b, 77)->status, "done");
}

}  // namespace
}  // namespace cv::files
