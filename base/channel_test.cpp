#include "base/channel.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using asio::awaitable;

// Runs `body` as a coroutine on a fresh io_context until everything is done; rethrows what it threw.
template <class F>
void run_coro(F body) {
  asio::io_context io;
  std::exception_ptr err;
  bool finished = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    err = e;
    finished = true;
  });
  io.run();
  ASSERT_TRUE(finished);
  if (err) std::rethrow_exception(err);
}

// Runs what is ready; an io_context that ran out of work earlier is made usable again first.
void poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

bool is_aborted(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// UnboundedMpsc

TEST(UnboundedMpsc, DeliversInSendOrderThenEndsWhenSendersAreGone) {
  auto [tx, rx] = cv::UnboundedMpsc<int>::create();
  auto tx2 = tx;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((i % 2 ? tx : tx2).send(i));
  tx = {};
  ASSERT_TRUE(tx2.send(5));
  tx2 = {};
  std::vector<int> got;
  run_coro([&]() -> awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
  });
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(rx.try_recv().error(), cv::TryRecvError::Closed);
}

TEST(UnboundedMpsc, TryRecvTellsEmptyFromClosed) {
  auto [tx, rx] = cv::UnboundedMpsc<std::string>::create();
  EXPECT_EQ(rx.try_recv().error(), cv::TryRecvError::Empty);
  tx.send("a");
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().error(), cv::TryRecvError::Empty);
  tx = {};
  EXPECT_EQ(rx.try_recv().error(), cv::TryRecvError::Closed);
}

TEST(UnboundedMpsc, ReceiverCloseRefusesSendsButKeepsQueuedValues) {
  auto [tx, rx] = cv::UnboundedMpsc<int>::create();
  tx.send(1);
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(2));
  std::vector<int> got;
  run_coro([&]() -> awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
  });
  EXPECT_EQ(got, std::vector<int>{1});
}

TEST(UnboundedMpsc, DroppedReceiverFailsSendsAndReleasesQueuedValues) {
  auto [tx, rx] = cv::UnboundedMpsc<std::shared_ptr<int>>::create();
  auto item = std::make_shared<int>(7);
  tx.send(item);
  EXPECT_EQ(item.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(item));
  EXPECT_EQ(item.use_count(), 1);
}

TEST(UnboundedMpsc, ParkedReceiverWakesWhenLastSenderDrops) {
  auto [tx, rx] = cv::UnboundedMpsc<int>::create();
  asio::io_context io;
  std::optional<std::optional<int>> result;
  asio::co_spawn(io, [&]() -> awaitable<void> { result = co_await rx.recv(); }, asio::detached);
  poll(io);
  ASSERT_FALSE(result);  // parked, and the parked recv keeps run() from returning
  std::thread t([s = std::move(tx)]() mutable { s = {}; });
  io.run();
  t.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST(UnboundedMpsc, ManyProducerThreadsKeepEachProducersOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  auto [tx, rx] = cv::UnboundedMpsc<std::pair<int, int>>::create();
  std::map<int, std::vector<int>> seen;
  int total = 0;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    while (auto v = co_await rx.recv()) {
      seen[v->first].push_back(v->second);
      ++total;
    }
  }, asio::detached);
  std::thread consumer([&] { io.run(); });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kThreads; ++p) {
      producers.emplace_back([p, s = tx] {
        for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(s.send({p, i}));
      });
    }
  }
  tx = {};
  consumer.join();
  EXPECT_EQ(total, kThreads * kPerThread);
  for (int p = 0; p < kThreads; ++p) {
    auto& v = seen[p];
    ASSERT_EQ(v.size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(v[i], i) << "producer " << p;
  }
}

TEST(UnboundedMpsc, CancelledRecvLosesNoValue) {
  auto [tx, rx] = cv::UnboundedMpsc<int>::create();
  asio::io_context io;
  asio::cancellation_signal sig;
  std::exception_ptr err;
  bool done = false;
  asio::co_spawn(io, [&]() -> awaitable<void> { co_await rx.recv(); },
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) {
                   err = e;
                   done = true;
                 }));
  poll(io);
  ASSERT_FALSE(done);
  sig.emit(asio::cancellation_type::terminal);
  poll(io);
  ASSERT_TRUE(done);
  EXPECT_TRUE(is_aborted(err));
  tx.send(42);
  EXPECT_EQ(rx.try_recv().value(), 42);
}

TEST(UnboundedMpsc, RecvRacingATimerKeepsTheValueForTheNextRecv) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = cv::UnboundedMpsc<int>::create();
  run_coro([&]() -> awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point{});
    auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);  // the expired timer wins; recv was cancelled
    tx.send(5);
    auto v = co_await rx.recv();
    EXPECT_EQ(v, 5);
  });
}

TEST(UnboundedMpsc, RecvWhoseWakeUpNeverRunsLeavesTheValueQueued) {
  auto [tx, rx] = cv::UnboundedMpsc<int>::create();
  {
    asio::io_context io;
    bool got = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
      co_await rx.recv();
      got = true;
    }, asio::detached);
    poll(io);
    tx.send(9);  // posts the wake-up ...
    // ... and the io_context goes away before running it: the coroutine is destroyed.
    EXPECT_FALSE(got);
  }
  EXPECT_EQ(rx.try_recv().value(), 9);
}

// ---------------------------------------------------------------------------------------------
// Broadcast

TEST(Broadcast, EverySubscriberSeesEveryValueThenClosed) {
  auto [tx, a] = cv::Broadcast<int>::create();
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  tx = {};
  run_coro([&]() -> awaitable<void> {
    for (auto* s : {&a, &b}) {
      EXPECT_EQ((co_await s->recv()).value(), 1);
      EXPECT_EQ((co_await s->recv()).value(), 2);
      EXPECT_TRUE((co_await s->recv()).error().closed());
    }
  });
}

TEST(Broadcast, SlowSubscriberIsToldHowManyItMissedAndGoesOnWithTheOldestHeld) {
  auto [tx, fast] = cv::Broadcast<int>::create(4);
  auto slow = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    tx.send(i);
    EXPECT_EQ(fast.try_recv().value(), i);
  }
  auto r = slow.try_recv();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().lagged());
  EXPECT_EQ(r.error().missed, 6u);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.try_recv().value(), i);
  EXPECT_TRUE(slow.try_recv().error().empty());
  tx.send(10);
  EXPECT_EQ(slow.try_recv().value(), 10);  // no second lag report
}

TEST(Broadcast, LagCountFollowsTheCapacity) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t missed;
  } cases[] = {{cv::Broadcast<int>::default_capacity, 70, 6}, {64, 64, 0}, {1, 5, 4}, {4, 4, 0}};
  for (const auto& c : cases) {
    auto [tx, rx] = cv::Broadcast<int>::create(c.capacity);
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    auto first = rx.try_recv();
    int next = 0;
    if (c.missed) {
      ASSERT_TRUE(!first && first.error().lagged()) << c.capacity;
      EXPECT_EQ(first.error().missed, c.missed) << c.capacity;
      next = static_cast<int>(c.missed);
      first = rx.try_recv();
    }
    for (; next < c.sent; ++next) {
      ASSERT_TRUE(first) << c.capacity;
      EXPECT_EQ(*first, next);
      first = rx.try_recv();
    }
    EXPECT_TRUE(first.error().empty());
  }
}

TEST(Broadcast, LateSubscriberSeesOnlyLaterValuesAndNoSubscriberDropsTheValue) {
  auto [tx, first] = cv::Broadcast<std::string>::create();
  { auto gone = std::move(first); }
  EXPECT_EQ(tx.subscriber_count(), 0u);
  EXPECT_EQ(tx.send("unheard"), 0u);
  auto late = tx.subscribe();
  EXPECT_TRUE(late.try_recv().error().empty());
  EXPECT_EQ(tx.send("heard"), 1u);
  EXPECT_EQ(late.try_recv().value(), "heard");
}

TEST(Broadcast, ParkedSubscribersWakeOnSendAndOnClose) {
  auto [tx, a] = cv::Broadcast<int>::create();
  auto b = tx.subscribe();
  asio::io_context io;
  std::vector<int> got_a, got_b;
  bool closed_a = false, closed_b = false;
  auto reader = [&](cv::Broadcast<int>::Subscriber& s, std::vector<int>& out, bool& closed) -> awaitable<void> {
    for (;;) {
      auto r = co_await s.recv();
      if (!r) {
        closed = r.error().closed();
        co_return;
      }
      out.push_back(*r);
    }
  };
  asio::co_spawn(io, reader(a, got_a, closed_a), asio::detached);
  asio::co_spawn(io, reader(b, got_b, closed_b), asio::detached);
  poll(io);
  std::thread t([s = std::move(tx)]() mutable {
    s.send(1);
    s.send(2);
    s = {};
  });
  io.run();
  t.join();
  EXPECT_EQ(got_a, (std::vector<int>{1, 2}));
  EXPECT_EQ(got_b, (std::vector<int>{1, 2}));
  EXPECT_TRUE(closed_a);
  EXPECT_TRUE(closed_b);
}

TEST(Broadcast, ProducerThreadsAgainstAnAwaitingSubscriberAccountForEveryValue) {
  constexpr int kThreads = 3;
  constexpr int kPerThread = 2000;
  auto [tx, rx] = cv::Broadcast<int>::create(16);
  std::uint64_t received = 0, missed = 0;
  std::map<int, int> last;  // per producer: values must still arrive in order
  bool ordered = true;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (;;) {
      auto r = co_await rx.recv();
      if (r) {
        ++received;
        const int p = *r / kPerThread, i = *r % kPerThread;
        if (last.contains(p) && last[p] >= i) ordered = false;
        last[p] = i;
      } else if (r.error().lagged()) {
        missed += r.error().missed;
      } else {
        co_return;
      }
    }
  }, asio::detached);
  std::thread consumer([&] { io.run(); });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kThreads; ++p)
      producers.emplace_back([p, s = tx] {
        for (int i = 0; i < kPerThread; ++i) s.send(p * kPerThread + i);
      });
  }
  tx = {};
  consumer.join();
  EXPECT_EQ(received + missed, static_cast<std::uint64_t>(kThreads * kPerThread));
  EXPECT_TRUE(ordered);
}

TEST(Broadcast, CancelledRecvLosesNoValue) {
  auto [tx, rx] = cv::Broadcast<int>::create();
  asio::io_context io;
  asio::cancellation_signal sig;
  std::exception_ptr err;
  asio::co_spawn(io, [&]() -> awaitable<void> { co_await rx.recv(); },
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) { err = e; }));
  poll(io);
  sig.emit(asio::cancellation_type::terminal);
  poll(io);
  EXPECT_TRUE(is_aborted(err));
  tx.send(3);
  EXPECT_EQ(rx.try_recv().value(), 3);
}

// ---------------------------------------------------------------------------------------------
// Notify

TEST(Notify, NotifyOneWithNobodyWaitingStoresOnePermit) {
  cv::Notify n;
  n.notify_one();
  n.notify_one();  // permits do not add up
  int passed = 0;
  asio::io_context io;
  auto waiter = [&]() -> awaitable<void> {
    co_await n.wait();
    ++passed;
  };
  asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, waiter(), asio::detached);
  poll(io);
  EXPECT_EQ(passed, 1);
  n.notify_one();
  poll(io);
  EXPECT_EQ(passed, 2);
}

TEST(Notify, NotifyOneWakesWaitersOneAtATimeInArrivalOrder) {
  cv::Notify n;
  std::vector<int> order;
  asio::io_context io;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(io, [&, i]() -> awaitable<void> {
      co_await n.wait();
      order.push_back(i);
    }, asio::detached);
  poll(io);
  ASSERT_TRUE(order.empty());
  n.notify_one();
  n.notify_one();  // two notifications, two distinct waiters
  poll(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  n.notify_one();
  poll(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Notify, NotifyWaitersWakesAllAndLeavesNoPermit) {
  cv::Notify n;
  int passed = 0;
  asio::io_context io;
  auto waiter = [&]() -> awaitable<void> {
    co_await n.wait();
    ++passed;
  };
  asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, waiter(), asio::detached);
  poll(io);
  n.notify_waiters();
  poll(io);
  EXPECT_EQ(passed, 2);
  asio::co_spawn(io, waiter(), asio::detached);
  poll(io);
  EXPECT_EQ(passed, 2);
  n.notify_one();
  poll(io);
  EXPECT_EQ(passed, 3);
}

TEST(Notify, NotificationOfADestroyedWaiterPassesToTheNextWait) {
  cv::Notify n;
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> awaitable<void> { co_await n.wait(); }, asio::detached);
    poll(io);
    n.notify_one();  // handed to the parked waiter, which never gets to run
  }
  bool passed = false;
  asio::io_context io;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await n.wait();
    passed = true;
  }, asio::detached);
  poll(io);
  EXPECT_TRUE(passed);
}

TEST(Notify, CancelledWaitDoesNotSwallowALaterNotification) {
  cv::Notify n;
  asio::io_context io;
  asio::cancellation_signal sig;
  std::exception_ptr err;
  asio::co_spawn(io, [&]() -> awaitable<void> { co_await n.wait(); },
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) { err = e; }));
  poll(io);
  sig.emit(asio::cancellation_type::terminal);
  poll(io);
  EXPECT_TRUE(is_aborted(err));
  n.notify_one();  // nobody waits now: kept as a permit
  bool passed = false;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await n.wait();
    passed = true;
  }, asio::detached);
  poll(io);
  EXPECT_TRUE(passed);
}

TEST(Notify, NotifyFromOtherThreadsReachesTheWaiter) {
  cv::Notify n;
  constexpr int kRounds = 500;
  std::atomic<int> woken{0};
  asio::io_context io;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await n.wait();
      woken.fetch_add(1);
    }
  }, asio::detached);
  std::thread consumer([&] { io.run(); });
  std::thread producer([&] {
    int sent = 0;
    // Permits do not add up, so notify again only after the previous one was consumed.
    while (sent < kRounds) {
      if (woken.load() == sent) {
        n.notify_one();
        ++sent;
        while (woken.load() < sent) std::this_thread::yield();
      }
    }
  });
  producer.join();
  consumer.join();
  EXPECT_EQ(woken.load(), kRounds);
}

// ---------------------------------------------------------------------------------------------
// OneShot

TEST(OneShot, DeliversTheValueAcrossThreads) {
  auto [tx, rx] = cv::OneShot<std::string>::create();
  asio::io_context io;
  std::optional<std::string> got;
  asio::co_spawn(io, [&]() -> awaitable<void> { got = co_await rx.recv(); }, asio::detached);
  poll(io);
  std::thread t([s = std::move(tx)]() mutable { EXPECT_TRUE(s.send("reply")); });
  io.run();
  t.join();
  EXPECT_EQ(got, "reply");
}

TEST(OneShot, DroppedSenderEndsTheWaitWithNothing) {
  auto [tx, rx] = cv::OneShot<int>::create();
  asio::io_context io;
  std::optional<std::optional<int>> got;
  asio::co_spawn(io, [&]() -> awaitable<void> { got = co_await rx.recv(); }, asio::detached);
  poll(io);
  tx = {};
  io.run();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST(OneShot, SenderLearnsTheReceiverIsGone) {
  auto [tx, rx] = cv::OneShot<int>::create();
  EXPECT_FALSE(tx.is_closed());
  rx = {};
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, TryRecvAndSecondSend) {
  auto [tx, rx] = cv::OneShot<int>::create();
  EXPECT_EQ(rx.try_recv().error(), cv::TryRecvError::Empty);
  EXPECT_TRUE(tx.send(4));
  EXPECT_FALSE(tx.send(5));  // used up
  EXPECT_EQ(rx.try_recv().value(), 4);
  EXPECT_EQ(rx.try_recv().error(), cv::TryRecvError::Closed);
}

TEST(OneShot, CancelledRecvLeavesTheValueForTheNextRecv) {
  auto [tx, rx] = cv::OneShot<int>::create();
  asio::io_context io;
  asio::cancellation_signal sig;
  std::exception_ptr err;
  asio::co_spawn(io, [&]() -> awaitable<void> { co_await rx.recv(); },
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) { err = e; }));
  poll(io);
  sig.emit(asio::cancellation_type::terminal);
  poll(io);
  EXPECT_TRUE(is_aborted(err));
  tx.send(8);
  std::optional<int> got;
  asio::co_spawn(io, [&]() -> awaitable<void> { got = co_await rx.recv(); }, asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(got, 8);
}

// ---------------------------------------------------------------------------------------------
// A channel whose other end outlives the executor of a coroutine parked on it (a thread of its
// own holds that end): the context's end destroys the coroutine, and whatever the other end
// does afterwards touches nothing of the context that is gone.

template <class Park, class Poke>
void park_then_outlive(const char* what, Park park, Poke poke) {
  SCOPED_TRACE(what);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> frame = token;
  {
    asio::io_context io;
    asio::co_spawn(io, [token = std::move(token), park]() -> awaitable<void> { co_await park(); }, asio::detached);
    poll(io);
    ASSERT_FALSE(frame.expired()) << "parked";
  }
  EXPECT_TRUE(frame.expired()) << "the context's end destroyed the parked coroutine";
  std::thread(poke).join();
}

TEST(ChannelOutlivesItsExecutor, LaterWakesAndDropsTouchNothingOfTheContext) {
  {
    auto [tx, rx] = cv::UnboundedMpsc<int>::create();
    auto r = std::make_shared<decltype(rx)>(std::move(rx));
    auto s = std::make_shared<std::optional<decltype(tx)>>(std::move(tx));
    park_then_outlive("mpsc", [r]() -> awaitable<void> { co_await r->recv(); }, [s] {
      (*s)->send(1);
      s->reset();
    });
  }
  {
    auto [tx, rx] = cv::OneShot<int>::create();
    auto r = std::make_shared<decltype(rx)>(std::move(rx));
    auto s = std::make_shared<std::optional<decltype(tx)>>(std::move(tx));
    park_then_outlive("one-shot, dropped", [r]() -> awaitable<void> { co_await r->recv(); }, [s] { s->reset(); });
  }
  {
    auto [tx, sub] = cv::Broadcast<int>::create();
    auto r = std::make_shared<decltype(sub)>(std::move(sub));
    auto s = std::make_shared<std::optional<decltype(tx)>>(std::move(tx));
    park_then_outlive("broadcast", [r]() -> awaitable<void> { co_await r->recv(); }, [s] {
      (*s)->send(2);
      s->reset();
    });
  }
  {
    auto n = std::make_shared<cv::Notify>();
    park_then_outlive("notify", [n]() -> awaitable<void> { co_await n->wait(); }, [n] {
      n->notify_waiters();
      n->notify_one();
    });
  }
}

}  // namespace
