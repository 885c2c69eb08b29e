#pragma once
// The cv-net thread: one io_context that owns every UDP socket, QUIC connection and TLS session.
// Public handles post their requests here and are completed back on the caller's executor.
#include <asio.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace cv::net::detail {

// The process-wide network context. Started on first use; it lives until the process ends so
// that late handle destructors can always post their clean-up.
asio::io_context& net_context();
bool on_net_thread();

template <class F>
void net_post(F&& f) {
  asio::post(net_context(), std::forward<F>(f));
}

// One pending operation. Backends complete it on the net thread; `done` guards against a
// second completion (for example a completion racing a cancellation).
template <class R>
struct PendingOp {
  bool done = false;
  std::move_only_function<void(R)> fn;
  void complete(R r) {
    if (done) return;
    done = true;
    auto f = std::move(fn);
    f(std::move(r));
  }
};
template <class R>
using OpPtr = std::shared_ptr<PendingOp<R>>;

template <class R>
bool live(const OpPtr<R>& op) {
  return op && !op->done;
}

// Runs `start(op)` on the net thread and suspends the calling coroutine until the op completes.
// The completion is posted to the caller's executor. A cancellation signal on the caller's side
// (a timeout race, for instance) completes the op with `cancelled()` from the net thread.
//
// Deliberately not a coroutine itself: g++ 12 mishandles lambda temporaries passed by value to a
// coroutine inside a co_await expression (they are copied bitwise and destroyed twice).
template <class R, class Start, class Cancelled>
asio::awaitable<R> net_call(Start start, Cancelled cancelled) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [start = std::move(start), cancelled = std::move(cancelled)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto op = std::make_shared<PendingOp<R>>();
        op->fn = [handler = std::move(handler), work = asio::make_work_guard(ex)](R r) mutable {
          auto ex2 = work.get_executor();
          asio::post(ex2, [handler = std::move(handler), r = std::move(r), work = std::move(work)]() mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(std::move(r));
          });
        };
        if (slot.is_connected()) {
          std::weak_ptr<PendingOp<R>> weak = op;
          slot.assign([weak, cancelled](asio::cancellation_type) mutable {
            net_post([weak, cancelled]() mutable {
              if (auto o = weak.lock()) o->complete(cancelled());
            });
          });
        }
        net_post([start = std::move(start), op]() mutable { start(op); });
      },
      asio::use_awaitable);
}

}  // namespace cv::net::detail
