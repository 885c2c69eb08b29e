#pragma once
// The server side of one UI pipe connection: the state push first, then every request line
// handed to the agent as a task of its own and its reply written back when it comes, while a
// push forwarder writes the agent's state snapshots and events to the same client.
//
// Per connection there is the reader (the connection task), one writer, one push forwarder and
// one task per request in flight. All of them run on the executor the connection was started
// on, which must run one handler at a time (a strand), so that the pipe is never touched from
// two threads at once; none of them ever blocks a thread.
//
// A client that stops reading never holds up the agent or other clients: its lines wait in the
// connection's own queue, where a state push still waiting is replaced by the newer one (the
// client lags, and catches up with the newest state), and a backlog beyond `max_queued_bytes`
// drops the connection. A client that sends faster than its replies are read is not read on:
// its requests wait in its own socket, not in the agent's queue ahead of everyone else's.
#include <asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ui/event.hpp"
#include "ui/request.hpp"
#include "ui/state.hpp"
#include "platform/ui_pipe.hpp"

namespace cv {
class Notify;
}

namespace cv::ui {

using RequestResult = std::expected<nlohmann::json, std::string>;

// What a push subscription yields: a snapshot, an event, or the news that pushes were lost
// because the forwarder fell behind the agent's push channel.
struct PushesLost {
  std::uint64_t missed = 0;
};
using PushItem = std::variant<std::shared_ptr<const AppState>, std::shared_ptr<const UiEvent>, PushesLost>;

class PushSource {
public:
  virtual ~PushSource() = default;
  // The next push in broadcast order; none once the agent closed the channel and everything
  // still held was read.
  virtual asio::awaitable<std::optional<PushItem>> next() = 0;
};

// The agent as a connection sees it. Shared by the connection and its request tasks.
class UiBackend {
public:
  virtual ~UiBackend() = default;
  // Carries out one request and answers with its result or its error text ("engine stopped"
  // when the agent can no longer answer). No time limit.
  virtual asio::awaitable<RequestResult> request(UiRequest request) = 0;
  // A subscription that sees every push sent from now on.
  virtual std::unique_ptr<PushSource> subscribe() = 0;
};

// What all UI connections of the process hold together: the bytes of request lines being read
// or carried out and of lines waiting to be written, and the requests handed to the agent and
// not yet answered on the wire. A connection may always hold `floor_bytes`; beyond that it
// needs room in the whole budget, and one that would overdraw it is dropped. A connection
// waits for a request place before it reads on, so the agent's queue never holds more than
// `max_requests` UI requests however many clients pipeline.
class UiBudget : public std::enable_shared_from_this<UiBudget> {
public:
  struct Limits {
    std::size_t max_bytes = 64 * 1024 * 1024;
    std::size_t floor_bytes = 256 * 1024;
    std::size_t max_requests = 64;
  };
  explicit UiBudget(Limits limits);
  UiBudget() : UiBudget(Limits{}) {}
  // The one budget of every connection that is given none of its own.
  static std::shared_ptr<UiBudget> process();

  const Limits& limits() const { return limits_; }
  std::size_t bytes() const { return bytes_.load(); }
  std::size_t requests() const { return requests_.load(); }

  // False when the bytes do not fit: `held` (what the connection holds before) is over its floor
  // and the budget is spent.
  bool take_bytes(std::size_t n, std::size_t held);
  // Bytes given back; a large amount lets the allocator return memory to the system soon after,
  // on `ex` (the giving connection's executor; none: no trim).
  void give_bytes(std::size_t n, const asio::any_io_executor& ex = {});
  bool take_request();
  void give_request();
  // `wake` is notified once a request place is given back.
  void wait_for_request(const std::shared_ptr<cv::Notify>& wake);

private:
  void trim_soon(const asio::any_io_executor& ex);

  const Limits limits_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> requests_{0};
  std::mutex mu_;
  std::vector<std::weak_ptr<Notify>> waiting_;
  std::size_t freed_since_trim_ = 0;  // under mu_
  bool trim_pending_ = false;         // under mu_
};

struct ConnectionLimits {
  // Lines waiting for a client that does not read, beyond which the connection is dropped.
  std::size_t max_queued_bytes = 64 * 1024 * 1024;
  // Requests of this connection read and not yet answered on the wire: while it has them all
  // out, its socket is not read.
  std::size_t max_in_flight = 8;
  // Lines waiting to be written beyond which its socket is not read either.
  std::size_t pause_reading_above = 256 * 1024;
  // Shared with the other connections; the process-wide one when absent.
  std::shared_ptr<UiBudget> budget;
};

// Serves one client until it disconnects (or is dropped); the stream is closed at the end.
asio::awaitable<void> ui_connection(std::unique_ptr<platform::UiPipeStream> stream, std::shared_ptr<UiBackend> backend,
                                    ConnectionLimits limits = {});

}  // namespace cv::ui
