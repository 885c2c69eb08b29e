#include "net/peer_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/command_for_test.hpp"
#include "base/temp_dir_for_test.hpp"

using namespace cv::net;
using cv::test::TempDir;

namespace {

Uuid uuid_of(const char* text) { return *parse_uuid(text); }

Fingerprint fp_of(std::uint8_t fill) {
  Fingerprint f;
  f.fill(fill);
  return f;
}

std::string slurp(const std::filesystem::path& p) { return cv::read_file(p).value_or(""); }

void put(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using cv::test::output_of;

const char* kA = "0190a6e2-7b3c-7def-8123-456789abcdef";
const char* kB = "0190a6e2-7b3c-7def-8123-456789abcd00";

}  // namespace

TEST(PeerStore, GoldenFile) {
  TempDir dir;
  auto store = PeerStore::load(dir / "cfg" / "peers.toml");
  ASSERT_TRUE(store);
  Peer a = Peer::make(uuid_of(kA), "Büro \"PC\"", fp_of(0xab));
  ASSERT_TRUE(store->upsert(a));
  ASSERT_TRUE(store->upsert(Peer::make(uuid_of(kB), "Laptop", fp_of(0x01))));
  ASSERT_TRUE(store->set_last_address(uuid_of(kB), "192.168.1.5", 47820));
  auto rep = [](const char* pair) {
    std::string s;
    for (int i = 0; i < 32; ++i) s += pair;
    return s;
  };
  const std::string want =
      "[[peer]]\n"
      "id = \"0190a6e2-7b3c-7def-8123-456789abcdef\"\n"
      "name = \"Büro \\\"PC\\\"\"\n"
      "fingerprint = \"" + rep("ab") + "\"\n"
      "\n"
      "[[peer]]\n"
      "id = \"0190a6e2-7b3c-7def-8123-456789abcd00\"\n"
      "name = \"Laptop\"\n"
      "fingerprint = \"" + rep("01") + "\"\n"
      "last_ip = \"192.168.1.5\"\n"
      "last_port = 47820\n";
  EXPECT_EQ(slurp(dir / "cfg" / "peers.toml"), want);
  EXPECT_FALSE(std::filesystem::exists(dir / "cfg" / "peers.tmp"));

  auto again = PeerStore::load(dir / "cfg" / "peers.toml");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->list().size(), 2u);
  EXPECT_EQ(again->list()[0], a);
  EXPECT_EQ(again->get(uuid_of(kB))->last_port, 47820);

  ASSERT_TRUE(*store->remove(uuid_of(kA)));
  ASSERT_TRUE(*store->remove(uuid_of(kB)));
  EXPECT_EQ(slurp(dir / "cfg" / "peers.toml"), "peer = []\n");
}

// python's tomllib is an independent reader of what we write, awkward texts included.
TEST(PeerStore, PythonTomllibReadsOurFile) {
  if (output_of("/usr/bin/python3 -c 'import tomllib' 2>&1 && echo ok").find("ok") == std::string::npos) GTEST_SKIP();
  TempDir dir;
  // Texts the store itself no longer keeps (control characters) go through the writer alone.
  const std::string names[] = {"back\\slash", "line\nbreak\r\n", "tab\tbell\x07 del\x7f", "quote\" ' ''' \"\"\"", "Ünïcødé 🖥", ""};
  std::vector<Peer> written;
  Uuid id = uuid_of(kA);
  for (const auto& n : names) {
    ++id.bytes[15];
    Peer p = Peer::make(id, n, fp_of(id.bytes[15]));
    p.last_ip = "fe80::1";
    p.last_port = 65535;
    written.push_back(p);
  }
  put(dir / "peers.toml", *write_peers_toml(written));
  struct Listed {
    std::vector<Peer> peers;
    std::vector<Peer> list() const { return peers; }
  } listed{written};
  auto* store = &listed;
  const std::string out = output_of("/usr/bin/python3 -c 'import tomllib,json,sys; print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\"))))' " +
                              (dir / "peers.toml").string());
  auto doc = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << out;
  auto list = store->list();
  ASSERT_EQ(doc["peer"].size(), list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(doc["peer"][i]["id"], to_string(list[i].id));
    EXPECT_EQ(doc["peer"][i]["name"], list[i].name);
    EXPECT_EQ(doc["peer"][i]["fingerprint"], list[i].fingerprint);
    EXPECT_EQ(doc["peer"][i]["last_ip"], "fe80::1");
    EXPECT_EQ(doc["peer"][i]["last_port"], 65535);
  }
  // And we read it back the same, but for the control characters the store leaves out of names.
  auto again = PeerStore::load(dir / "peers.toml");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->list().size(), list.size());
  EXPECT_EQ(again->list()[0], list[0]);
  EXPECT_EQ(again->list()[1].name, "linebreak");
  EXPECT_EQ(again->list()[2].name, "tabbell del");
  EXPECT_EQ(again->list()[3], list[3]);
  EXPECT_EQ(again->list()[4], list[4]);
}

TEST(PeerStore, AcceptedForms) {
  const std::string fp(64, 'c');
  const std::string x = std::string(32, 'A') + std::string(32, 'f');  // either case of hex
  struct Case {
    std::string text;
    size_t count;
    std::string first_id;
  } cases[] = {
      {"", 0, ""},
      {"# only a comment\n", 0, ""},
      {"peer = []\n", 0, ""},
      {"other = 5\n[misc]\nx = true\n", 0, ""},
      {"[[peer]]\nid = \"0190A6E27B3C7DEF8123456789ABCDEF\"\nname = \"n\"\nfingerprint = \"" + x + "\"\nextra = [1]\n", 1, kA},
      {"[[peer]]\nid = \"{0190a6e2-7b3c-7def-8123-456789abcdef}\"\nname = \"n\"\nfingerprint = \"" + x + "\"\n", 1, kA},
      {"[[peer]]\nid = \"urn:uuid:0190a6e2-7b3c-7def-8123-456789abcdef\"\nname = \"n\"\nfingerprint = \"" + x + "\"\n", 1, kA},
      {"[[peer]]\nid = [1,144,166,226,123,60,125,239,129,35,69,103,137,171,205,239,999]\nname = \"n\"\nfingerprint = \"" + x + "\"\n", 1, kA},
      {"peer = [[\"0190a6e2-7b3c-7def-8123-456789abcdef\", \"n\", \"" + fp + "\"]]\n", 1, kA},
      {"peer = [[\"0190a6e2-7b3c-7def-8123-456789abcdef\", \"n\", \"" + x + "\", \"1.2.3.4\", 5, \"ignored\"]]\n", 1, kA},
      {"peer = [{id = \"0190a6e2-7b3c-7def-8123-456789abcdef\", name = \"n\", fingerprint = \"" + x + "\"}]\n", 1, kA},
  };
  for (const auto& c : cases) {
    auto r = parse_peers_toml(c.text);
    ASSERT_TRUE(r) << c.text << " -> " << r.error().display();
    ASSERT_EQ(r->size(), c.count) << c.text;
    if (c.count) { EXPECT_EQ(to_string((*r)[0].id), c.first_id) << c.text; }
  }
  auto five = parse_peers_toml(cases[9].text);
  EXPECT_EQ((*five)[0].last_ip, "1.2.3.4");
  EXPECT_EQ((*five)[0].last_port, 5);
  auto three = parse_peers_toml(cases[8].text);
  EXPECT_FALSE((*three)[0].last_ip);
  EXPECT_FALSE((*three)[0].last_port);
}

TEST(PeerStore, RefusedForms) {
  const std::string x(64, 'e');
  const std::string head = "[[peer]]\nid = \"0190a6e2-7b3c-7def-8123-456789abcdef\"\nname = \"n\"\n";
  const std::string ok = head + "fingerprint = \"" + x + "\"\n";
  struct Case {
    std::string text;
    std::string message;  // the end of the display text
  } cases[] = {
      {head, "missing field `fingerprint`"},
      {"[[peer]]\nname = \"n\"\n", "missing field `id`"},
      {ok + "last_port = 70000\n", "invalid value: integer `70000`, expected u16"},
      {ok + "last_port = -1\n", "invalid value: integer `-1`, expected u16"},
      {ok + "last_port = \"1\"\n", "invalid type: string \"1\", expected u16"},
      {ok + "last_ip = 4\n", "invalid type: integer `4`, expected a string"},
      {head + "fingerprint = true\n", "invalid type: boolean `true`, expected a string"},
      {"[[peer]]\nid = \"nope\"\nname = \"n\"\nfingerprint = \"" + x + "\"\n", ""},
      {"[[peer]]\nid = 5\nname = \"n\"\nfingerprint = \"" + x + "\"\n", "invalid type: integer `5`, expected a formatted UUID string"},
      {"[[peer]]\nid = 1979-05-27\nname = \"n\"\nfingerprint = \"" + x + "\"\n", "invalid type: map, expected a formatted UUID string"},
      {"[[peer]]\nid = [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]\nname = \"n\"\nfingerprint = \"" + x + "\"\n", "invalid length 15, expected a formatted UUID string"},
      {"[[peer]]\nid = [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,256]\nname = \"n\"\nfingerprint = \"" + x + "\"\n", "invalid value: integer `256`, expected u8"},
      {"[[peer]]\nid = [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,\"x\"]\nname = \"n\"\nfingerprint = \"" + x + "\"\n", "invalid type: string \"x\", expected u8"},
      {"peer = [[\"0190a6e2-7b3c-7def-8123-456789abcdef\", \"n\"]]\n", "invalid length 2, expected struct Peer with 5 elements"},
      {"peer = [\"x\"]\n", "invalid type: string \"x\", expected struct Peer"},
      {"peer = [1979-05-27T07:32:00Z]\n", "missing field `id`"},
      {"peer = 5\n", "invalid type: integer `5`, expected a sequence"},
      {"[peer]\nid = \"x\"\n", "invalid type: map, expected a sequence"},
      {"peer = \"x\"\n", "invalid type: string \"x\", expected a sequence"},
      {"peer = [\n", ""},
      // Found by fuzzing: toml++ 3.3.0 has undefined behaviour for some characters outside a
      // string (U+00A1..U+0499, U+2C5E..U+3057, U+FB26..U+FEFE), so the reader refuses every
      // letter beyond ASCII there before the library sees it.
      {"peer \xCF\x80" "5\n", "a character beyond ASCII outside a string or comment"},
      {"peer \xE2\xB1\xA0 5\n", "a character beyond ASCII outside a string or comment"},
      {"peer = 5 \xC2\xBD\n", "a character beyond ASCII outside a string or comment"},
      {ok + "[[peer]]\nid = \"0190a6e2-7b3c-7def-8123-456789abcdef\"\nid = \"dup\"\n", ""},
      // A fingerprint that pins nothing and a last address that is none.
      {head + "fingerprint = \"x\"\n", "invalid value: expected 64 hex digits of a certificate fingerprint"},
      {head + "fingerprint = \"" + std::string(63, 'a') + "g\"\n", "invalid value: expected 64 hex digits of a certificate fingerprint"},
      {ok + "last_ip = \"kein-host\"\n", "invalid value: expected an IP address"},
      {ok + "last_ip = \"10.0.0.1\\u0000\"\n", "invalid value: expected an IP address"},
  };
  for (const auto& c : cases) {
    auto r = parse_peers_toml(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, NetError::Kind::Config) << c.text;
    const std::string shown = r.error().display();
    EXPECT_TRUE(shown.starts_with("config: TOML parse error at line ")) << shown;
    EXPECT_TRUE(shown.ends_with(c.message)) << c.text << " -> " << shown;
  }
  auto bad_uuid = parse_peers_toml("[[peer]]\nid = \"nope\"\nname = \"n\"\nfingerprint = \"" + x + "\"\n");
  EXPECT_NE(bad_uuid.error().display().find(": UUID parsing failed: "), std::string::npos);
  auto at = parse_peers_toml("peer = 5\n");
  EXPECT_NE(at.error().display().find("line 1, column 8"), std::string::npos) << at.error().display();
}

TEST(PeerStore, ChangesAndWhenTheyWrite) {
  TempDir dir;
  const auto path = dir / "peers.toml";
  put(path,
      "[[peer]]\nid = \"" + std::string(kA) + "\"\nname = \"first\"\nfingerprint = \"" + std::string(64, 'A') + "\"\n"
      "[[peer]]\nid = \"" + std::string(kA) + "\"\nname = \"second\"\nfingerprint = \"" + std::string(64, 'b') +
      "\"\nlast_ip = \"1.1.1.1\"\nlast_port = 1\n");
  std::optional<SetAside> aside;
  auto store = PeerStore::load(path, &aside);
  ASSERT_TRUE(store);
  auto copy = *store;  // shares the list

  // One id twice in a hand-written file: the first entry is kept, the original kept aside and
  // the file written back with the one entry.
  ASSERT_EQ(store->list().size(), 1u);
  EXPECT_EQ(store->list()[0].name, "first");
  ASSERT_TRUE(aside);
  EXPECT_TRUE(aside->partly);
  EXPECT_NE(slurp(aside->moved_to.value()).find("second"), std::string::npos);
  EXPECT_EQ(PeerStore::load(path)->list(), store->list());

  // Upper-case fingerprint: its bytes decode, but lookups compare the text.
  EXPECT_EQ(store->get(uuid_of(kA))->fingerprint_bytes(), fp_of(0xaa));
  EXPECT_FALSE(store->find_by_fingerprint(fp_of(0xaa)));

  const std::string sentinel = "# untouched\n";
  auto unchanged = [&](auto&& change) {
    put(path, sentinel);
    change();
    return slurp(path) == sentinel;
  };
  EXPECT_TRUE(unchanged([&] { EXPECT_FALSE(*copy.remove(uuid_of(kB))); }));
  EXPECT_FALSE(unchanged([&] { EXPECT_TRUE(copy.rename(uuid_of(kB), "nobody")); }));  // unknown id still writes
  EXPECT_FALSE(unchanged([&] { EXPECT_TRUE(copy.set_last_address(uuid_of(kB), "1.1.1.1", 1)); }));
  EXPECT_FALSE(unchanged([&] { EXPECT_TRUE(copy.rename(uuid_of(kA), "  renamed ")); }));
  EXPECT_EQ(store->list()[0].name, "  renamed ");
  EXPECT_FALSE(unchanged([&] { EXPECT_TRUE(store->set_last_address(uuid_of(kA), "10.0.0.1", 47820)); }));
  EXPECT_TRUE(unchanged([&] { EXPECT_TRUE(store->set_last_address(uuid_of(kA), "10.0.0.1", 47820)); }));
  EXPECT_FALSE(unchanged([&] { EXPECT_TRUE(store->set_last_address(uuid_of(kA), "10.0.0.1", 47821)); }));

  // Upsert replaces every entry with the id and puts the new one last.
  ASSERT_TRUE(store->upsert(Peer::make(uuid_of(kB), "b", fp_of(2))));
  ASSERT_TRUE(store->upsert(Peer::make(uuid_of(kA), "a", fp_of(1))));
  auto list = copy.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "b");
  EXPECT_EQ(list[1].name, "a");
  EXPECT_EQ(copy.find_by_fingerprint(fp_of(1))->id, uuid_of(kA));
  EXPECT_EQ(PeerStore::load(path)->list(), list);
  EXPECT_TRUE(*store->remove(uuid_of(kA)));
  EXPECT_EQ(PeerStore::load(path)->list().size(), 1u);
}

// One odd field loses one peer, not the pairing: each shape below in the middle peer of three
// leaves that peer out, keeps the other two, keeps the original aside and writes the two back.
TEST(PeerStore, APeerThatCannotBeReadIsLeftOutAndTheOthersKept) {
  const std::string fp(64, 'a');
  const char* kC = "0190a6e2-7b3c-7def-8123-4567890000cc";
  const auto block = [&](const char* id, const std::string& name, const std::string& extra) {
    return "[[peer]]\nid = " + std::string(id) + "\nname = " + name + "\nfingerprint = \"" + fp + "\"\n" + extra + "\n";
  };
  const std::string good_a = block((std::string("\"") + kA + "\"").c_str(), "\"A\"", "");
  const std::string good_c = block((std::string("\"") + kC + "\"").c_str(), "\"C\"", "last_ip = \"10.0.0.3\"\nlast_port = 47820\n");
  const std::string b_id = std::string("\"") + kB + "\"";
  const std::vector<std::string> odd = {
      block(b_id.c_str(), "5", ""),
      "[[peer]]\nid = " + b_id + "\nname = \"B\"\nfingerprint = 5\n",
      block(b_id.c_str(), "\"B\"", "last_ip = 5\n"),
      block(b_id.c_str(), "\"B\"", "last_port = \"x\"\n"),
      block(b_id.c_str(), "\"B\"", "last_port = 70000\n"),
      block("5", "\"B\"", ""),
      block("\"kein-uuid\"", "\"B\"", ""),
      "[[peer]]\nid = " + b_id + "\nname = \"B\"\nfingerprint = \"kurz\"\n",
      block(b_id.c_str(), "\"B\"", "last_ip = \"nirgendwo\"\n"),
      "[[peer]]\nid = " + b_id + "\nname = \"B\"\n",
  };
  for (const auto& middle : odd) {
    SCOPED_TRACE(middle);
    TempDir dir;
    const auto path = dir / "peers.toml";
    const std::string text = good_a + middle + good_c;
    put(path, text);
    std::optional<SetAside> aside;
    auto store = PeerStore::load(path, &aside);
    ASSERT_TRUE(store);
    const auto peers = store->list();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].name, "A");
    EXPECT_EQ(peers[1].name, "C");
    EXPECT_EQ(peers[1].last_port, 47820);
    ASSERT_TRUE(aside);
    EXPECT_TRUE(aside->partly);
    EXPECT_EQ(aside->left_out, 1u);
    EXPECT_NE(aside->reason.find("peer 2 at line 6"), std::string::npos) << aside->reason;
    EXPECT_EQ(slurp(aside->moved_to.value()), text);
    EXPECT_EQ(PeerStore::load(path)->list(), peers);
  }
}

// The bounds hold on a file from before them or edited by hand: at most 16 peers, names of at
// most 54 characters without control characters; a byte order mark is read past.
TEST(PeerStore, AFileOverItsBoundsIsCutAndWrittenBack) {
  TempDir dir;
  const auto path = dir / "peers.toml";
  std::string text = "\xEF\xBB\xBF";
  Uuid id = uuid_of(kA);
  for (int i = 0; i < 10000; ++i) {
    id.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    id.bytes[15] = static_cast<std::uint8_t>(i);
    const std::string name = i == 0 ? std::string(1 << 20, 'n') : i == 1 ? "Zeile\\nzwei" : "peer " + std::to_string(i);
    text += "[[peer]]\nid = \"" + to_string(id) + "\"\nname = \"" + name + "\"\nfingerprint = \"" + std::string(64, 'a') + "\"\n\n";
  }
  put(path, text);
  std::optional<SetAside> aside;
  auto store = PeerStore::load(path, &aside);
  ASSERT_TRUE(store);
  const auto peers = store->list();
  ASSERT_EQ(peers.size(), kMaxPeers);
  EXPECT_EQ(peers[0].name, std::string(kMaxPeerNameChars, 'n'));
  EXPECT_EQ(peers[1].name, "Zeilezwei");
  EXPECT_EQ(peers[15].name, "peer 15");
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->left_out, 0u);
  EXPECT_GE(aside->cuts, 2u);
  EXPECT_LT(std::filesystem::file_size(path), 4096u);
  EXPECT_FALSE(slurp(path).starts_with("\xEF\xBB\xBF"));
  EXPECT_EQ(PeerStore::load(path)->list(), peers);
  // Within its bounds the file is read as it is and not written.
  std::optional<SetAside> again;
  const std::string now = slurp(path);
  ASSERT_TRUE(PeerStore::load(path, &again));
  EXPECT_FALSE(again);
  EXPECT_EQ(slurp(path), now);
}

// A name saved in an editor's code page keeps its other characters; an id or a pin with such a
// byte names nothing real and costs only its own peer. Comments are ignored whatever they hold.
TEST(PeerStore, BytesThatAreNotUtf8CostOnlyTheirPeer) {
  TempDir dir;
  const auto path = dir / "peers.toml";
  const std::string fp(64, 'a');
  const std::string text = "# alt \xe4\n[[peer]]\nid = \"" + std::string(kA) + "\"\nname = \"B\xfcro\xff\xfe\"\nfingerprint = \"" + fp +
                           "\"\n\n[[peer]]\nid = \"0190a6e2-7b3c-7def-8123-4567890000\xe4\"\nname = \"X\"\nfingerprint = \"" + fp +
                           "\"\n\n[[peer]]\nid = \"" + std::string(kB) + "\"\nname = \"C\" # \xe4\nfingerprint = \"" + fp + "\"\n";
  put(path, text);
  std::optional<SetAside> aside;
  auto store = PeerStore::load(path, &aside);
  ASSERT_TRUE(store);
  const auto peers = store->list();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].name, "B\xEF\xBF\xBDro\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(peers[1].name, "C");
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->kept, 2u);
  EXPECT_EQ(aside->left_out, 1u);
  EXPECT_EQ(aside->names_repaired, 1u);
  EXPECT_NE(aside->reason.find("not UTF-8"), std::string::npos) << aside->reason;
  EXPECT_EQ(slurp(aside->moved_to.value()), text);
  EXPECT_EQ(PeerStore::load(path)->list(), peers);
}

// Written back, what takes the file's place is whole before the original goes: when the write
// fails nothing moves, the next start reads the original again, and the first change that can
// write keeps the original aside before it replaces it.
TEST(PeerStore, AWriteBackThatFailsMovesNothing) {
  TempDir dir;
  const auto path = dir / "peers.toml";
  std::string text;
  Uuid id = uuid_of(kA);
  for (int i = 0; i < 20; ++i) {
    id.bytes[15] = static_cast<std::uint8_t>(i);
    text += "[[peer]]\nid = \"" + to_string(id) + "\"\nname = \"p" + std::to_string(i) + "\"\nfingerprint = \"" +
            std::string(64, 'a') + "\"\n\n";
  }
  put(path, text);
  std::filesystem::create_directories(dir / "peers.tmp" / "blocker");
  for (int start = 0; start < 2; ++start) {
    std::optional<SetAside> aside;
    auto store = PeerStore::load(path, &aside);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->list().size(), kMaxPeers);
    ASSERT_TRUE(aside);
    EXPECT_EQ(aside->beyond_bound, 4u);
    EXPECT_TRUE(aside->not_written);
    EXPECT_FALSE(aside->moved_to);
    EXPECT_EQ(slurp(path), text);
    EXPECT_FALSE(std::filesystem::exists(dir / "peers.toml.damaged"));
  }
  auto store = PeerStore::load(path);
  std::filesystem::remove_all(dir / "peers.tmp");
  ASSERT_TRUE(store->set_last_address(id, "10.0.0.9", 47820));
  EXPECT_EQ(slurp(dir / "peers.toml.damaged"), text);
  EXPECT_EQ(PeerStore::load(path)->list(), store->list());
}

TEST(PeerStore, AFileLargerThanItsCapIsKeptAsideUnread) {
  TempDir dir;
  const auto path = dir / "peers.toml";
  const std::string text = "peer = []\n" + std::string(kMaxPeersFileBytes, '#');
  put(path, text);
  std::optional<SetAside> aside;
  auto store = PeerStore::load(path, &aside);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->list().empty());
  ASSERT_TRUE(aside);
  EXPECT_FALSE(aside->partly);
  EXPECT_EQ(aside->moved_to, dir / "peers.toml.damaged");
  EXPECT_EQ(std::filesystem::file_size(dir / "peers.toml.damaged"), text.size());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// How many peers a file that cannot be read listed, for the warning's words.
TEST(PeerStore, AnUnreadableFileTellsHowManyPeersItListed) {
  struct Case {
    std::string text;
    std::optional<std::size_t> lost;
  };
  for (const auto& c : {Case{"[[peer]]\nid = 5\n\n[[peer]]\nid = \"", 2}, Case{"[[peer]]\n x = = 1\n", 1},
                        Case{"peer = 5\n", std::nullopt}}) {
    TempDir dir;
    put(dir / "peers.toml", c.text);
    std::optional<SetAside> aside;
    ASSERT_TRUE(PeerStore::load(dir / "peers.toml", &aside));
    ASSERT_TRUE(aside) << c.text;
    EXPECT_EQ(aside->lost, c.lost) << c.text;
  }
}

// A new partner whose write fails can be refused whole: the partner stored before stays.
TEST(PeerStore, ReplaceAllThatCannotWriteCanLeaveTheListAsItWas) {
  TempDir dir;
  const auto path = dir / "peers.toml";
  auto store = PeerStore::load(path);
  ASSERT_TRUE(store->replace_all(Peer::make(uuid_of(kA), "a", fp_of(1))));
  std::filesystem::create_directories(dir / "peers.tmp" / "blocker");
  ASSERT_FALSE(store->replace_all(Peer::make(uuid_of(kB), "b", fp_of(2)), /*undo_on_failure=*/true));
  ASSERT_EQ(store->list().size(), 1u);
  EXPECT_EQ(store->list()[0].id, uuid_of(kA));
  EXPECT_EQ(PeerStore::load(path)->list(), store->list());
}

TEST(PeerStore, UpsertHoldsTheFilesPeerBound) {
  TempDir dir;
  const auto path = dir / "peers.toml";
  auto store = PeerStore::load(path);
  ASSERT_TRUE(store);
  auto nth = [](std::size_t i) {
    Uuid id = uuid_of(kA);
    id.bytes[15] = static_cast<std::uint8_t>(i);
    return id;
  };
  for (std::size_t i = 0; i < kMaxPeers; ++i) ASSERT_TRUE(store->upsert(Peer::make(nth(i), "p", fp_of(1))));
  const std::string full = slurp(path);
  // More newcomers than the bound: each refused, the list and the file as they were.
  for (std::size_t i = kMaxPeers; i < 2 * kMaxPeers + 3; ++i) {
    const auto r = store->upsert(Peer::make(nth(i), "q", fp_of(2)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "config: at most 16 peers are stored");
  }
  EXPECT_EQ(store->list().size(), kMaxPeers);
  EXPECT_EQ(slurp(path), full);
  // A stored peer may still change, and after a removal a new one has room again.
  ASSERT_TRUE(store->upsert(Peer::make(nth(3), "neu", fp_of(3))));
  EXPECT_EQ(store->get(nth(3))->name, "neu");
  ASSERT_TRUE(store->remove(nth(0)));
  ASSERT_TRUE(store->upsert(Peer::make(nth(40), "r", fp_of(4))));
  EXPECT_EQ(store->list().size(), kMaxPeers);
  EXPECT_EQ(PeerStore::load(path)->list(), store->list());
}

TEST(PeerStore, MissingFileIsCreatedByTheFirstChangeOnly) {
  TempDir dir;
  const auto path = dir / "a" / "b" / "peers.toml";
  auto store = PeerStore::load(path);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->list().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  ASSERT_TRUE(store->upsert(Peer::make(uuid_of(kA), "x", fp_of(3))));
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(PeerStore, FailedSaveKeepsOldFileAndChange) {
  TempDir dir;
  const auto path = dir / "peers.toml";
  auto store = PeerStore::load(path);
  ASSERT_TRUE(store->upsert(Peer::make(uuid_of(kA), "x", fp_of(3))));
  const std::string before = slurp(path);
  std::filesystem::create_directories(dir / "peers.tmp" / "blocker");  // the temporary file cannot be made
  auto r = store->rename(uuid_of(kA), "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::Io);
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(store->get(uuid_of(kA))->name, "y");
  std::filesystem::remove_all(dir / "peers.tmp");
  ASSERT_TRUE(store->set_last_address(uuid_of(kA), "::1", 9));
  EXPECT_EQ(PeerStore::load(path)->get(uuid_of(kA))->name, "y");
}

// Unpairing must not leave the list and the file disagreeing: a removal that cannot be
// written is undone, in place.
TEST(PeerStore, FailedRemovalIsUndoneSoListAndFileAgree) {
  TempDir dir;
  const auto path = dir / "peers.toml";
  auto store = PeerStore::load(path);
  ASSERT_TRUE(store->upsert(Peer::make(uuid_of(kA), "a", fp_of(1))));
  ASSERT_TRUE(store->upsert(Peer::make(uuid_of(kB), "b", fp_of(2))));
  const auto before = store->list();
  std::filesystem::create_directories(dir / "peers.tmp" / "blocker");
  auto r = store->remove(uuid_of(kA));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::Io);
  EXPECT_EQ(store->list(), before);
  EXPECT_EQ(PeerStore::load(path)->list(), before);
  std::filesystem::remove_all(dir / "peers.tmp");
  EXPECT_TRUE(*store->remove(uuid_of(kA)));
  EXPECT_EQ(PeerStore::load(path)->list(), store->list());
}

TEST(PeerStore, ReplaceAllLeavesOnlyTheNewPartner) {
  TempDir dir;
  const auto path = dir / "peers.toml";
  auto store = PeerStore::load(path);
  ASSERT_TRUE(store->upsert(Peer::make(uuid_of(kA), "a", fp_of(1))));
  ASSERT_TRUE(store->set_last_address(uuid_of(kA), "10.0.0.1", 1));
  ASSERT_TRUE(store->upsert(Peer::make(uuid_of(kB), "b", fp_of(2))));
  ASSERT_TRUE(store->replace_all(Peer::make(uuid_of(kA), "a2", fp_of(3))));
  const std::vector<Peer> want{Peer::make(uuid_of(kA), "a2", fp_of(3))};
  EXPECT_EQ(store->list(), want);
  EXPECT_EQ(PeerStore::load(path)->list(), want);
  // A failed write keeps the new partner in memory.
  std::filesystem::create_directories(dir / "peers.tmp" / "blocker");
  ASSERT_FALSE(store->replace_all(Peer::make(uuid_of(kB), "b", fp_of(2))));
  EXPECT_EQ(store->list().at(0).id, uuid_of(kB));
  EXPECT_EQ(PeerStore::load(path)->list(), want);
}

// A damaged peers.toml is kept aside and reported; the store starts empty so the agent can
// run and pair again, and the next save cannot overwrite the damaged copy.
TEST(PeerStore, DamagedFileIsMovedAside) {
  for (std::string text : {std::string("[[peer]]\nid = \"0190a6e2"), std::string("peer = 5\n")}) {
    TempDir dir;
    const auto path = dir / "peers.toml";
    put(path, text);
    std::optional<SetAside> aside;
    auto store = PeerStore::load(path, &aside);
    ASSERT_TRUE(store) << text;
    EXPECT_TRUE(store->list().empty());
    ASSERT_TRUE(aside) << text;
    EXPECT_EQ(aside->moved_to, dir / "peers.toml.damaged");
    EXPECT_EQ(slurp(aside->moved_to.value()), text);
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(store->upsert(Peer::make(uuid_of(kA), "new", fp_of(9))));
    EXPECT_EQ(slurp(aside->moved_to.value()), text);
  }
}

// Bytes that are not UTF-8 where nothing is read from them (a comment, a key that is ignored)
// cost nothing: the file is read as it is and stays.
TEST(PeerStore, BytesThatAreNotUtf8OutsideAnyPeerCostNothing) {
  for (std::string text : {std::string("name = \"\xff\xfe\"\n"), std::string("name = \"\xc0\xaf\"\n"),
                           std::string("# alt \xe4\npeer = []\n")}) {
    TempDir dir;
    put(dir / "peers.toml", text);
    std::optional<SetAside> aside;
    auto store = PeerStore::load(dir / "peers.toml", &aside);
    ASSERT_TRUE(store) << text;
    EXPECT_TRUE(store->list().empty());
    EXPECT_FALSE(aside) << text;
    EXPECT_EQ(slurp(dir / "peers.toml"), text);
  }
}

TEST(PeerStore, UnreadablePathIsAnError) {
  TempDir dir;
  put(dir / "file", "x");
  auto r = PeerStore::load(dir / "file" / "peers.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::Io);
  std::filesystem::create_directories(dir / "peers.toml");
  r = PeerStore::load(dir / "peers.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::Io);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "peers.toml"));
}

TEST(PeerStore, LookupsRunBesideChanges) {
  TempDir dir;
  auto store = *PeerStore::load(dir / "peers.toml");
  ASSERT_TRUE(store.upsert(Peer::make(uuid_of(kA), "a", fp_of(1))));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto p = store.find_by_fingerprint(fp_of(1));
      ASSERT_TRUE(p);
      EXPECT_FALSE(p->name.empty());
    }
  });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(store.rename(uuid_of(kA), "name " + std::to_string(i)));
  stop = true;
  reader.join();
}

// The device's own name follows it until the user names it; the user's name then stays, in
// the file too, and a file of a peer never renamed is written as before.
TEST(PeerStore, AUserNameOutlastsTheDevicesOwnName) {
  TempDir dir;
  const auto path = dir / "peers.toml";
  const std::string plain = "[[peer]]\nid = \"" + std::string(kA) + "\"\nname = \"Laptop\"\nfingerprint = \"" +
                            std::string(64, 'a') + "\"\n";
  put(path, plain);
  auto store = PeerStore::load(path);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->get(uuid_of(kA))->renamed);
  ASSERT_TRUE(store->take_own_name(uuid_of(kA), "Laptop"));
  EXPECT_EQ(slurp(path), plain) << "an unchanged name writes nothing new";
  ASSERT_TRUE(store->take_own_name(uuid_of(kA), "Neuer Laptop"));
  EXPECT_EQ(store->get(uuid_of(kA))->name, "Neuer Laptop");
  EXPECT_EQ(slurp(path).find("renamed"), std::string::npos);

  ASSERT_TRUE(store->rename(uuid_of(kA), "Schreibtisch"));
  ASSERT_TRUE(store->take_own_name(uuid_of(kA), "Laptop"));
  auto again = PeerStore::load(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(uuid_of(kA))->name, "Schreibtisch");
  EXPECT_TRUE(again->get(uuid_of(kA))->renamed);
  ASSERT_TRUE(again->take_own_name(uuid_of(kA), "Laptop"));
  EXPECT_EQ(PeerStore::load(path)->get(uuid_of(kA))->name, "Schreibtisch");

}

// The mark of another type loses nothing: the peer counts as never renamed, the rest of the
// entry and the entries after it are read as before, and the next save writes no mark.
TEST(PeerStore, ARenamedMarkOfAnotherTypeCountsAsNotRenamed) {
  TempDir dir;
  const auto path = dir / "peers.toml";
  const std::string fp(64, 'a');
  for (const std::string odd : {"\"yes\"", "1", "1.5", "[true]", "{ x = true }", "1979-05-27"}) {
    SCOPED_TRACE(odd);
    put(path, "[[peer]]\nid = \"" + std::string(kA) + "\"\nname = \"Laptop\"\nfingerprint = \"" + fp +
                  "\"\nrenamed = " + odd + "\nlast_ip = \"10.0.0.2\"\nlast_port = 47820\n\n[[peer]]\nid = \"" +
                  std::string(kB) + "\"\nname = \"PC\"\nfingerprint = \"" + fp + "\"\nrenamed = true\n");
    std::optional<SetAside> aside;
    auto store = PeerStore::load(path, &aside);
    ASSERT_TRUE(store);
    EXPECT_FALSE(aside) << "the file was moved aside";
    const auto peers = store->list();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].name, "Laptop");
    EXPECT_FALSE(peers[0].renamed);
    EXPECT_EQ(peers[0].last_ip, "10.0.0.2");
    EXPECT_EQ(peers[0].last_port, 47820);
    EXPECT_TRUE(peers[1].renamed);
    // Not renamed: the device's own name follows it again.
    ASSERT_TRUE(store->take_own_name(uuid_of(kA), "Neuer Laptop"));
    EXPECT_EQ(PeerStore::load(path)->get(uuid_of(kA))->name, "Neuer Laptop");
    EXPECT_EQ(slurp(path).find("renamed = " + odd), std::string::npos);
  }
  // A mark that is false reads as false, as before.
  put(path, "[[peer]]\nid = \"" + std::string(kA) + "\"\nname = \"L\"\nfingerprint = \"" + fp + "\"\nrenamed = false\n");
  EXPECT_FALSE(PeerStore::load(path)->get(uuid_of(kA))->renamed);
}
