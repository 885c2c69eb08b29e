#pragma once
// The server of the service and helper pipes, over a byte-stream seam: the accept loop that
// keeps one instance waiting (made anew when the allowed user changes), and one task per
// connected client that frames, decodes, dispatches and answers its requests.
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/io.hpp"
#include "platform/ui_pipe.hpp"
#include "service/codec.hpp"
#include "service/server/svc_access.hpp"

namespace cv::service {

inline constexpr std::string_view kPipeServerTarget = "corvane_service::pipe_server";

// What one pipe does with its requests. Shared by every connection, called from several
// threads at once.
class PipeHandler {
public:
  virtual ~PipeHandler() = default;
  // None: nothing is written back.
  virtual std::optional<ServiceResponse> handle(const ServiceRequest& request) = 0;
  // Exactly one of these runs when a connection ends: the second for a connection that sent a
  // capture request, the first for any other.
  virtual void client_gone() = 0;
  virtual void capture_client_gone() = 0;
};

bool is_capture_request(const ServiceRequest& r);

// A watched boolean: false until set, then true for good. Any thread may set it; waiters on
// any executor are woken.
class ShutdownSignal {
public:
  void set();
  bool is_set() const { return set_.load(); }
  // Completes once the signal is set (at once when it already is). Cancellation safe.
  asio::awaitable<void> wait();

private:
  std::atomic<bool> set_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<Notify>> waiters_;
};

// Raised when the allowed user changes; one permit, kept when nobody waits.
using AccessChanged = Notify;

// One pipe instance waiting for its client.
class PipeInstance {
public:
  virtual ~PipeInstance() = default;  // closes the instance if no client took it
  virtual asio::awaitable<std::expected<std::unique_ptr<platform::UiPipeStream>, IoError>> connect() = 0;
  // Puts `access` on the pipe object itself. The system keeps the security of a pipe's first
  // instance for every later one, so a changed user must be applied this way.
  virtual std::expected<void, std::string> apply_access(const PipeAccess& access) = 0;
};

class PipeListener {
public:
  virtual ~PipeListener() = default;
  // `first`: refuse the name when any process already holds an instance of it.
  virtual std::expected<std::unique_ptr<PipeInstance>, std::string> create_instance(bool first,
                                                                                  const PipeAccess& access) = 0;
};

struct PipeServerParams {
  std::string name;
  PipeAccessProvider access;
  std::shared_ptr<PipeHandler> handler;
  std::shared_ptr<ShutdownSignal> shutdown;
  std::shared_ptr<AccessChanged> access_changed;
  asio::any_io_executor blocking;  // where capture requests run
  std::chrono::milliseconds retry_delay{2000};
};

// Runs until the shutdown signal is set; the connections it started end with it too.
asio::awaitable<void> run_pipe_server(PipeListener& listener, PipeServerParams params);

// One client, to its end; runs exactly one "gone" call of the handler at the end.
asio::awaitable<void> serve_pipe_client(std::unique_ptr<platform::UiPipeStream> stream, std::string name,
                                        std::shared_ptr<PipeHandler> handler,
                                        std::shared_ptr<ShutdownSignal> shutdown, asio::any_io_executor blocking);

}  // namespace cv::service
