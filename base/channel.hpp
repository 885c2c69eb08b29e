#pragma once
// Channels between threads and coroutines: senders are thread-safe and usable from any
// thread; receivers are awaited from a coroutine on an asio executor.
//
//   UnboundedMpsc<T>  many senders, one receiver, never blocks a sender
//   Broadcast<T>      every subscriber sees every value, slow ones are told how many they missed
//   Notify            wake one or all waiters; a wake-up with nobody waiting is kept as a permit
//   OneShot<T>        one value, once (reply channels)
//
// Every recv is cancellation safe: a recv whose coroutine is cancelled or destroyed takes no
// value out of the channel. Cancelling a parked recv (through its cancellation slot) ends it
// with asio::error::operation_aborted, as asio's own operations do.
//
// A parked receiver keeps its executor's run() going until it is woken, so drop or close the
// channel's other side (or finish the receiving coroutine) before its io_context goes away.
#include "base/channel_wait.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace cv {

enum class TryRecvError : std::uint8_t { Empty, Closed };

inline std::string_view describe(TryRecvError e) {
  switch (e) {
    case TryRecvError::Empty: return "channel empty";
    case TryRecvError::Closed: return "channel closed";
  }
  return "channel error";
}

// ---------------------------------------------------------------------------------------------
// UnboundedMpsc

template <class T>
class UnboundedMpsc {
  struct State final : detail::WaitCore {
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool closed = false;  // the receiver closed it, or every sender is gone
  };

public:
  class Sender {
  public:
    Sender() = default;
    Sender(const Sender& o) : st_(o.st_) {
      if (st_) {
        std::lock_guard lk(st_->mu);
        ++st_->senders;
      }
    }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(const Sender& o) {
      if (this != &o) *this = Sender(o);
      return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // Queues `value`. False when the receiver is gone or closed the channel (the value is dropped).
    bool send(T value) const {
      if (!st_) return false;
      return st_->change_and_recheck([&] {
        if (st_->closed || !st_->receiver_alive) return false;
        st_->queue.push_back(std::move(value));
        return true;
      });
    }

    // The receiver is gone or closed the channel: sends would fail.
    bool is_closed() const {
      if (!st_) return true;
      std::lock_guard lk(st_->mu);
      return st_->closed || !st_->receiver_alive;
    }

    explicit operator bool() const { return st_ != nullptr; }

  private:
    friend class UnboundedMpsc;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    void release() {
      if (!st_) return;
      st_->change_and_recheck([&] {
        if (--st_->senders != 0) return false;
        st_->closed = true;
        return true;
      });
      st_.reset();
    }
    std::shared_ptr<State> st_;
  };

  class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next value in send order; nullopt once the channel is closed and drained.
    asio::awaitable<std::optional<T>> recv() {
      auto st = st_;
      if (!st) co_return std::nullopt;
      for (;;) {
        {
          std::lock_guard lk(st->mu);
          if (!st->queue.empty()) {
            std::optional<T> v(std::move(st->queue.front()));
            st->queue.pop_front();
            co_return v;
          }
          if (st->closed) co_return std::nullopt;
        }
        co_await detail::park(st, [&] { return !st->queue.empty() || st->closed; });
      }
    }

    std::expected<T, TryRecvError> try_recv() {
      if (!st_) return std::unexpected(TryRecvError::Closed);
      std::lock_guard lk(st_->mu);
      if (!st_->queue.empty()) {
        T v(std::move(st_->queue.front()));
        st_->queue.pop_front();
        return v;
      }
      return std::unexpected(st_->closed ? TryRecvError::Closed : TryRecvError::Empty);
    }

    // Refuses further sends; values already queued can still be received.
    void close() {
      if (!st_) return;
      st_->change_and_recheck([&] {
        st_->closed = true;
        return true;
      });
    }

    explicit operator bool() const { return st_ != nullptr; }

  private:
    friend class UnboundedMpsc;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    void release() {
      if (!st_) return;
      std::deque<T> dropped;  // destroyed outside the lock: values may own other channels
      {
        std::lock_guard lk(st_->mu);
        st_->receiver_alive = false;
        st_->closed = true;
        dropped.swap(st_->queue);
      }
      st_.reset();
    }
    std::shared_ptr<State> st_;
  };

  static std::pair<Sender, Receiver> create() {
    auto st = std::make_shared<State>();
    st->senders = 1;
    return {Sender(st), Receiver(st)};
  }
};

// ---------------------------------------------------------------------------------------------
// Broadcast

struct BroadcastError {
  enum class Kind : std::uint8_t { Lagged, Closed, Empty /* try_recv only */ };
  Kind kind = Kind::Closed;
  std::uint64_t missed = 0;  // Lagged: how many values this subscriber lost

  bool lagged() const { return kind == Kind::Lagged; }
  bool closed() const { return kind == Kind::Closed; }
  bool empty() const { return kind == Kind::Empty; }
};

template <class T>
class Broadcast {
  struct State final : detail::WaitCore {
    explicit State(std::size_t cap) : capacity(cap ? cap : 1) {}
    std::size_t capacity;
    std::deque<T> ring;          // the newest `capacity` values at most
    std::uint64_t head_seq = 0;  // sequence number of ring.front()
    std::size_t senders = 0;
    std::size_t subscribers = 0;
    bool closed = false;
    std::uint64_t tail_seq() const { return head_seq + ring.size(); }
  };

public:
  static constexpr std::size_t default_capacity = 64;

  class Subscriber;

  class Sender {
  public:
    Sender() = default;
    Sender(const Sender& o) : st_(o.st_) {
      if (st_) {
        std::lock_guard lk(st_->mu);
        ++st_->senders;
      }
    }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(const Sender& o) {
      if (this != &o) *this = Sender(o);
      return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // Hands `value` to every current subscriber; returns how many there were. With none the
    // value is dropped.
    std::size_t send(T value) const {
      if (!st_) return 0;
      std::vector<detail::WaitCore::Entry> woken;
      std::optional<T> evicted;  // destroyed outside the lock
      std::size_t n = 0;
      {
        std::lock_guard lk(st_->mu);
        n = st_->subscribers;
        if (n == 0) return 0;
        st_->ring.push_back(std::move(value));
        if (st_->ring.size() > st_->capacity) {
          evicted.emplace(std::move(st_->ring.front()));
          st_->ring.pop_front();
          ++st_->head_seq;
        }
        woken = st_->take_all();
      }
      detail::fire_all(std::move(woken), detail::Wake::Recheck);
      return n;
    }

    // A new subscriber that sees the values sent from now on.
    Subscriber subscribe() const { return Subscriber(st_); }

    std::size_t subscriber_count() const {
      if (!st_) return 0;
      std::lock_guard lk(st_->mu);
      return st_->subscribers;
    }

    explicit operator bool() const { return st_ != nullptr; }

  private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    void release() {
      if (!st_) return;
      std::vector<detail::WaitCore::Entry> woken;
      {
        std::lock_guard lk(st_->mu);
        if (--st_->senders == 0) {
          st_->closed = true;
          woken = st_->take_all();
        }
      }
      detail::fire_all(std::move(woken), detail::Wake::Recheck);
      st_.reset();
    }
    std::shared_ptr<State> st_;
  };

  class Subscriber {
  public:
    Subscriber() = default;
    Subscriber(Subscriber&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
    Subscriber& operator=(Subscriber&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
        next_ = o.next_;
      }
      return *this;
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;
    ~Subscriber() { release(); }

    // The next value, or Lagged with the number of values missed (the following recv goes on
    // with the oldest value still held), or Closed once every sender is gone and all values
    // were seen.
    asio::awaitable<std::expected<T, BroadcastError>> recv() {
      auto st = st_;
      if (!st) co_return std::unexpected(BroadcastError{BroadcastError::Kind::Closed, 0});
      for (;;) {
        {
          std::lock_guard lk(st->mu);
          if (auto r = take_locked(*st)) co_return std::move(*r);
        }
        const std::uint64_t seen = next_;
        co_await detail::park(st, [&] { return st->closed || st->tail_seq() > seen; });
      }
    }

    // As recv, or Empty when nothing new is held.
    std::expected<T, BroadcastError> try_recv() {
      if (!st_) return std::unexpected(BroadcastError{BroadcastError::Kind::Closed, 0});
      std::lock_guard lk(st_->mu);
      if (auto r = take_locked(*st_)) return std::move(*r);
      return std::unexpected(BroadcastError{BroadcastError::Kind::Empty, 0});
    }

    explicit operator bool() const { return st_ != nullptr; }

  private:
    friend class Broadcast;
    explicit Subscriber(std::shared_ptr<State> st) : st_(std::move(st)) {
      if (!st_) return;
      std::lock_guard lk(st_->mu);
      ++st_->subscribers;
      next_ = st_->tail_seq();
    }

    std::optional<std::expected<T, BroadcastError>> take_locked(State& st) {
      if (next_ < st.head_seq) {
        const auto missed = st.head_seq - next_;
        next_ = st.head_seq;
        return std::expected<T, BroadcastError>(std::unexpect, BroadcastError{BroadcastError::Kind::Lagged, missed});
      }
      if (next_ < st.tail_seq()) {
        T v = st.ring[static_cast<std::size_t>(next_ - st.head_seq)];
        ++next_;
        return std::expected<T, BroadcastError>(std::move(v));
      }
      if (st.closed) return std::expected<T, BroadcastError>(std::unexpect, BroadcastError{BroadcastError::Kind::Closed, 0});
      return std::nullopt;
    }

    void release() {
      if (!st_) return;
      {
        std::lock_guard lk(st_->mu);
        --st_->subscribers;
      }
      st_.reset();
    }

    std::shared_ptr<State> st_;
    std::uint64_t next_ = 0;
  };

  static std::pair<Sender, Subscriber> create(std::size_t capacity = default_capacity) {
    auto st = std::make_shared<State>(capacity);
    st->senders = 1;
    Sender tx(st);
    Subscriber rx(std::move(st));
    return {std::move(tx), std::move(rx)};
  }
};

// ---------------------------------------------------------------------------------------------
// Notify

class Notify {
  struct State final : detail::WaitCore {
    bool permit = false;
    void lost_notification() override { notify_one_on(*this); }
  };

public:
  Notify() : st_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the longest-waiting waiter, or stores one permit for the next wait() when nobody waits.
  void notify_one() { notify_one_on(*st_); }

  // Wakes every current waiter; stores no permit.
  void notify_waiters() {
    std::vector<detail::WaitCore::Entry> woken;
    {
      std::lock_guard lk(st_->mu);
      woken = st_->take_all();
    }
    detail::fire_all(std::move(woken), detail::Wake::NotifiedAll);
  }

  // Completes at the next notification (or at once when a permit is stored, taking it).
  asio::awaitable<void> wait() {
    auto st = st_;
    {
      std::lock_guard lk(st->mu);
      if (std::exchange(st->permit, false)) co_return;
    }
    for (;;) {
      // A notification handed to us makes the wake Notified; a Recheck means we woke because
      // the permit appeared just before we parked.
      const auto why = co_await detail::park(st, [&] { return st->permit; });
      if (why == detail::Wake::Notified || why == detail::Wake::NotifiedAll) co_return;
      std::lock_guard lk(st->mu);
      if (std::exchange(st->permit, false)) co_return;
    }
  }

private:
  static void notify_one_on(State& st) {
    detail::WaitCore::Fire f;
    {
      std::lock_guard lk(st.mu);
      f = st.take_first();
      if (!f) st.permit = true;
    }
    if (f) f(detail::Wake::Notified);
  }

  std::shared_ptr<State> st_;
};

// ---------------------------------------------------------------------------------------------
// OneShot

template <class T>
class OneShot {
  struct State final : detail::WaitCore {
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
  };

public:
  class Sender {
  public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Delivers the value and uses the sender up. False when the receiver is gone (or the sender
    // was already used); the value is dropped then.
    bool send(T value) {
      auto st = std::move(st_);
      if (!st) return false;
      return st->change_and_recheck([&] {
        st->sender_alive = false;
        if (!st->receiver_alive) return false;
        st->value.emplace(std::move(value));
        return true;
      });
    }

    // The receiver is gone: nobody waits for the answer any more.
    bool is_closed() const {
      if (!st_) return true;
      std::lock_guard lk(st_->mu);
      return !st_->receiver_alive;
    }

    explicit operator bool() const { return st_ != nullptr; }

  private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    void release() {
      if (!st_) return;
      st_->change_and_recheck([&] {
        st_->sender_alive = false;
        return true;
      });
      st_.reset();
    }
    std::shared_ptr<State> st_;
  };

  class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The value, or nullopt when the sender was dropped without sending (or it was taken already).
    asio::awaitable<std::optional<T>> recv() {
      auto st = st_;
      if (!st) co_return std::nullopt;
      for (;;) {
        {
          std::lock_guard lk(st->mu);
          if (st->value) {
            std::optional<T> v = std::move(st->value);
            st->value.reset();
            co_return v;
          }
          if (!st->sender_alive) co_return std::nullopt;
        }
        co_await detail::park(st, [&] { return st->value.has_value() || !st->sender_alive; });
      }
    }

    std::expected<T, TryRecvError> try_recv() {
      if (!st_) return std::unexpected(TryRecvError::Closed);
      std::lock_guard lk(st_->mu);
      if (st_->value) {
        T v(std::move(*st_->value));
        st_->value.reset();
        return v;
      }
      return std::unexpected(st_->sender_alive ? TryRecvError::Empty : TryRecvError::Closed);
    }

    explicit operator bool() const { return st_ != nullptr; }

  private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    void release() {
      if (!st_) return;
      std::optional<T> dropped;
      {
        std::lock_guard lk(st_->mu);
        st_->receiver_alive = false;
        dropped.swap(st_->value);
      }
      st_.reset();
    }
    std::shared_ptr<State> st_;
  };

  static std::pair<Sender, Receiver> create() {
    auto st = std::make_shared<State>();
    return {Sender(st), Receiver(st)};
  }
};

}  // namespace cv
