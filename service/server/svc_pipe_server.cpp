#include "service/server/svc_pipe_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>
#include <variant>

#include "base/log.hpp"

namespace cv::service {

using namespace asio::experimental::awaitable_operators;

bool is_capture_request(const ServiceRequest& r) {
  return std::holds_alternative<request::SecureStart>(r) || std::holds_alternative<request::SecurePoll>(r) ||
         std::holds_alternative<request::SecureStop>(r);
}

void ShutdownSignal::set() {
  std::vector<std::weak_ptr<Notify>> waiters;
  {
    std::lock_guard lk(mu_);
    set_.store(true);
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) {
    if (auto n = w.lock()) n->notify_one();  // a permit covers a waiter that has not parked yet
  }
}

asio::awaitable<void> ShutdownSignal::wait() {
  auto n = std::make_shared<Notify>();
  {
    std::lock_guard lk(mu_);
    if (set_.load()) co_return;
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    waiters_.push_back(n);
  }
  co_await n->wait();
}

asio::awaitable<void> serve_pipe_client(std::unique_ptr<platform::UiPipeStream> stream, std::string name,
                                        std::shared_ptr<PipeHandler> handler,
                                        std::shared_ptr<ShutdownSignal> shutdown, asio::any_io_executor blocking) {
  Bytes buffer;
  bool capture = false;
  std::uint8_t scratch[512];
  for (;;) {
    // Every complete frame in the buffer is answered before anything more is read.
    if (buffer.size() >= 2) {
      const auto len = frame_length(buffer[0], buffer[1]);
      if (!len) {
        CV_LOG_WARN(kPipeServerTarget, fmt::format("pipe {}: dropping client, {}", name, len.error().display()));
        break;
      }
      if (buffer.size() >= *len + 2) {
        const Bytes payload(buffer.begin() + 2, buffer.begin() + 2 + static_cast<std::ptrdiff_t>(*len));
        buffer.erase(buffer.begin(), buffer.begin() + 2 + static_cast<std::ptrdiff_t>(*len));
        std::optional<ServiceResponse> reply;
        auto req = decode_request(payload);
        if (!req) {
          reply = answer::Error{ServiceErrorCode::BadRequest, req.error().display()};
        } else if (is_capture_request(*req)) {
          capture = true;
          // The handler may wait (a poll up to 250 ms): run it on the blocking pool and come back.
          const auto home = co_await asio::this_coro::executor;
          co_await asio::post(asio::bind_executor(blocking, asio::use_awaitable));
          try {
            reply = handler->handle(*req);
          } catch (...) {
            reply = answer::Error{ServiceErrorCode::Failed, "capture handler failed"};
          }
          co_await asio::post(home, asio::use_awaitable);
        } else {
          reply = handler->handle(*req);
        }
        if (!reply) continue;
        const Bytes frame = encode_response_frame(*reply);
        std::size_t sent = 0;
        bool failed = false;
        while (sent < frame.size()) {
          auto n = co_await stream->async_write_some(
              std::as_bytes(std::span(frame.data() + sent, frame.size() - sent)));
          if (!n || *n == 0) {
            failed = true;
            break;
          }
          sent += *n;
        }
        if (failed) break;
        continue;
      }
    }
    auto got = co_await (stream->async_read_some(std::as_writable_bytes(std::span(scratch))) || shutdown->wait());
    if (got.index() == 1) break;
    auto& n = std::get<0>(got);
    if (!n || *n == 0) break;
    buffer.insert(buffer.end(), scratch, scratch + *n);
  }
  if (capture) {
    handler->capture_client_gone();
  } else {
    handler->client_gone();
  }
  handler.reset();
  stream->close();
}

asio::awaitable<void> run_pipe_server(PipeListener& listener, PipeServerParams p) {
  auto ex = co_await asio::this_coro::executor;
  bool first = true;
  std::optional<PipeAccess> applied;  // what the pipe object carries now
  while (!p.shutdown->is_set()) {
    const PipeAccess access = p.access();
    auto made = listener.create_instance(first, access);
    if (made && !first && applied != access) {
      if (auto r = (*made)->apply_access(access); !r) {
        made = std::unexpected(fmt::format("cannot apply the pipe's access: {}", r.error()));
      }
    }
    if (!made) {
      CV_LOG_ERROR(kPipeServerTarget, fmt::format("cannot create pipe {}: {}", p.name, made.error()));
      asio::steady_timer t(ex, p.retry_delay);
      std::error_code ec;
      co_await (t.async_wait(asio::redirect_error(asio::use_awaitable, ec)) || p.shutdown->wait());
      continue;
    }
    first = false;
    applied = access;
    auto instance = std::move(*made);
    auto what = co_await (instance->connect() || p.access_changed->wait() || p.shutdown->wait());
    if (what.index() == 0) {
      auto& client = std::get<0>(what);
      if (!client) {
        CV_LOG_DEBUG(kPipeServerTarget, fmt::format("pipe {} connect: {}", p.name, client.error().display()));
        continue;
      }
      asio::co_spawn(ex, serve_pipe_client(std::move(*client), p.name, p.handler, p.shutdown, p.blocking),
                     asio::detached);
      continue;
    }
    if (what.index() == 1) {
      CV_LOG_DEBUG(kPipeServerTarget, fmt::format("pipe {}: recreating instance with refreshed access", p.name));
      continue;
    }
    break;
  }
}

}  // namespace cv::service
