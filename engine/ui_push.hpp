#pragma once
// The UI push channel: state snapshots and UI events for every UI connection. Snapshots are
// immutable and shared, so one snapshot serves every subscriber. The channel keeps the last 64
// messages; a subscriber that falls further behind is told how many it missed and is handed
// the newest state, so a lagging UI never shows an old one.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <variant>

#include "base/channel.hpp"
#include "ui/event.hpp"
#include "ui/state.hpp"


namespace cv::engine {

using StateSnapshot = std::shared_ptr<const ui::AppState>;
using UiEventPtr = std::shared_ptr<const ui::UiEvent>;
using UiPushMessage = std::variant<StateSnapshot, UiEventPtr>;

// What a subscriber receives: a message, or the news that it lagged with the newest state.
struct UiLagged {
  std::uint64_t missed = 0;
  StateSnapshot latest;  // null when no state was published yet
};
using UiPushItem = std::variant<UiPushMessage, UiLagged>;

class UiPushSubscriber;

class UiPush {
public:
  static constexpr std::size_t capacity = 64;
  UiPush();

  // Stores the snapshot as the newest state and broadcasts it. Without subscribers the
  // message is dropped (the newest state is still kept for those who subscribe later).
  void publish_state(StateSnapshot s) const;
  // Broadcasts a UI event; dropped when nobody listens.
  void push_event(UiEventPtr e) const;

  StateSnapshot latest_state() const;
  UiPushSubscriber subscribe() const;
  std::size_t subscriber_count() const { return tx_.subscriber_count(); }

private:
  friend class UiPushSubscriber;
  struct Latest {
    mutable std::mutex mu;
    StateSnapshot state;
  };
  Broadcast<UiPushMessage>::Sender tx_;
  std::shared_ptr<Latest> latest_;
};

class UiPushSubscriber {
public:
  UiPushSubscriber() = default;
  // The next message, a lag report with the newest state, or none once the engine is gone.
  asio::awaitable<std::optional<UiPushItem>> recv();
  std::optional<UiPushItem> try_recv();

private:
  friend class UiPush;
  UiPushSubscriber(Broadcast<UiPushMessage>::Subscriber rx, const UiPush* owner);
  std::optional<UiPushItem> convert(std::expected<UiPushMessage, BroadcastError> r);
  Broadcast<UiPushMessage>::Subscriber rx_;
  std::function<StateSnapshot()> latest_;
};

}  // namespace cv::engine
