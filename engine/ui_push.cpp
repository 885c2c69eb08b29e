#include "engine/ui_push.hpp"

namespace cv::engine {

UiPush::UiPush() : latest_(std::make_shared<Latest>()) {
  // The creator's own subscriber is dropped at once: UI connections subscribe themselves and
  // only see what is sent after they did.
  auto [tx, rx] = Broadcast<UiPushMessage>::create(capacity);
  tx_ = std::move(tx);
}

void UiPush::publish_state(StateSnapshot s) const {
  {
    std::lock_guard lk(latest_->mu);
    latest_->state = s;
  }
  tx_.send(UiPushMessage(std::move(s)));
}

void UiPush::push_event(UiEventPtr e) const { tx_.send(UiPushMessage(std::move(e))); }

StateSnapshot UiPush::latest_state() const {
  std::lock_guard lk(latest_->mu);
  return latest_->state;
}

UiPushSubscriber UiPush::subscribe() const { return UiPushSubscriber(tx_.subscribe(), this); }

UiPushSubscriber::UiPushSubscriber(Broadcast<UiPushMessage>::Subscriber rx, const UiPush* owner) : rx_(std::move(rx)) {
  // The subscriber may outlive the UiPush object it came from, but not its state cell.
  latest_ = [cell = owner->latest_] {
    std::lock_guard lk(cell->mu);
    return cell->state;
  };
}

std::optional<UiPushItem> UiPushSubscriber::convert(std::expected<UiPushMessage, BroadcastError> r) {
  if (r) return UiPushItem(std::move(*r));
  if (r.error().lagged()) return UiPushItem(UiLagged{r.error().missed, latest_ ? latest_() : nullptr});
  return std::nullopt;
}

asio::awaitable<std::optional<UiPushItem>> UiPushSubscriber::recv() {
  co_return convert(co_await rx_.recv());
}

std::optional<UiPushItem> UiPushSubscriber::try_recv() {
  auto r = rx_.try_recv();
  if (!r && r.error().empty()) return std::nullopt;
  return convert(std::move(r));
}

}  // namespace cv::engine
