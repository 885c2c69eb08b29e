#include "ui/server.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <deque>
#include <mutex>
#include <span>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/channel.hpp"
#include "base/log.hpp"
#include "ui/line.hpp"

namespace cv::ui {

namespace {

constexpr std::string_view kTarget = "corvane_core::ipc_server";
constexpr std::size_t kReadChunk = 8192;
// Freed request and reply memory beyond this is handed back to the system, a moment after the
// burst that freed it: the allocator would otherwise keep it for the life of the process.
constexpr std::size_t kTrimAfterFreed = 4 * 1024 * 1024;
constexpr auto kTrimDelay = std::chrono::milliseconds(200);

// What the parts of one connection share to keep it within its limits: the bytes it holds
// against the budget, its requests not yet answered on the wire, and the reader's wake-up.
struct Share {
  Share(std::shared_ptr<UiBudget> b, const ConnectionLimits& l, asio::any_io_executor e)
      : budget(std::move(b)), limits(l), ex(std::move(e)) {}
  std::shared_ptr<UiBudget> budget;
  ConnectionLimits limits;
  asio::any_io_executor ex;  // the connection's, where a trim after a large release runs
  std::shared_ptr<Notify> wake = std::make_shared<Notify>();
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> queued{0};  // bytes of lines waiting for the writer

  bool take(std::size_t n) {
    if (n == 0) return true;
    if (!budget->take_bytes(n, held.load())) return false;
    held += n;
    return true;
  }
  void give(std::size_t n) {
    if (n == 0) return;
    held -= n;
    budget->give_bytes(n, ex);
  }
  // A request whose reply has been written (or will never be).
  void answered() {
    --in_flight;
    budget->give_request();
    wake->notify_one();
  }
};

// The connection's outgoing lines: many producers, the writer the one consumer. Putting never
// waits. A state push that is still waiting when a newer one comes is dropped in its favour,
// so a client that does not read holds at most one snapshot here.
class OutQueue {
public:
  OutQueue(std::size_t max_bytes, std::shared_ptr<Share> share, std::function<void()> on_overflow)
      : max_bytes_(max_bytes), share_(std::move(share)), on_overflow_(std::move(on_overflow)) {}
  ~OutQueue() { end(); }

  enum class Kind { Push, StatePush, Reply };
  struct Entry {
    std::string line;
    Kind kind = Kind::Push;
  };

  // A producer handle; the writer ends once every one is released and the queue is empty.
  class Producer {
  public:
    explicit Producer(std::shared_ptr<OutQueue> q) : q_(std::move(q)) { q_->add_producer(); }
    Producer(const Producer& o) : Producer(o.q_) {}
    Producer& operator=(const Producer&) = delete;
    ~Producer() { release(); }
    void release() {
      if (q_) q_->remove_producer();
      q_.reset();
    }
    // False when the line was dropped: the writer has ended.
    bool put(std::string line, Kind kind = Kind::Push) const { return q_ && q_->put(std::move(line), kind); }

  private:
    std::shared_ptr<OutQueue> q_;
  };

  // The next line, or none at the end (every producer gone and nothing left, or dropped). Its
  // bytes stay counted until the writer calls written().
  asio::awaitable<std::optional<Entry>> take() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!ended_ && !lines_.empty()) {
          Entry e = std::move(lines_.front());
          lines_.pop_front();
          bytes_ -= e.line.size();
          share_->queued -= e.line.size();
          co_return std::move(e);
        }
        if (ended_ || producers_ == 0) co_return std::nullopt;
      }
      co_await wake_.wait();
    }
  }

  // The writer is done with a line it took.
  void written(const Entry& e) {
    share_->give(e.line.size());
    if (e.kind == Kind::Reply) share_->answered();
    share_->wake->notify_one();
  }

  // The writer stops taking: later lines are dropped and what is queued is let go.
  void end() {
    std::deque<Entry> dropped;
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      dropped.swap(lines_);
      share_->queued -= bytes_;
      bytes_ = 0;
    }
    for (auto& e : dropped) written(e);
  }

  // False when the line was dropped. Putting without a producer handle (the push forwarder)
  // does not keep the writer going.
  bool put(std::string line, Kind kind) {
    Entry entry{std::move(line), kind};
    std::optional<Entry> replaced;
    bool queued = false, overflow = false;
    {
      std::lock_guard lk(mu_);
      if (ended_) {
        if (kind == Kind::Reply) share_->answered();
        return false;
      }
      if (kind == Kind::StatePush) {
        for (auto it = lines_.begin(); it != lines_.end(); ++it) {
          if (it->kind != Kind::StatePush) continue;
          bytes_ -= it->line.size();
          share_->queued -= it->line.size();
          replaced = std::move(*it);
          lines_.erase(it);
          break;  // there is never more than one waiting
        }
      }
      const std::size_t n = entry.line.size();
      if (share_->take(n)) {
        bytes_ += n;
        share_->queued += n;
        lines_.push_back(std::move(entry));
        queued = true;
        overflow = bytes_ > max_bytes_;
      } else {
        overflow = true;  // the budget of all connections has no room for it
      }
    }
    if (replaced) written(*replaced);
    if (overflow) {
      if (!queued && kind == Kind::Reply) share_->answered();
      end();
      if (on_overflow_) on_overflow_();
    }
    wake_.notify_one();
    return !overflow;
  }

private:

  void add_producer() {
    std::lock_guard lk(mu_);
    ++producers_;
  }
  void remove_producer() {
    bool last = false;
    {
      std::lock_guard lk(mu_);
      last = --producers_ == 0;
    }
    if (last) wake_.notify_one();
  }

  const std::size_t max_bytes_;
  std::shared_ptr<Share> share_;
  std::function<void()> on_overflow_;
  Notify wake_;
  std::mutex mu_;
  std::deque<Entry> lines_;
  std::size_t bytes_ = 0;
  std::size_t producers_ = 0;
  bool ended_ = false;
};

// The stream is shared by the reader, the writer and the overflow that closes it.
using SharedStream = std::shared_ptr<platform::UiPipeStream>;

asio::awaitable<bool> write_all(platform::UiPipeStream& s, std::string_view text) {
  auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  while (!bytes.empty()) {
    auto n = co_await s.async_write_some(bytes);
    if (!n || *n == 0) co_return false;
    bytes = bytes.subspan(*n);
  }
  co_return true;
}

asio::awaitable<void> ui_line_writer(SharedStream stream, std::shared_ptr<OutQueue> queue) {
  while (auto entry = co_await queue->take()) {
    entry->line.push_back('\n');
    const bool ok = co_await write_all(*stream, entry->line);
    entry->line.pop_back();  // what was counted is given back
    queue->written(*entry);
    if (!ok) break;  // the client has gone: nothing more is written
  }
  queue->end();
}

// `line_bytes` of the request's line stay counted against the budget until its reply is queued;
// its place until the reply is written.
asio::awaitable<void> run_ui_request(RequestEnvelope env, std::shared_ptr<UiBackend> backend, OutQueue::Producer out,
                                     std::shared_ptr<Share> share, std::size_t line_bytes) {
  RequestResult result = std::unexpected(std::string("engine stopped"));
  try {
    result = co_await backend->request(std::move(env.req));
  } catch (const std::exception&) {
  }
  share->give(line_bytes);
  out.put(encode_reply(ResponseEnvelope{env.id, std::move(result)}), OutQueue::Kind::Reply);
}

// The forwarder holds no producer handle: the connection's end must not wait for it. It is
// cancelled then; should the cancellation find it between two waits, `stopped` ends it at
// its next push.
asio::awaitable<void> forward_pushes(std::unique_ptr<PushSource> pushes, std::shared_ptr<OutQueue> out,
                                     std::shared_ptr<std::atomic<bool>> stopped) {
  for (;;) {
    std::optional<PushItem> item;
    try {
      item = co_await pushes->next();
    } catch (const std::exception&) {
      co_return;  // cancelled at the end of the connection
    }
    if (!item || stopped->load()) co_return;  // the agent has stopped, or the connection ends
    bool taken = true;
    if (const auto* state = std::get_if<std::shared_ptr<const AppState>>(&*item)) {
      if (*state) taken = out->put(encode_state_push(**state), OutQueue::Kind::StatePush);
    } else if (const auto* event = std::get_if<std::shared_ptr<const UiEvent>>(&*item)) {
      if (*event) taken = out->put(encode_event_push(**event), OutQueue::Kind::Push);
    } else if (const auto* lost = std::get_if<PushesLost>(&*item)) {
      // Events among them are gone for this client; the log is where that shows.
      CV_LOG_WARN(kTarget, "UI pushes lost: the connection's forwarder fell behind", "missed", lost->missed);
    }
    // Lost pushes leave no line: the next state push carries the whole state again.
    if (!taken) co_return;
  }
}

// Whether a line will be handed to the agent as a request, so needs a place first. Lines that
// cannot be one are answered (or dropped) without a place.
bool may_be_request(const LineFramer::Line& line) { return !line.oversized && !is_blank_line(line.text); }

struct LineOutcome {
  bool go_on = true;       // false ends the read loop
  bool took_place = false;  // a request task now holds the place
};

// Handles one line of the client; its bytes are counted in `share` and given back here unless
// a request task takes them over.
LineOutcome handle_line(LineFramer::Line line, const std::shared_ptr<UiBackend>& backend, const OutQueue::Producer& out,
                        const std::shared_ptr<Share>& share, const asio::any_io_executor& ex) {
  const std::size_t bytes = line.text.size();
  // A line that cannot be answered ends the connection: its client would otherwise wait for a
  // reply that never comes. Replies to the requests already read are still written.
  if (line.oversized) {
    CV_LOG_WARN(kTarget, "UI request line dropped", "reason", oversized_line_message());
    return {false, false};
  }
  if (is_blank_line(line.text)) {
    share->give(bytes);
    return {};
  }
  auto env = decode_request_line(line.text);
  std::string().swap(line.text);
  if (!env) {
    share->give(bytes);
    CV_LOG_DEBUG(kTarget, "bad ui request: " + env.error().message);
    auto reply = failure_reply(env.error());
    if (!reply && env.error().keep_reading) return {};
    if (!reply) return {false, false};
    out.put(encode_reply(*reply));
    return {};
  }
  ++share->in_flight;
  asio::co_spawn(ex, run_ui_request(std::move(*env), backend, out, share, bytes), asio::detached);
  return {true, true};
}

}  // namespace

asio::awaitable<void> ui_connection(std::unique_ptr<platform::UiPipeStream> owned, std::shared_ptr<UiBackend> backend,
                                    ConnectionLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  SharedStream stream(std::move(owned));

  // Subscribed before the state is fetched, so that nothing sent meanwhile is lost.
  auto pushes = backend->subscribe();

  // A client that lets its backlog grow past the limit is dropped: closing the stream ends
  // the writer's and the reader's waits.
  auto share = std::make_shared<Share>(limits.budget ? limits.budget : UiBudget::process(), limits, ex);
  auto queue = std::make_shared<OutQueue>(limits.max_queued_bytes, share, [weak = std::weak_ptr(stream)] {
    if (auto s = weak.lock()) s->close();
  });
  std::optional<OutQueue::Producer> out(std::in_place, queue);
  auto writer_done = std::make_shared<Notify>();
  asio::co_spawn(ex, ui_line_writer(stream, queue), [writer_done](std::exception_ptr) { writer_done->notify_one(); });

  AppState first;
  if (auto value = co_await backend->request(UiRequest(req::GetState{}))) {
    if (auto state = deserialize_app_state(*value)) first = std::move(*state);
  }
  sanitize(first);
  out->put(encode_state_push(first), OutQueue::Kind::StatePush);

  // The completion handler keeps the signal alive until the forwarder has let go of its slot.
  auto stop_forwarder = std::make_shared<asio::cancellation_signal>();
  auto forwarder_stopped = std::make_shared<std::atomic<bool>>(false);
  if (pushes) {
    asio::co_spawn(ex, forward_pushes(std::move(pushes), queue, forwarder_stopped),
                   asio::bind_cancellation_slot(stop_forwarder->slot(), [stop_forwarder](std::exception_ptr) {}));
  }

  LineFramer framer;
  std::array<std::byte, kReadChunk> buf{};
  std::deque<LineFramer::Line> ready;  // read, not yet handed on
  std::size_t partial = 0;             // counted bytes of the line being read
  bool reading = true;
  auto spent = [&] {
    CV_LOG_WARN(kTarget, "UI client dropped: the UI connections' memory budget is spent", "held", share->held.load());
    reading = false;
    stream->close();  // what it still has queued is let go with the writer
  };
  while (reading) {
    // What was read goes on first; a request waits for a place of its own connection and of all.
    while (!ready.empty() && reading) {
      bool placed = false;
      if (may_be_request(ready.front())) {
        if (share->in_flight.load() >= limits.max_in_flight) break;
        if (!share->budget->take_request()) {
          share->budget->wait_for_request(share->wake);
          break;
        }
        placed = true;
      }
      auto outcome = handle_line(std::move(ready.front()), backend, *out, share, ex);
      ready.pop_front();
      if (placed && !outcome.took_place) share->budget->give_request();
      if (!outcome.go_on) reading = false;
    }
    if (!reading) break;
    if (!ready.empty() || share->queued.load() > limits.pause_reading_above) {
      co_await share->wake->wait();  // a reply written, a line sent, a place given back
      continue;
    }
    auto n = co_await stream->async_read_some(buf);
    if (!n || *n == 0) {
      if (auto last = framer.finish()) {
        share->give(partial);
        partial = 0;
        if (share->take(last->text.size())) {
          ready.push_back(std::move(*last));
        } else {
          spent();
        }
      }
      // The last requests still wait for their places; then the connection drains.
      while (!ready.empty() && reading) {
        bool placed = false;
        if (may_be_request(ready.front())) {
          if (share->in_flight.load() >= limits.max_in_flight || !share->budget->take_request()) {
            if (share->in_flight.load() < limits.max_in_flight) share->budget->wait_for_request(share->wake);
            co_await share->wake->wait();
            continue;
          }
          placed = true;
        }
        auto outcome = handle_line(std::move(ready.front()), backend, *out, share, ex);
        ready.pop_front();
        if (placed && !outcome.took_place) share->budget->give_request();
        if (!outcome.go_on) break;
      }
      break;
    }
    // Fed one line end at a time: after a line that was too long the framer is replaced, so the
    // room it grew for that line is let go at once.
    std::string_view bytes(reinterpret_cast<const char*>(buf.data()), *n);
    while (!bytes.empty() && reading) {
      const auto nl = bytes.find('\n');
      const auto piece = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
      bytes.remove_prefix(piece.size());
      if (nl == std::string_view::npos) {
        const std::size_t grown = std::min(piece.size(), kMaxLineBytes + 1 - std::min(partial, kMaxLineBytes + 1));
        if (!share->take(grown)) {
          spent();
          break;
        }
        partial += grown;
        framer.push(piece);
        if (framer.discarding()) {
          // Past the limit nothing of the line can be answered: it ends the connection once the
          // lines before it are handled, instead of reading on to its end.
          share->give(partial);
          partial = 0;
          ready.push_back(LineFramer::Line{{}, true});
          framer = LineFramer();
          break;
        }
        continue;
      }
      auto lines = framer.push(piece);
      share->give(partial);
      partial = 0;
      for (auto& line : lines) {
        const bool oversized = line.oversized;
        if (!share->take(line.text.size())) {
          spent();
          break;
        }
        ready.push_back(std::move(line));
        if (oversized) framer = LineFramer();
      }
    }
  }
  share->give(partial);
  for (auto& line : ready) share->give(line.text.size());
  ready.clear();

  // Draining: no more pushes; replies to the requests in flight are still written.
  forwarder_stopped->store(true);
  stop_forwarder->emit(asio::cancellation_type::all);
  out.reset();
  co_await writer_done->wait();
  stream->close();
}

UiBudget::UiBudget(Limits limits) : limits_(limits) {}

std::shared_ptr<UiBudget> UiBudget::process() {
  static const auto budget = std::make_shared<UiBudget>();
  return budget;
}

bool UiBudget::take_bytes(std::size_t n, std::size_t held) {
  if (held + n <= limits_.floor_bytes) {
    bytes_ += n;
    return true;
  }
  auto cur = bytes_.load();
  do {
    if (cur + n > limits_.max_bytes) return false;
  } while (!bytes_.compare_exchange_weak(cur, cur + n));
  return true;
}

void UiBudget::give_bytes(std::size_t n, const asio::any_io_executor& ex) {
  bytes_ -= n;
  bool trim = false;
  {
    std::lock_guard lk(mu_);
    freed_since_trim_ += n;
    if (freed_since_trim_ >= kTrimAfterFreed && !trim_pending_) {
      trim_pending_ = true;
      freed_since_trim_ = 0;
      trim = true;
    }
  }
  if (trim) trim_soon(ex);
}

void UiBudget::trim_soon(const asio::any_io_executor& ex) {
#if defined(__GLIBC__)
  // After the burst rather than in it, on the server's own executor: asio's system executor
  // would start a pool of threads that then idles for the rest of the process.
  if (!ex) {
    std::lock_guard lk(mu_);
    trim_pending_ = false;
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(ex, kTrimDelay);
  timer->async_wait([timer, ex, self = weak_from_this()](const std::error_code&) {
    ::malloc_trim(0);
    auto b = self.lock();
    if (!b) return;
    bool again = false;
    {
      std::lock_guard lk(b->mu_);
      // What was freed while this one waited gets a trim of its own.
      again = b->freed_since_trim_ >= kTrimAfterFreed;
      b->freed_since_trim_ = 0;
      b->trim_pending_ = again;
    }
    if (again) b->trim_soon(ex);
  });
#else
  std::lock_guard lk(mu_);
  trim_pending_ = false;
#endif
}

bool UiBudget::take_request() {
  auto cur = requests_.load();
  do {
    if (cur >= limits_.max_requests) return false;
  } while (!requests_.compare_exchange_weak(cur, cur + 1));
  return true;
}

void UiBudget::give_request() {
  --requests_;
  std::vector<std::weak_ptr<Notify>> waiting;
  {
    std::lock_guard lk(mu_);
    waiting.swap(waiting_);
  }
  // Every waiter looks again; the ones that find no place come back.
  for (auto& w : waiting) {
    if (auto n = w.lock()) n->notify_one();
  }
}

void UiBudget::wait_for_request(const std::shared_ptr<Notify>& wake) {
  {
    std::lock_guard lk(mu_);
    waiting_.push_back(wake);
  }
  // A place given back in between would otherwise be missed.
  if (requests_.load() < limits_.max_requests) wake->notify_one();
}

}  // namespace cv::ui
