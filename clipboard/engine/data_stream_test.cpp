// The answer streams of a session: a fetch waits for its header, then for as long as body bytes
// keep coming; the reader checks the header before it reads on and never takes more than the
// announced size plus one byte; a waiter cleans up only after itself.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <future>
#include <thread>

#include "clipboard/engine/data_stream.hpp"

namespace cv::clipboard {
namespace {

using namespace std::chrono_literals;
using Kind = ClipError::Kind;

// A stream of scripted chunks, each after an optional pause; counts what was taken from it.
class ScriptedStream {
public:
  struct Chunk {
    Bytes bytes;
    std::chrono::milliseconds pause{0};
  };
  explicit ScriptedStream(std::vector<Chunk> chunks, std::shared_ptr<std::size_t> taken, std::shared_ptr<bool> stopped)
      : chunks_(std::move(chunks)), taken_(std::move(taken)), stopped_(std::move(stopped)) {}
  asio::awaitable<std::expected<std::size_t, IoError>> async_read_some(std::span<std::byte> buf) {
    while (at_ < chunks_.size() && off_ == chunks_[at_].bytes.size()) ++at_, off_ = 0;
    if (at_ == chunks_.size()) co_return 0;
    if (off_ == 0 && chunks_[at_].pause.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, chunks_[at_].pause);
      co_await t.async_wait(asio::use_awaitable);
    }
    const auto& c = chunks_[at_].bytes;
    const std::size_t n = std::min(buf.size(), c.size() - off_);
    std::memcpy(buf.data(), c.data() + off_, n);
    off_ += n;
    *taken_ += n;
    co_return n;
  }
  void stop(std::uint64_t) { *stopped_ = true; }

private:
  std::vector<Chunk> chunks_;
  std::size_t at_ = 0, off_ = 0;
  std::shared_ptr<std::size_t> taken_;
  std::shared_ptr<bool> stopped_;
};

Bytes header_bytes(std::uint64_t id, const std::string& mime, std::uint64_t size, bool found) {
  corvane::v1::ClipboardDataHeader h;
  h.set_id(id);
  h.set_mime(mime);
  h.set_size(size);
  h.set_found(found);
  const auto enc = h.SerializeAsString();
  Bytes out = {static_cast<std::uint8_t>(enc.size()), 0, 0, 0};
  out.insert(out.end(), enc.begin(), enc.end());
  return out;
}

// An io_context on its own thread, for the reader coroutines.
struct Loop {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
  struct Read {
    std::shared_ptr<std::size_t> taken = std::make_shared<std::size_t>(0);
    std::shared_ptr<bool> stopped = std::make_shared<bool>(false);
    std::shared_future<void> done;
  };
  Read read(std::vector<ScriptedStream::Chunk> chunks, std::shared_ptr<PendingFetches> pending) {
    Read r;
    auto p = std::make_shared<std::promise<void>>();
    r.done = p->get_future().share();
    asio::co_spawn(io, read_clipboard_stream(ScriptedStream(std::move(chunks), r.taken, r.stopped), std::move(pending)),
                   [p](std::exception_ptr) { p->set_value(); });
    return r;
  }
};

// A fetch whose request, once sent, is answered by `answer` (on the loop).
struct Fixture {
  Loop loop;
  std::shared_ptr<PendingFetches> pending = std::make_shared<PendingFetches>();
  std::vector<corvane::v1::Control> sent;
  std::function<void(const corvane::v1::ClipboardRequest&)> answer;
  std::unique_ptr<SessionFetcher> fetcher;
  explicit Fixture(FetchLimits limits = {}) {
    fetcher = std::make_unique<SessionFetcher>(
        pending,
        [this](corvane::v1::Control c) {
          sent.push_back(c);
          if (answer) answer(c.clipboard_request());
        },
        limits);
  }
};

using Chunks = std::vector<ScriptedStream::Chunk>;

TEST(ClipboardStream, AnswersReachTheirFetchWithTheRightResult) {
  struct Case {
    std::string name;
    std::function<Chunks(std::uint64_t id)> stream;
    std::expected<Bytes, ClipError> want;
    std::size_t max_taken;  // bytes the reader may take from the stream at most
  };
  const Bytes ten(10, 'z');
  auto with = [](Bytes h, const Bytes& body) {
    h.insert(h.end(), body.begin(), body.end());
    return h;
  };
  const std::vector<Case> cases = {
      {"the data", [&](std::uint64_t id) { return Chunks{{with(header_bytes(id, "text/html", 10, true), ten)}}; }, ten, 100},
      {"not found", [](std::uint64_t id) { return Chunks{{header_bytes(id, "text/html", 0, false)}}; },
       std::unexpected(ClipError{Kind::Gone, {}}), 100},
      {"one byte short", [&](std::uint64_t id) { return Chunks{{with(header_bytes(id, "text/html", 10, true), Bytes(9, 'z'))}}; },
       std::unexpected(ClipError{Kind::Disconnected, {}}), 100},
      {"one byte long", [&](std::uint64_t id) { return Chunks{{with(header_bytes(id, "text/html", 10, true), Bytes(11, 'z'))}}; },
       std::unexpected(ClipError{Kind::Disconnected, {}}), 100},
      {"far too long", [&](std::uint64_t id) { return Chunks{{header_bytes(id, "text/html", 10, true)}, {Bytes(1 << 20, 'z')}}; },
       std::unexpected(ClipError{Kind::Disconnected, {}}), 100},
      {"above the receiver's limit",
       [&](std::uint64_t id) { return Chunks{{header_bytes(id, "text/html", 1001, true)}, {Bytes(1001, 'z')}}; },
       std::unexpected(ClipError{Kind::Other, std::string(kOverLimit)}), 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Loop::Read read;
    f.answer = [&](const corvane::v1::ClipboardRequest& r) { read = f.loop.read(c.stream(r.id()), f.pending); };
    EXPECT_EQ(f.fetcher->fetch(42, "text/html", 1000), c.want);
    read.done.wait();
    EXPECT_LE(*read.taken, c.max_taken) << "the body is not read past size + 1 or past the limit";
    EXPECT_EQ(f.pending->size(), 0u);
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].clipboard_request().id(), 42u);
  }
}

TEST(ClipboardStream, BadHeadersAndUnrequestedStreamsAreNotReadOn) {
  struct Case {
    std::string name;
    Bytes bytes;
  };
  Bytes huge = {0x01, 0x10, 0, 0};  // 4097
  huge.resize(huge.size() + 4097, 0);
  const Bytes nine_mib = {0x01, 0x00, 0x80, 0};
  const Bytes garbage = {3, 0, 0, 0, 0xFF, 0xFF, 0xFF};
  const std::vector<Case> cases = {{"header above 4 KiB", huge},
                                   {"a frame-sized header", nine_mib},
                                   {"malformed", garbage},
                                   {"mime not UTF-8", header_bytes(7, "text/\xff", 1, true)},
                                   {"nobody waits", header_bytes(8, "text/html", 3, true)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto bytes = c.bytes;
    bytes.resize(bytes.size() + 100000, 'x');  // a body behind it
    auto r = f.loop.read({{bytes}}, f.pending);
    r.done.wait();
    EXPECT_LE(*r.taken, 4u + 4096u) << "nothing beyond the header";
    EXPECT_TRUE(*r.stopped);
  }
  // A fetch whose answer never comes ends with a timeout, and leaves no entry.
  Fixture f({50ms, 50ms});
  EXPECT_EQ(f.fetcher->fetch(1, "image/png", 10), std::unexpected(ClipError{Kind::Timeout, {}}));
  EXPECT_EQ(f.pending->size(), 0u);
}

TEST(ClipboardStream, ALongBodyIsWaitedForWhileItsBytesKeepComing) {
  // The whole answer takes longer than the header wait; no gap comes near the idle limit.
  Fixture f({1500ms, 1500ms});
  Loop::Read read;
  f.answer = [&](const corvane::v1::ClipboardRequest& r) {
    Chunks chunks{{header_bytes(r.id(), "image/png", 20 * 1000, true)}};
    for (int i = 0; i < 20; ++i) chunks.push_back({Bytes(1000, static_cast<std::uint8_t>(i)), 100ms});
    read = f.loop.read(chunks, f.pending);
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto r = f.fetcher->fetch(3, "image/png", 1 << 20);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), 20'000u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  read.done.wait();
  // A body that stops for longer than the idle limit ends the fetch.
  Fixture g({2s, 100ms});
  Loop::Read stalled;
  g.answer = [&](const corvane::v1::ClipboardRequest& r) {
    stalled = g.loop.read({{header_bytes(r.id(), "image/png", 2000, true)}, {Bytes(1000, 1)}, {Bytes(1000, 2), 1500ms}}, g.pending);
  };
  const auto t1 = std::chrono::steady_clock::now();
  auto cut = g.fetcher->fetch(4, "image/png", 1 << 20);
  EXPECT_EQ(cut, std::unexpected(ClipError{Kind::Timeout, {}}))
      << (cut ? "got " + std::to_string(cut->size()) + " bytes" : cut.error().text()) << " after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t1).count() << " ms";
  stalled.done.wait();
}

TEST(PendingFetches, ASecondWaiterDisconnectsTheFirstButKeepsItsOwnEntry) {
  auto pending = std::make_shared<PendingFetches>();
  std::promise<void> second_sent;
  std::atomic<int> sends{0};
  SessionFetcher fetcher(pending, [&](corvane::v1::Control) {
    if (++sends == 2) second_sent.set_value();
  });
  auto first = std::async(std::launch::async, [&] { return fetcher.fetch(5, "image/png", 100); });
  // The first waiter is registered before its request leaves; wait for its entry.
  while (sends.load() == 0) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] { return fetcher.fetch(5, "image/png", 100); });
  second_sent.get_future().wait();
  EXPECT_EQ(first.get(), std::unexpected(ClipError{Kind::Disconnected, {}}));
  // The first one's clean-up left the second one's entry: its answer still arrives.
  ASSERT_EQ(pending->size(), 1u);
  auto claim = pending->find(5, "image/png");
  ASSERT_TRUE(claim);
  EXPECT_TRUE(pending->deliver(5, "image/png", claim->token, Bytes{1, 2}));
  EXPECT_EQ(second.get(), (Bytes{1, 2}));
  EXPECT_FALSE(pending->deliver(5, "image/png", claim->token, Bytes{3})) << "nobody waits any more";
}

TEST(PendingFetches, TheSessionsEndReleasesEveryWaiter) {
  auto pending = std::make_shared<PendingFetches>();
  std::atomic<int> sends{0};
  SessionFetcher fetcher(pending, [&](corvane::v1::Control) { ++sends; }, {60s, 60s});
  auto f = std::async(std::launch::async, [&] { return fetcher.fetch(9, "text/rtf", 100); });
  while (sends.load() == 0) std::this_thread::yield();
  pending->close();
  EXPECT_EQ(f.get(), std::unexpected(ClipError{Kind::Disconnected, {}}));
  EXPECT_EQ(fetcher.fetch(9, "text/rtf", 100), std::unexpected(ClipError{Kind::Disconnected, {}})) << "and every later one";
}

TEST(ClipboardStream, TheWrittenHeaderDecodesAndStaysSmall) {
  const auto h = encode_data_header(7, "text/html", Bytes(12, 0));
  ASSERT_TRUE(h);
  const auto d = decode_data_header(std::span(*h).subspan(4));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id(), 7u);
  EXPECT_EQ(d->size(), 12u);
  EXPECT_TRUE(d->found());
  EXPECT_FALSE(encode_data_header(7, std::string(5000, 'm'), std::nullopt)) << "never a header the reader refuses";
}

}  // namespace
}  // namespace cv::clipboard
