#pragma once
// Work that threads of their own (the clipboard's, say) hand to an executor they do not own.
// Such a thread can outlive the io_context or thread pool it posts to; the gate closes when
// that context shuts down, and from then on every handover is refused instead of touching a
// context that is gone. A call still waiting when the context goes ends as refused too.
#include <asio/co_spawn.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/use_future.hpp>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace cv {

namespace detail {

struct LoopGateState {
  std::mutex mu;
  bool open = true;
};

// One per context: the context's own shutdown, which runs before it destroys its queued
// handlers, closes the gate.
class LoopGateService final : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;
  explicit LoopGateService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), state_(std::make_shared<LoopGateState>()) {}
  std::shared_ptr<LoopGateState> state() const { return state_; }

private:
  void shutdown() override {
    std::lock_guard lk(state_->mu);
    state_->open = false;
  }
  std::shared_ptr<LoopGateState> state_;
};

}  // namespace detail

class LoopGate {
public:
  LoopGate() = default;
  // Call where `ex`'s context is alive (on its own thread, or before other threads get the gate).
  explicit LoopGate(asio::any_io_executor ex)
      : ex_(std::move(ex)),
        state_(asio::use_service<detail::LoopGateService>(asio::query(ex_, asio::execution::context)).state()) {}

  // Runs `f` there; false once the context has gone (`f` is then left untouched).
  template <class F>
  bool post(F&& f) const {
    if (!state_) return false;
    std::lock_guard lk(state_->mu);
    if (!state_->open) return false;
    asio::post(ex_, std::forward<F>(f));
    return true;
  }

  // Runs `task` there and waits for its result; none once the context has gone, or when it
  // goes before the task ends. Never call it from the context's own thread.
  template <class T>
  std::optional<T> call(std::function<asio::awaitable<T>()> task) const {
    if (!state_) return std::nullopt;
    std::future<T> done;
    {
      std::lock_guard lk(state_->mu);
      if (!state_->open) return std::nullopt;
      done = asio::co_spawn(ex_, std::move(task), asio::use_future);
    }
    try {
      return done.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the context destroyed the task unfinished
    }
  }

  const asio::any_io_executor& executor() const { return ex_; }

private:
  asio::any_io_executor ex_;
  std::shared_ptr<detail::LoopGateState> state_;
};

}  // namespace cv
