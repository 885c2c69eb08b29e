// The clipboard command exchange (start, shutdown, waits and their texts) and the in-memory
// clipboard behind it: which changes become events, delayed rendering, files pasted as Explorer.
#include <gtest/gtest.h>

#include <future>
#include <fstream>

#include "base/temp_dir_for_test.hpp"
#include "platform-sim/sim_clipboard.hpp"

namespace cv::platform::sim {
namespace {

using namespace std::chrono_literals;

ClipBytes bytes(std::string_view s) { return ClipBytes(s.begin(), s.end()); }

// The next event within a generous limit.
std::optional<ClipboardEvent> next_event(ClipboardEvents::Receiver& rx, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto e = rx.try_recv()) return std::move(*e);
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

struct Running {
  std::shared_ptr<SimClipboard> store = std::make_shared<SimClipboard>();
  std::shared_ptr<SimClipboardBackend> backend = std::make_shared<SimClipboardBackend>(store);
  ClipboardEvents::Receiver events;
  Running() {
    auto [tx, rx] = ClipboardEvents::create();
    events = std::move(rx);
    EXPECT_TRUE(backend->start(std::move(tx)));
  }
  // A marker write by this backend, so that "no event" can be told from "not yet".
  void barrier() {
    store->copy({{"text/plain", bytes("barrier")}});
    auto e = next_event(events);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->text, "barrier");
  }
};

TEST(ClipboardCommands, StartShutdownAndCommandsOutsideThem) {
  Running r;
  auto [tx, rx] = ClipboardEvents::create();
  auto again = r.backend->start(tx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "clipboard backend already started");
  EXPECT_TRUE(r.backend->write_text("still running"));
  r.backend->shutdown();
  r.backend->shutdown();
  auto after = r.backend->read("text/plain");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, "clipboard backend not started");
  EXPECT_TRUE(r.backend->start(tx)) << "a new start after shutdown";
}

TEST(ClipboardCommands, SetUpFailuresAndAThreadThatNeverAnswers) {
  ClipboardCommandBackend failing("t", [](ClipboardThreadStart s) { s.setup.send(std::unexpected(PlatformError::os(-5, "CreateWindowEx: no"))); });
  auto r = failing.start({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PlatformError::os(-5, "CreateWindowEx: no"));

  ClipboardCommandBackend silent("t", [](ClipboardThreadStart) {});
  auto s = silent.start({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "clipboard thread did not start");

  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  ClipboardCommandBackend slow("t", [released](ClipboardThreadStart) { released.wait(); }, {50ms, 60s});
  auto t = slow.start({});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text, "clipboard thread did not start");
  release->set_value();
}

// A thread that runs commands one at a time from its queue; a Read of "slow" waits for `gate`.
struct GatedThread {
  std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  ClipboardCommandBackend::Body body() {
    return [opened = opened](ClipboardThreadStart s) {
      struct Waker final : ClipboardWaker {
        std::expected<void, PlatformError> wake() override { return {}; }
      };
      s.setup.send(std::shared_ptr<ClipboardWaker>(std::make_shared<Waker>()));
      for (;;) {
        auto c = s.commands->pop_for(10s);
        if (!c) continue;
        if (std::holds_alternative<clipcmd::Quit>(*c)) return;
        if (auto* rd = std::get_if<clipcmd::Read>(&*c)) {
          if (rd->mime == "slow") opened.wait();
          if (rd->mime == "exit") return;
          rd->reply.send(std::optional<ClipBytes>(bytes(rd->mime)));
        }
      }
    };
  }
};

TEST(ClipboardCommands, ALateReplyTimesOutAndTheNextCommandWaitsBehindIt) {
  GatedThread g;
  ClipboardCommandBackend b("t", g.body(), {10s, 2s});
  ASSERT_TRUE(b.start({}));
  auto slow = b.read("slow");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text, "clipboard command timed out");
  auto next = std::async(std::launch::async, [&] { return b.read("next"); });
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout) << "queued behind the slow one";
  g.gate->set_value();
  auto n = next.get();
  // Either it ran in time after the gate opened or it also ran out of its short wait.
  if (n) EXPECT_EQ(**n, bytes("next"));
}

TEST(ClipboardCommands, AThreadThatEndedFailsCommandsAtOnce) {
  GatedThread g;
  ClipboardCommandBackend b("t", g.body(), {10s, 60s});
  ASSERT_TRUE(b.start({}));
  auto gone = b.read("exit");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "clipboard thread has exited");
  const auto t0 = std::chrono::steady_clock::now();
  auto again = b.read("text/plain");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "clipboard thread has exited");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  g.gate->set_value();
}

TEST(ClipboardCommands, ConcurrentCallersGetTheirOwnAnswers) {
  GatedThread g;
  ClipboardCommandBackend b("t", g.body());
  ASSERT_TRUE(b.start({}));
  std::vector<std::future<ClipReadResult>> f;
  for (int i = 0; i < 8; ++i) f.push_back(std::async(std::launch::async, [&b, i] { return b.read("m" + std::to_string(i)); }));
  for (int i = 0; i < 8; ++i) {
    auto r = f[i].get();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, bytes("m" + std::to_string(i)));
  }
  g.gate->set_value();
}

TEST(SimClipboard, ForeignCopiesAreEventsOwnWritesAreNot) {
  Running r;
  r.store->copy({{"text/html", bytes("<b>x</b>")}, {"text/plain", bytes("x")}, {"application/pdf", bytes("%")}});
  auto e = next_event(r.events);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->formats, (std::vector<ClipFormat>{{"text/html", 0}, {"text/plain", 1}}));
  EXPECT_EQ(e->text, "x");
  EXPECT_FALSE(e->sensitive);
  auto html = r.backend->read("text/html");
  ASSERT_TRUE(html && *html);
  EXPECT_EQ(**html, bytes("<b>x</b>"));
  auto other = r.backend->read("application/octet-stream");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other) << "a mime it does not hold reads as none";

  ASSERT_TRUE(r.backend->write_text("mine"));
  EXPECT_EQ(r.store->paste("text/plain"), bytes("mine"));
  r.barrier();  // the own write produced nothing before it

  r.store->copy({{"text/plain", ClipBytes(kInlineEventText, 'a')}});
  e = next_event(r.events);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->formats[0].size, kInlineEventText);
  EXPECT_FALSE(e->text) << "1 MiB of text is announced, not carried";
  r.store->copy({{"image/x-unknown", bytes("?")}});
  r.barrier();  // nothing supported: no event
}

// What the clipboard held as the watch began is no event; the start tells whether it was another
// program's copy in a supported format.
TEST(SimClipboard, TheStartTellsWhetherAnotherProgramsCopyWasThere) {
  auto store = std::make_shared<SimClipboard>();
  SimClipboardBackend backend(store);
  auto start = [&] {
    auto [tx, rx] = ClipboardEvents::create();
    EXPECT_TRUE(backend.start(std::move(tx)));
    const bool found = backend.found_foreign_at_start();
    backend.shutdown();
    return found;
  };
  EXPECT_FALSE(start()) << "an empty clipboard";
  store->copy({{"image/x-unknown", bytes("?")}});
  EXPECT_FALSE(start()) << "nothing supported";
  store->copy({{"text/plain", bytes("copied while nobody watched")}});
  EXPECT_TRUE(start());
  {
    auto [tx, rx] = ClipboardEvents::create();
    ASSERT_TRUE(backend.start(std::move(tx)));
    ASSERT_TRUE(backend.write_text("the agent's own"));
    EXPECT_FALSE(next_event(rx, 200ms)) << "neither the found copy nor the own write is an event";
    backend.shutdown();
  }
  EXPECT_FALSE(start()) << "its own write carries its marker";
}

TEST(SimClipboard, SensitivityMarksAsWindowsReadsThem) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, ClipBytes>> marks;
    bool sensitive;
  };
  const std::vector<Case> cases = {
      {"history allowed", {{"CanIncludeInClipboardHistory", {1, 0, 0, 0}}}, false},
      {"history refused", {{"CanIncludeInClipboardHistory", {0, 0, 0, 0}}}, true},
      {"history short", {{"CanIncludeInClipboardHistory", {1, 0}}}, true},
      {"cloud refused after allowed history", {{"CanIncludeInClipboardHistory", {1, 0, 0, 0}}, {"CanUploadToCloudClipboard", {0, 0, 0, 0}}}, true},
      {"exclude in lower case", {{"excludeclipboardcontentfrommonitorprocessing", {}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    auto formats = c.marks;
    formats.emplace_back("text/plain", bytes("secret"));
    r.store->copy(formats);
    auto e = next_event(r.events);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sensitive, c.sensitive);
    if (c.sensitive) {
      EXPECT_FALSE(e->text);
      EXPECT_EQ(e->formats, (std::vector<ClipFormat>{{"text/plain", 0}}));
    }
  }
}

class CountingSource final : public ClipboardDataSource {
public:
  std::atomic<int> fetches{0};
  std::atomic<std::uint64_t> progress{0};
  std::function<void(CountingSource&)> work;
  std::expected<ClipBytes, PlatformError> fetch(const std::string& mime) override {
    ++fetches;
    if (work) work(*this);
    if (mime == "text/rtf") return std::unexpected(PlatformError::other("Inhalt nicht mehr verfügbar"));
    return bytes("data of " + mime);
  }
  std::uint64_t activity() const override { return progress; }
};

TEST(SimClipboard, DelayedFormatsRenderOnceOnPasteAndGoAtShutdown) {
  Running r;
  auto source = std::make_shared<CountingSource>();
  ASSERT_TRUE(r.backend->offer({{"image/png", 0}, {"text/rtf", 0}, {"image/png", 0}}, source));
  EXPECT_EQ(r.store->content().delayed.size(), 2u);
  EXPECT_EQ(r.store->paste("image/png"), bytes("data of image/png"));
  EXPECT_EQ(r.store->paste("image/png"), bytes("data of image/png"));
  EXPECT_EQ(source->fetches, 1);
  EXPECT_EQ(r.store->paste("text/rtf"), std::unexpected(std::string("Inhalt nicht mehr verfügbar")));
  auto none = r.backend->offer({{"application/pdf", 1}}, source);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "clipboard offer contains no supported format");
  EXPECT_EQ(r.store->content().delayed.size(), 2u) << "the previous offer stays";
  r.backend->shutdown();
  EXPECT_TRUE(r.store->content().delayed.empty()) << "no delayed formats left behind";

  Running foreign;
  foreign.store->copy({{"text/plain", bytes("theirs")}});
  foreign.backend->shutdown();
  EXPECT_EQ(foreign.store->paste("text/plain"), bytes("theirs"));

  // A text the backend wrote outright needs nobody to render it: it stays, as on Windows.
  Running written;
  ASSERT_TRUE(written.backend->write_text("written"));
  written.backend->shutdown();
  EXPECT_EQ(written.store->paste("text/plain"), bytes("written"));
}

TEST(SimClipboard, ThePasteWaitsWhileTheSourceMakesProgress) {
  Running r;
  r.store->render_idle_limit = 300ms;
  auto steady = std::make_shared<CountingSource>();
  steady->work = [](CountingSource& s) {
    // Longer than the idle limit in all, never idle for long.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(50ms);
      ++s.progress;
    }
  };
  ASSERT_TRUE(r.backend->offer({{"image/png", 0}}, steady));
  EXPECT_EQ(r.store->paste("image/png"), bytes("data of image/png"));

  auto stuck = std::make_shared<CountingSource>();
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  stuck->work = [opened](CountingSource&) { opened.wait(); };
  ASSERT_TRUE(r.backend->offer({{"text/html", 0}}, stuck));
  EXPECT_EQ(r.store->paste("text/html"), std::unexpected(std::string("clipboard provider timed out")));
  gate->set_value();
}

class Files final : public VirtualFileSource {
public:
  std::vector<std::string> contents;
  std::expected<std::unique_ptr<ByteReader>, PlatformError> open(std::size_t i) override {
    struct Reader final : ByteReader {
      std::string data;
      std::size_t at = 0;
      std::expected<std::size_t, PlatformError> read(std::span<std::uint8_t> buf) override {
        const auto n = std::min(buf.size(), data.size() - at);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, buf.begin());
        at += n;
        return n;
      }
    };
    if (i >= contents.size()) return std::unexpected(PlatformError::other("Unbekannter Dateiindex"));
    auto r = std::make_unique<Reader>();
    r->data = contents[i];
    return r;
  }
};

TEST(SimClipboard, VirtualFilesArePastedIntoAFolder) {
  Running r;
  test::TempDir dir;
  auto files = std::make_shared<Files>();
  files->contents = {"", "hello"};
  ASSERT_TRUE(r.backend->offer_virtual_files({{"d", 0, 0, true}, {"d/a.txt", 5, 0, false}}, files));
  EXPECT_EQ(r.store->paste_files(dir.path()), 2u);
  std::ifstream in(dir.path() / "d" / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
  files->contents = {"", "hel"};
  EXPECT_FALSE(r.store->paste_files(dir.path() / "again")) << "a short file is an error";
  auto empty = r.backend->offer_virtual_files({}, files);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "no files to offer");
  ASSERT_TRUE(r.backend->set_file_list({(dir.path() / "d").string()}));
  EXPECT_EQ(r.store->paste_files(dir.path() / "copy"), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "copy" / "d" / "a.txt"));
}

}  // namespace
}  // namespace cv::platform::sim
