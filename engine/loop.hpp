#pragma once
// The engine loop and the operations around it: event dispatch, publication, the tick's
// coalescing gate and the pumps that turn facility notifications into events.
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "engine/engine.hpp"

namespace cv::engine {

inline constexpr auto kPublishGap = std::chrono::milliseconds(50);
inline constexpr auto kTickPeriod = std::chrono::milliseconds(250);

// Takes events one at a time until Shutdown or a closed channel, then shuts the engine down,
// drops the receiver (later posts fail) and the record.
asio::awaitable<void> engine_loop(std::unique_ptr<Engine> engine, EventReceiver rx);

// One event, handled to completion. Never blocks.
void handle_engine_event(Engine& e, EngineEvent&& event);

// The loop's rule after a handled event: changed, and at least 50 ms since the last publish.
bool loop_publish_due(const Engine& e);

// The engine core's part of the snapshot: device, connection, warnings, metrics, presence,
// then the features' parts. The UI request service's builder (hooks.snapshot) takes its place
// once installed; it starts from core_snapshot_parts and ends with finish_snapshot.
StateSnapshot build_core_snapshot(const Engine& e);
std::shared_ptr<ui::AppState> core_snapshot_parts(const Engine& e);
// The features' parts, then the clean-up every published state gets.
void finish_snapshot(const Engine& e, ui::AppState& s);

// Builds the snapshot and broadcasts it; clears `dirty` and stamps `last_publish`.
void publish_state(Engine& e);

// The tick's coalescing gate: a tick is posted only while none is pending, so a loop that
// stalled finds one Tick waiting, not a burst of them.
bool post_tick(const EventSender& tx, std::atomic<bool>& pending);

// The next tick boundary after `now` on the grid first + n * period; missed boundaries are
// skipped rather than caught up.
Clock::steady::time_point next_tick_at(Clock::steady::time_point first, Clock::steady::time_point now,
                                       Clock::steady::duration period);

// Posts Tick every 250 ms (the first at once) through the gate until a post fails.
asio::awaitable<void> tick_loop(EventSender tx, std::shared_ptr<std::atomic<bool>> pending);

// Forwards a facility's notifications to the engine until the source closes or a post fails.
template <class Item, class MakeEvent>
asio::awaitable<void> pump(typename UnboundedMpsc<Item>::Receiver source, EventSender tx, MakeEvent make) {
  while (auto item = co_await source.recv()) {
    if (!tx.send(make(std::move(*item)))) break;
  }
}

// A facility sink that feeds a pump's source channel.
template <class Item>
auto channel_sink(typename UnboundedMpsc<Item>::Sender tx) {
  return [tx = std::move(tx)](Item item) { return tx.send(std::move(item)); };
}

}  // namespace cv::engine
