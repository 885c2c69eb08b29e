#include "agent/ui_pipe.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "agent/os.hpp"
#include "agent/ui_service.hpp"
#include "base/log.hpp"

namespace cv::agent {

namespace {

constexpr std::string_view kTarget = "corvane_agent::pipe";

// False when the wait was cancelled (the listener is being stopped).
asio::awaitable<bool> retry_pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

asio::awaitable<void> serve_ui_pipe_on(platform::UiPipeEndpoint& endpoint, std::string pipe_name,
                                       engine::EngineHandle engine, asio::any_io_executor connections,
                                       std::chrono::milliseconds pause) {
  // Without its access control the pipe would be open to every local user: no instance is made
  // until the control is in place.
  for (;;) {
    auto access = endpoint.prepare_access();
    if (access) break;
    CV_LOG_WARN(kTarget, fmt::format("could not set up the UI pipe's access control, retrying: {}", access.error().display()));
    if (!co_await retry_pause(pause)) co_return;
  }
  int failures = 0;  // client waits that failed in a row
  for (;;) {
    if (auto created = endpoint.create_instance(); !created) {
      CV_LOG_ERROR(kTarget, fmt::format("cannot create UI pipe {}: {}", pipe_name, created.error().display()));
      if (!co_await retry_pause(pause)) co_return;
      continue;
    }
    auto client = co_await endpoint.wait_for_client();
    if (!client) {
      const auto cs = (co_await asio::this_coro::cancellation_state).cancelled();
      if (cs != asio::cancellation_type::none) co_return;
      CV_LOG_DEBUG(kTarget, fmt::format("pipe connect: {}", client.error().display()));
      // One refused client is nothing; a wait that fails again at once (no file descriptors
      // left, for one) would fail forever in a tight loop: wait longer each time, up to a second.
      if (++failures >= 2) {
        if (failures == 2) {
          CV_LOG_WARN(kTarget, fmt::format("UI pipe cannot take clients, backing off: {}", client.error().display()));
        }
        const auto delay = std::min<std::chrono::milliseconds>(kAcceptBackoffFirst * (1 << std::min(failures - 2, 10)),
                                                               kAcceptBackoffMax);
        if (!co_await retry_pause(delay)) co_return;
      }
      continue;
    }
    if (failures >= 2) CV_LOG_INFO(kTarget, "UI pipe takes clients again");
    failures = 0;
    // Each connection on a strand of its own: its reader, writer and request tasks share the pipe.
    asio::co_spawn(asio::make_strand(connections), serve_ui_connection(std::move(*client), engine), asio::detached);
  }
}

asio::awaitable<void> serve_ui_pipe(std::string pipe_name, engine::EngineHandle engine, asio::any_io_executor connections) {
#if defined(__GLIBC__)
  // UI clients can make the agent read request lines of many MiB. glibc would raise its mmap
  // threshold to the largest block freed so far and keep such blocks in its heaps from then
  // on, where the top of a thread's heap is never returned: fixed thresholds keep large blocks
  // mapped on their own, so they go back to the system when freed.
  static const bool tuned = [] {
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    return true;
  }();
  (void)tuned;
#endif
  auto endpoint = os::make_ui_pipe(co_await asio::this_coro::executor, pipe_name);
  co_await serve_ui_pipe_on(*endpoint, std::move(pipe_name), std::move(engine), std::move(connections));
}

}  // namespace cv::agent
