#include "files/history.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/command_for_test.hpp"
#include "base/temp_dir_for_test.hpp"

namespace cv::files {
namespace {

using namespace std::chrono_literals;

std::string python_json_check(const std::filesystem::path& p) {
  // python's json reads what we write, and writes the same pretty form back.
  const std::string cmd = "python3 -c \"import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8'));"
                          "sys.stdout.write(json.dumps(d, indent=2, ensure_ascii=False))\" '" + p.string() + "'";
  return cv::test::output_of(cmd);
}

struct History : ::testing::Test {
  cv::test::TempDir tmp;
  ManualClock clock;
  std::shared_ptr<TransferManager> load() { return TransferManager::load(tmp.path(), clock); }
  std::string file() { return *read_file(tmp.path() / "transfers.json"); }
};

TEST_F(History, FileFormIsExactAndPythonReadsIt) {
#ifdef _WIN32
  GTEST_SKIP() << "python is the native build's oracle";
#endif
  auto m = load();
  m->clear_finished();
  EXPECT_EQ(file(), "[]");
  auto h = m->add(5, "receive", "Fotos \xC3\xA4\"x", 2, 100, std::string("/tmp/ziel"));
  h.add_progress(40);
  m->add(6, "send", "b", 1, 1, std::nullopt).finish("failed", std::string("Fehler beim Empfänger"));
  const std::string want =
      "[\n  {\n    \"id\": 5,\n    \"direction\": \"receive\",\n    \"name\": \"Fotos \xC3\xA4\\\"x\",\n    \"files\": 2,\n"
      "    \"total_bytes\": 100,\n    \"done_bytes\": 40,\n    \"status\": \"running\",\n    \"path\": \"/tmp/ziel\",\n"
      "    \"started_unix_ms\": " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count()) +
      ",\n    \"speed_bps\": 0,\n    \"error\": null\n  },\n  {\n    \"id\": 6,\n    \"direction\": \"send\",\n    \"name\": \"b\",\n"
      "    \"files\": 1,\n    \"total_bytes\": 1,\n    \"done_bytes\": 0,\n    \"status\": \"failed\",\n    \"path\": null,\n"
      "    \"started_unix_ms\": " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count()) +
      ",\n    \"speed_bps\": 0,\n    \"error\": \"Fehler beim Empfänger\"\n  }\n]";
  EXPECT_EQ(file(), want);
  EXPECT_EQ(python_json_check(tmp.path() / "transfers.json"), want);
}

TEST_F(History, RunningEntriesLoadInterrupted) {
  load()->add(1, "send", "a", 1, 10, std::nullopt).add_progress(3);
  auto m = load();
  const auto s = m->snapshot();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].status, "failed");
  EXPECT_EQ(s[0].error, "Unterbrochen");
  EXPECT_NE(file().find("\"running\""), std::string::npos);  // not written on load
}

TEST_F(History, UnreadableFilesGiveAnEmptyHistory) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"([{"id":1,"direction":"send","name":"a","files":1,"total_bytes":1,"done_bytes":1,"status":"done","started_unix_ms":0}])", true},
      {R"([[1,"send","a",1,1,1,"done",null,0]])", true},
      {R"([[1,"send","a",1,1,1,"done",null,0,5,"x"]])", true},
      {R"([[1,"send","a",1,1,1,"done",null]])", false},
      {R"([{"id":1,"id":2,"direction":"send","name":"a","files":1,"total_bytes":1,"done_bytes":1,"status":"done","started_unix_ms":0}])", false},
      {R"([{"direction":"send","name":"a","files":1,"total_bytes":1,"done_bytes":1,"status":"done","started_unix_ms":0}])", false},
      {R"([{"id":-1,"direction":"send","name":"a","files":1,"total_bytes":1,"done_bytes":1,"status":"done","started_unix_ms":0}])", false},
      {R"([{"id":1,"direction":"send","name":"a","files":4294967296,"total_bytes":1,"done_bytes":1,"status":"done","started_unix_ms":0}])", false},
      {R"([{"id":1.5,"direction":"send","name":"a","files":1,"total_bytes":1,"done_bytes":1,"status":"done","started_unix_ms":0}])", false},
      {R"([] x)", false},
      {R"({})", false},
  };
  for (const auto& [text, ok] : cases) {
    auto r = history_from_json(text);
    EXPECT_EQ(r.has_value(), ok) << text << (r ? "" : " " + r.error());
  }
  EXPECT_EQ(history_from_json(R"([[1,"send","a",1,1,1,"done",null]])").error(),
            "invalid length 8, expected struct TransferInfo with 11 elements");
  ASSERT_TRUE(write_file_atomic(tmp.path() / "transfers.json", R"([{"id":1,"id":1}])").has_value());
  EXPECT_TRUE(load()->snapshot().empty());
}

namespace {
std::string entry_json(std::uint64_t id, const std::string& name, const char* status = "done") {
  return R"({"id":)" + std::to_string(id) + R"(,"direction":"send","name":")" + name +
         R"(","files":1,"total_bytes":1,"done_bytes":1,"status":")" + status + R"(","started_unix_ms":)" +
         std::to_string(id) + "}";
}
}  // namespace

// One odd entry costs only itself: the others are kept, the original is kept aside and the
// file is written back with what was read.
TEST_F(History, AnEntryThatCannotBeReadIsLeftOutAndTheOthersKept) {
  for (const std::string& odd : {std::string(R"({"id":"x"})"), std::string(R"({"id":2,"id":3})"), std::string("5"),
                                entry_json(2, "dup").insert(1, R"("name":"b",)")}) {
    SCOPED_TRACE(odd);
    cv::test::TempDir dir;
    const auto path = dir.path() / "transfers.json";
    const std::string text = "[" + entry_json(1, "a") + "," + odd + "," + entry_json(3, "c", "running") + "]";
    ASSERT_TRUE(write_file_atomic(path, text));
    std::optional<HistoryLoadNote> note;
    auto m = TransferManager::load(dir.path(), clock, &note);
    const auto s = m->snapshot();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].name, "c");
    EXPECT_EQ(s[0].error, "Unterbrochen");
    EXPECT_EQ(s[1].name, "a");
    ASSERT_TRUE(note);
    EXPECT_FALSE(note->unreadable);
    EXPECT_EQ(note->left_out, 1u);
    EXPECT_EQ(note->kept, 2u);
    EXPECT_TRUE(note->reason.starts_with("entry 2: ")) << note->reason;
    ASSERT_TRUE(note->kept_as);
    EXPECT_EQ(*read_file(*note->kept_as), text);
    auto again = history_from_json(*read_file(path));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 2u);
  }
}

TEST_F(History, AFileThatIsNoHistoryOrTooLargeIsKeptAsideUnread) {
  for (const std::string& text : {std::string("{}"), std::string("[1,"), std::string(40, '[') + std::string(40, ']'),
                                 "[" + entry_json(1, std::string(kMaxHistoryFileBytes, 'n')) + "]"}) {
    cv::test::TempDir dir;
    const auto path = dir.path() / "transfers.json";
    ASSERT_TRUE(write_file_atomic(path, text));
    std::optional<HistoryLoadNote> note;
    auto m = TransferManager::load(dir.path(), clock, &note);
    EXPECT_TRUE(m->snapshot().empty());
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->unreadable);
    ASSERT_TRUE(note->kept_as);
    EXPECT_EQ(note->kept_as->filename(), "transfers.json.damaged");
    EXPECT_EQ(std::filesystem::file_size(*note->kept_as), text.size());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// The history's bounds hold from the start: 50 finished entries (the newest), texts within
// theirs; nothing is written for that alone.
TEST_F(History, TheBoundsHoldAtLoad) {
  std::string text = "[";
  for (std::uint64_t i = 0; i < 200; ++i) text += (i ? "," : "") + entry_json(i, i == 199 ? std::string(100000, 'n') : "x");
  text += "]";
  ASSERT_TRUE(write_file_atomic(tmp.path() / "transfers.json", text));
  std::optional<HistoryLoadNote> note;
  auto m = TransferManager::load(tmp.path(), clock, &note);
  const auto s = m->snapshot();
  ASSERT_EQ(s.size(), kFinishedKept);
  EXPECT_EQ(s.front().id, 199u);
  EXPECT_EQ(s.front().name.size(), kMaxHistoryNameBytes);
  EXPECT_EQ(s.back().id, 150u);
  EXPECT_FALSE(note);
  EXPECT_EQ(file(), text);
  // Texts hold their bounds on the other roads too.
  m->add(500, "receive", std::string(5000, 'r'), 1, 1, std::string(5000, 'p')).finish("failed", std::string(5000, 'e'));
  const auto t = m->snapshot().front();
  EXPECT_EQ(t.name.size(), kMaxHistoryNameBytes);
  EXPECT_FALSE(t.path);
  EXPECT_EQ(t.error->size(), kMaxHistoryErrorBytes);
}

// When the history read in part cannot be written back, nothing moves; the first save that
// can write keeps the original aside.
TEST_F(History, AWriteBackThatFailsMovesNothing) {
  const auto path = tmp.path() / "transfers.json";
  const std::string text = "[" + entry_json(1, "a") + R"(,{"id":"x"}])";
  ASSERT_TRUE(write_file_atomic(path, text));
  std::filesystem::create_directories(tmp.path() / "transfers.json.tmp" / "blocker");
  std::optional<HistoryLoadNote> note;
  auto m = TransferManager::load(tmp.path(), clock, &note);
  ASSERT_TRUE(note);
  EXPECT_FALSE(note->kept_as);
  EXPECT_TRUE(note->not_kept);
  EXPECT_EQ(file(), text);
  std::filesystem::remove_all(tmp.path() / "transfers.json.tmp");
  m->clear_finished();
  EXPECT_EQ(*read_file(tmp.path() / "transfers.json.damaged"), text);
  EXPECT_EQ(file(), "[]");
}

TEST_F(History, PruneKeepsFiftyFinishedAndEveryRunning) {
  auto m = load();
  m->add(1000, "send", "r", 1, 1, std::nullopt);
  for (std::uint64_t i = 0; i < 60; ++i) m->add(i, "send", "x", 1, 1, std::nullopt).finish("done", std::nullopt);
  const auto s = m->snapshot();
  EXPECT_EQ(s.size(), 51u);
  EXPECT_EQ(s.front().id, 1000u);
  EXPECT_EQ(s[1].id, 59u);
  EXPECT_EQ(s.back().id, 10u);
}

TEST_F(History, ProgressFinishAndOrder) {
  auto m = load();
  auto a = m->add(1, "send", "a", 1, 100, std::nullopt);
  auto b = m->add(2, "send", "b", 1, 100, std::nullopt);
  auto c = m->add(3, "send", "c", 1, 0, std::nullopt);
  auto d = m->add(4, "send", "d", 1, 100, std::nullopt);
  a.add_progress(300);
  c.add_progress(300);
  EXPECT_EQ(m->amounts(1).first, 100u);
  EXPECT_EQ(m->amounts(3).first, 300u);
  b.add_progress(40);
  b.finish("done", std::nullopt);
  EXPECT_EQ(m->amounts(2).first, 100u);
  d.add_progress(40);
  d.finish("failed", std::string("x"));
  d.finish("done", std::nullopt);  // the first finish stays
  EXPECT_EQ(m->amounts(4).first, 40u);
  std::vector<std::uint64_t> order;
  for (const auto& t : m->snapshot()) order.push_back(t.id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 1, 4, 2}));
  EXPECT_EQ(m->snapshot()[2].error, "x");
  // Adding an id again moves it to the end.
  m->add(1, "send", "again", 1, 5, std::nullopt);
  EXPECT_EQ(m->snapshot()[0].name, "again");
}

TEST_F(History, SpeedOnTheInjectedClock) {
  auto m = load();
  auto h = m->add(1, "receive", "a", 1, 0, std::nullopt);
  h.add_progress(1000);
  clock.advance(100ms);
  h.add_progress(1000);  // under 250 ms: no sample
  EXPECT_EQ(m->snapshot()[0].speed_bps, 0u);
  clock.advance(150ms);
  h.add_progress(500);  // 2500 bytes in 0.25 s
  EXPECT_EQ(m->snapshot()[0].speed_bps, 10'000u);
  clock.advance(500ms);
  h.add_progress(5000);  // 10,000 B/s raw: 0.4 × 10,000 + 0.6 × 10,000
  EXPECT_EQ(m->snapshot()[0].speed_bps, 10'000u);
  clock.advance(1s);
  h.add_progress(0);  // 0 B/s raw
  EXPECT_EQ(m->snapshot()[0].speed_bps, 6'000u);
  h.finish("done", std::nullopt);
  EXPECT_EQ(m->snapshot()[0].speed_bps, 0u);
}

TEST_F(History, TransferIdsDifferWithinOneMillisecond) {
  auto m = load();
  const auto a = m->next_transfer_id(), b = m->next_transfer_id();
  EXPECT_EQ(a >> 16, b >> 16);
  EXPECT_EQ(a & 0xFFFF, 0u);
  EXPECT_EQ(b & 0xFFFF, 1u);
}

// Saves from many threads: the file always holds a complete, newest history at the end.
TEST_F(History, ConcurrentSavesEndWithTheNewestState) {
  auto m = load();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) m->add(static_cast<std::uint64_t>(t * 100 + i), "send", "x", 1, 1, std::nullopt).finish("done", std::nullopt);
    });
  }
  threads.clear();
  auto again = load();
  EXPECT_EQ(again->snapshot(), m->snapshot());
}


// The history goes to disk through "transfers.json.tmp": a folder of that name in the way fails
// the save (the file keeps what it had), while one named after the plain stem does not matter.
TEST(HistoryTemp, TheTemporaryFileIsTransfersJsonTmp) {
  cv::test::TempDir tmp;
  ManualClock clock;
  std::filesystem::create_directories(tmp.path() / "transfers.tmp");
  auto m = TransferManager::load(tmp.path(), clock);
  m->add(1, "send", "a", 1, 1, std::nullopt);
  const auto first = read_file(tmp.path() / "transfers.json");
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find("\"id\": 1,"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "transfers.json.tmp"));

  std::filesystem::create_directories(tmp.path() / "transfers.json.tmp");
  m->add(2, "send", "b", 1, 1, std::nullopt);
  EXPECT_EQ(read_file(tmp.path() / "transfers.json"), first);
}

}  // namespace
}  // namespace cv::files
