#pragma once
// The cv-net thread: one io_context that owns every UDP socket, QUIC connection and TLS session.
// Public handles post their requests here and are completed back on the caller's executor.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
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

// The caller's side of the pending operations of one execution context. A context can go away
// while some of its operations still wait here (a task that was abandoned, a test's context):
// its shutdown closes the gate, so a late completion is dropped instead of being posted into
// freed memory, and the handlers still held here are destroyed while the context can take what
// they post on destruction.
struct PendingOpBase {
  virtual ~PendingOpBase() = default;
  // Marks the op done (backends stop using its buffers) and hands over its handler.
  virtual std::move_only_function<void()> abandon() = 0;
};

struct CallerGate {
  std::mutex mu;
  bool open = true;
  std::set<PendingOpBase*> ops;
  // Completions being posted outside the lock; shutdown waits for them.
  std::atomic<int> posting{0};
};

class CallerGateService final : public asio::execution_context::service {
public:
  using key_type = CallerGateService;
  static inline asio::execution_context::id id;
  explicit CallerGateService(asio::execution_context& ctx) : service(ctx), gate(std::make_shared<CallerGate>()) {}
  const std::shared_ptr<CallerGate> gate;

private:
  void shutdown() override;
};

// One pending operation. Backends complete it on the net thread; `done` guards against a
// second completion (for example a completion racing a cancellation).
template <class R>
struct PendingOp final : PendingOpBase {
  std::atomic<bool> done{false};
  std::move_only_function<void(R)> fn;
  std::shared_ptr<CallerGate> gate;  // absent when nobody outside the net thread waits

  ~PendingOp() override {
    if (!gate) return;
    std::lock_guard lk(gate->mu);
    gate->ops.erase(this);
    fn = nullptr;  // destroyed while the context is known to be alive (or already taken)
  }
  void complete(R r) {
    if (done.exchange(true)) return;
    if (!gate) {
      auto f = std::move(fn);
      if (f) f(std::move(r));
      return;
    }
    std::move_only_function<void(R)> f;
    {
      std::lock_guard lk(gate->mu);
      gate->ops.erase(this);
      if (!gate->open || !fn) return;
      f = std::move(fn);
      gate->posting.fetch_add(1);
    }
    // Posted outside the lock (waking the caller's thread is a system call, and that thread takes
    // the lock for its next operation); the context's shutdown waits for this to end.
    f(std::move(r));
    f = nullptr;
    gate->posting.fetch_sub(1, std::memory_order_release);
  }
  std::move_only_function<void()> abandon() override {
    done = true;
    return [f = std::move(fn)]() mutable { f = nullptr; };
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
        op->gate = asio::use_service<CallerGateService>(asio::query(ex, asio::execution::context)).gate;
        {
          std::lock_guard lk(op->gate->mu);
          op->gate->ops.insert(op.get());
        }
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
