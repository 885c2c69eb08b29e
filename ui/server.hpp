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
// drops the connection.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ui/event.hpp"
#include "ui/request.hpp"
#include "ui/state.hpp"
#include "platform/ui_pipe.hpp"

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

struct ConnectionLimits {
  // Lines waiting for a client that does not read, beyond which the connection is dropped.
  std::size_t max_queued_bytes = 64 * 1024 * 1024;
};

// Serves one client until it disconnects (or is dropped); the stream is closed at the end.
asio::awaitable<void> ui_connection(std::unique_ptr<platform::UiPipeStream> stream, std::shared_ptr<UiBackend> backend,
                                    ConnectionLimits limits = {});

}  // namespace cv::ui
