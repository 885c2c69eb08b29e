#pragma once
// The parking machinery shared by the channels: a coroutine that finds nothing to take parks
// its completion handler in the channel's wait list; whoever changes the channel wakes it by
// posting the handler back to the coroutine's own executor.
//
// A wake-up carries no value: the woken coroutine takes the value itself once it runs again.
// So a recv whose coroutine is cancelled or destroyed between the wake-up and its resumption
// leaves the value in the channel for the next recv.
//
// A channel can outlive the executor of a coroutine parked on it (a thread of its own holds
// the other end). So each execution context keeps a list of what is parked on it, and its
// shutdown drops those handlers while it still can; whatever wakes or drops one later finds the
// context gone and touches nothing of it.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace cv::detail {

// Why a parked coroutine runs again.
enum class Wake : std::uint8_t {
  Recheck,    // the channel changed: look again
  Notified,   // a notification was handed to this waiter in particular (Notify::notify_one)
  NotifiedAll,  // every waiter was notified at once (Notify::notify_waiters)
  Cancelled,  // the operation's cancellation slot fired
};

// The shared part of every channel's state. `mu` guards the derived state too.
class WaitCore {
public:
  virtual ~WaitCore() = default;

  // A Notified wake-up whose coroutine was destroyed before it ran: the owner may pass the
  // notification on. Called without the lock held.
  virtual void lost_notification() {}

  mutable std::mutex mu;

  using Fire = std::move_only_function<void(Wake)>;

  struct Entry {
    std::uint64_t id;
    Fire fire;
  };

  // All under `mu`.
  std::uint64_t add_waiter(Fire f) {
    const auto id = next_id_++;
    waiters_.push_back(Entry{id, std::move(f)});
    return id;
  }
  Fire take_waiter(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        Fire f = std::move(it->fire);
        waiters_.erase(it);
        return f;
      }
    }
    return {};
  }
  Fire take_first() {
    if (waiters_.empty()) return {};
    Fire f = std::move(waiters_.front().fire);
    waiters_.erase(waiters_.begin());
    return f;
  }
  std::vector<Entry> take_all() { return std::exchange(waiters_, {}); }

  // Runs `change` under `mu`; when it reports a change, the first waiter is woken to look again,
  // after the lock is released. Returns what `change` returned.
  template <class F>
  bool change_and_recheck(F&& change) {
    Fire f;
    bool changed;
    {
      std::lock_guard lk(mu);
      changed = change();
      if (changed) f = take_first();
    }
    if (f) f(Wake::Recheck);
    return changed;
  }
  bool has_waiters() const { return !waiters_.empty(); }

private:
  std::vector<Entry> waiters_;  // in arrival order
  std::uint64_t next_id_ = 1;
};

// One parked waiter in its context's list (intrusive, so parking allocates nothing more).
struct ParkedNode {
  ParkedNode* prev = nullptr;
  ParkedNode* next = nullptr;  // null while not listed
  std::weak_ptr<WaitCore> core;
  std::uint64_t waiter = 0;
};

// What is parked on one execution context.
struct ParkedSet {
  std::mutex mu;
  bool open = true;  // until the context has shut down
  ParkedNode head;   // of a circular list

  ParkedSet() { head.prev = head.next = &head; }
  // Both under `mu`.
  void link(ParkedNode* n) {
    n->prev = head.prev;
    n->next = &head;
    head.prev->next = n;
    head.prev = n;
  }
  static void unlink(ParkedNode* n) {
    if (!n->next) return;
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->prev = n->next = nullptr;
  }
};

class ParkedService final : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;
  explicit ParkedService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), set_(std::make_shared<ParkedSet>()), alive_(std::make_shared<char>()) {}
  const std::shared_ptr<ParkedSet>& set() const { return set_; }
  std::weak_ptr<char> alive() const { return alive_; }

private:
  // Runs before the context's scheduler shuts down, so a dropped handler may still post its
  // coroutine's frame there to be destroyed.
  void shutdown() override {
    std::vector<std::pair<std::weak_ptr<WaitCore>, std::uint64_t>> list;
    {
      std::lock_guard lk(set_->mu);
      while (set_->head.next != &set_->head) {
        auto* n = set_->head.next;
        list.emplace_back(n->core, n->waiter);
        ParkedSet::unlink(n);
      }
    }
    std::vector<WaitCore::Fire> dropped;
    for (auto& [core_w, waiter] : list) {
      auto core = core_w.lock();
      if (!core) continue;
      std::lock_guard lk(core->mu);
      if (auto f = core->take_waiter(waiter)) dropped.push_back(std::move(f));
    }
    dropped.clear();
    std::lock_guard lk(set_->mu);
    set_->open = false;
  }
  std::shared_ptr<ParkedSet> set_;
  std::shared_ptr<char> alive_;  // gone with the service, so a cached lookup knows it is stale
};

// The list of `ctx`, looked up once per context and thread.
inline const std::shared_ptr<ParkedSet>& parked_set_of(asio::execution_context& ctx) {
  thread_local asio::execution_context* last = nullptr;
  thread_local std::weak_ptr<char> last_alive;
  thread_local std::shared_ptr<ParkedSet> last_set;
  if (&ctx != last || last_alive.expired()) {
    const auto& service = asio::use_service<ParkedService>(ctx);
    last = &ctx;
    last_alive = service.alive();
    last_set = service.set();
  }
  return last_set;
}

// Fires every waiter taken out of a wait list (call without the lock held).
inline void fire_all(std::vector<WaitCore::Entry> entries, Wake why) {
  for (auto& e : entries) e.fire(why);
}

// Owns a parked handler on its way back to its executor. If it is destroyed without having
// run (its executor shut down first), a Notified wake-up is handed back to the channel.
template <class Handler>
class WakeDelivery {
public:
  WakeDelivery(std::shared_ptr<WaitCore> core, Handler h, Wake why)
      : core_(std::move(core)), h_(std::move(h)), why_(why) {}
  WakeDelivery(WakeDelivery&& o) noexcept
      : core_(std::move(o.core_)), h_(std::move(o.h_)), why_(o.why_), done_(std::exchange(o.done_, true)) {}
  WakeDelivery& operator=(WakeDelivery&&) = delete;
  ~WakeDelivery() {
    if (!done_ && why_ == Wake::Notified && core_) core_->lost_notification();
  }
  void operator()() {
    done_ = true;
    asio::get_associated_cancellation_slot(h_).clear();
    std::move(h_)(why_);
  }

private:
  std::shared_ptr<WaitCore> core_;
  Handler h_;
  Wake why_;
  bool done_ = false;
};

// A parked handler and the work it holds on its executor, listed in that context's ParkedSet.
// Woken, it goes back to its executor; dropped unwoken, it is destroyed. Once the context has
// shut down, neither may touch it: the handler is then left alone (the process is ending).
template <class Handler, class Work>
class Parked {
public:
  Parked(std::shared_ptr<ParkedSet> set, Handler h, Work work)
      : set_(std::move(set)), held_(std::make_unique<Held>(std::move(h), std::move(work))) {}
  Parked(Parked&&) noexcept = default;
  Parked& operator=(Parked&&) = delete;
  ~Parked() {
    if (!held_) return;
    std::lock_guard lk(set_->mu);
    ParkedSet::unlink(held_.get());
    if (!set_->open) (void)held_.release();
    held_.reset();
  }
  // Its place in the list, to be filled and linked by whoever parks it.
  ParkedNode* node() const { return held_.get(); }
  void operator()(Wake why) {
    auto held = std::move(held_);
    std::lock_guard lk(set_->mu);
    ParkedSet::unlink(held.get());
    if (!set_->open) {
      (void)held.release();
      return;
    }
    auto target = asio::get_associated_executor(held->h);
    asio::post(target, WakeDelivery<Handler>(held->core.lock(), std::move(held->h), why));
    held.reset();  // its work, while the context is surely there
  }

private:
  struct Held : ParkedNode {
    Held(Handler h, Work w) : h(std::move(h)), work(std::move(w)) {}
    Handler h;
    Work work;  // the parked handler counts as work, so the executor's run() keeps going
  };
  std::shared_ptr<ParkedSet> set_;
  std::unique_ptr<Held> held_;
};

// Completes the parked operation `id` as cancelled if it is still parked.
struct CancelWaiter {
  std::weak_ptr<WaitCore> core;
  std::uint64_t id;
  void operator()(asio::cancellation_type_t) {
    auto c = core.lock();
    if (!c) return;
    WaitCore::Fire f;
    {
      std::lock_guard lk(c->mu);
      f = c->take_waiter(id);
    }
    if (f) f(Wake::Cancelled);
  }
};

// Parks the calling coroutine on `core` unless `ready()` (evaluated under the lock) says there
// is already something to look at. Returns why it woke; a cancellation surfaces as
// asio::error::operation_aborted, as with asio's own operations.
template <class Ready>
asio::awaitable<Wake> park(std::shared_ptr<WaitCore> core, Ready ready) {
  auto init = [&](auto handler) {
    using H = decltype(handler);
    auto ex = asio::get_associated_executor(handler);
    std::unique_lock lk(core->mu);
    if (ready()) {
      lk.unlock();
      asio::post(ex, WakeDelivery<H>(core, std::move(handler), Wake::Recheck));
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    const auto& set = parked_set_of(asio::query(ex, asio::execution::context));
    Parked<H, decltype(work)> parked(set, std::move(handler), std::move(work));
    ParkedNode* node = parked.node();
    std::lock_guard set_lk(set->mu);
    const auto id = core->add_waiter(std::move(parked));
    node->core = core;
    node->waiter = id;
    set->link(node);
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{core, id});
  };
  const Wake why = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Wake)>(init, asio::use_awaitable);
  if (why == Wake::Cancelled) throw asio::system_error(asio::error::operation_aborted);
  co_return why;
}

}  // namespace cv::detail
