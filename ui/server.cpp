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
#include <asio/this_coro.hpp>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "ui/line.hpp"

namespace cv::ui {

namespace {

constexpr std::string_view kTarget = "corvane_core::ipc_server";
constexpr std::size_t kReadChunk = 8192;

// The connection's outgoing lines: many producers, the writer the one consumer. Putting never
// waits. A state push that is still waiting when a newer one comes is dropped in its favour,
// so a client that does not read holds at most one snapshot here.
class OutQueue {
public:
  OutQueue(std::size_t max_bytes, std::function<void()> on_overflow)
      : max_bytes_(max_bytes), on_overflow_(std::move(on_overflow)) {}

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
    bool put(std::string line, bool state_push = false) const { return q_ && q_->put(std::move(line), state_push); }

  private:
    std::shared_ptr<OutQueue> q_;
  };

  // The next line, or none at the end (every producer gone and nothing left, or dropped).
  asio::awaitable<std::optional<std::string>> take() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!ended_ && !lines_.empty()) {
          Entry e = std::move(lines_.front());
          lines_.pop_front();
          bytes_ -= e.line.size();
          co_return std::move(e.line);
        }
        if (ended_ || producers_ == 0) co_return std::nullopt;
      }
      co_await wake_.wait();
    }
  }

  // The writer stops taking: later lines are dropped and what is queued is let go.
  void end() {
    std::deque<Entry> dropped;
    std::lock_guard lk(mu_);
    ended_ = true;
    dropped.swap(lines_);
    bytes_ = 0;
  }

  // False when the line was dropped. Putting without a producer handle (the push forwarder)
  // does not keep the writer going.
  bool put(std::string line, bool state_push) {
    bool overflow = false;
    {
      std::lock_guard lk(mu_);
      if (ended_) return false;
      if (state_push) {
        for (auto it = lines_.begin(); it != lines_.end(); ++it) {
          if (!it->state_push) continue;
          bytes_ -= it->line.size();
          lines_.erase(it);
          break;  // there is never more than one waiting
        }
      }
      bytes_ += line.size();
      lines_.push_back(Entry{std::move(line), state_push});
      overflow = bytes_ > max_bytes_;
    }
    if (overflow) {
      end();
      if (on_overflow_) on_overflow_();
    }
    wake_.notify_one();
    return !overflow;
  }

private:
  struct Entry {
    std::string line;
    bool state_push = false;
  };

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
  while (auto line = co_await queue->take()) {
    line->push_back('\n');
    if (!co_await write_all(*stream, *line)) break;  // the client has gone: nothing more is written
  }
  queue->end();
}

asio::awaitable<void> run_ui_request(RequestEnvelope env, std::shared_ptr<UiBackend> backend, OutQueue::Producer out) {
  auto result = co_await backend->request(std::move(env.req));
  out.put(encode_reply(ResponseEnvelope{env.id, std::move(result)}));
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
      if (*state) taken = out->put(encode_state_push(**state), true);
    } else if (const auto* event = std::get_if<std::shared_ptr<const UiEvent>>(&*item)) {
      if (*event) taken = out->put(encode_event_push(**event), false);
    }
    // Lost pushes leave no line: the next state push carries the whole state again.
    if (!taken) co_return;
  }
}

// Handles one line of the client; false ends the read loop.
bool handle_line(const LineFramer::Line& line, const std::shared_ptr<UiBackend>& backend, const OutQueue::Producer& out,
                 const asio::any_io_executor& ex) {
  if (line.oversized) {
    CV_LOG_WARN(kTarget, "UI request line dropped", "reason", oversized_line_message());
    return true;
  }
  if (is_blank_line(line.text)) return true;
  auto env = decode_request_line(line.text);
  if (!env) {
    CV_LOG_DEBUG(kTarget, "bad ui request: " + env.error().message);
    if (env.error().invalid_utf8) return false;
    if (auto reply = failure_reply(env.error())) out.put(encode_reply(*reply));
    return true;
  }
  asio::co_spawn(ex, run_ui_request(std::move(*env), backend, out), asio::detached);
  return true;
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
  auto queue = std::make_shared<OutQueue>(limits.max_queued_bytes, [weak = std::weak_ptr(stream)] {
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
  out->put(encode_state_push(first), true);

  // The completion handler keeps the signal alive until the forwarder has let go of its slot.
  auto stop_forwarder = std::make_shared<asio::cancellation_signal>();
  auto forwarder_stopped = std::make_shared<std::atomic<bool>>(false);
  if (pushes) {
    asio::co_spawn(ex, forward_pushes(std::move(pushes), queue, forwarder_stopped),
                   asio::bind_cancellation_slot(stop_forwarder->slot(), [stop_forwarder](std::exception_ptr) {}));
  }

  LineFramer framer;
  std::array<std::byte, kReadChunk> buf{};
  bool reading = true;
  while (reading) {
    auto n = co_await stream->async_read_some(buf);
    if (!n || *n == 0) {
      if (auto last = framer.finish()) handle_line(*last, backend, *out, ex);
      break;
    }
    for (auto& line : framer.push(std::string_view(reinterpret_cast<const char*>(buf.data()), *n))) {
      if (!handle_line(line, backend, *out, ex)) {
        reading = false;
        break;
      }
    }
  }

  // Draining: no more pushes; replies to the requests in flight are still written.
  forwarder_stopped->store(true);
  stop_forwarder->emit(asio::cancellation_type::all);
  out.reset();
  co_await writer_done->wait();
  stream->close();
}

}  // namespace cv::ui
