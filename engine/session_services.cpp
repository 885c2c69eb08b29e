#include "engine/session_services.hpp"

#include "engine/capabilities.hpp"
#include "engine/features.hpp"

namespace cv::engine {

std::string_view clip_error_text(ClipError e) {
  switch (e) {
    case ClipError::Timeout: return "timeout";
    case ClipError::Gone: return "gone";
    case ClipError::Disconnected: return "disconnected";
  }
  return "disconnected";
}

void ClipboardWaiters::drop(const std::shared_ptr<Slot>& slot) {
  {
    std::lock_guard lk(slot->mu);
    slot->sender_gone = true;
  }
  slot->cv.notify_all();
}

std::pair<std::shared_ptr<ClipboardWaiters::Slot>, std::uint64_t> ClipboardWaiters::add(std::uint64_t id,
                                                                                       const std::string& mime) {
  auto slot = std::make_shared<Slot>();
  std::shared_ptr<Slot> replaced;
  std::uint64_t token;
  {
    std::lock_guard lk(mu_);
    token = next_token_++;
    auto& e = entries_[{id, mime}];
    replaced = std::move(e.slot);
    e = Entry{slot, token};
  }
  if (replaced) drop(replaced);
  return {slot, token};
}

void ClipboardWaiters::remove(std::uint64_t id, const std::string& mime, std::uint64_t token) {
  std::shared_ptr<Slot> gone;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find({id, mime});
    if (it == entries_.end() || it->second.token != token) return;  // a newer waiter's entry stays
    gone = std::move(it->second.slot);
    entries_.erase(it);
  }
  drop(gone);
}

bool ClipboardWaiters::deliver(std::uint64_t id, const std::string& mime, ClipReply reply) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find({id, mime});
    if (it == entries_.end()) return false;
    slot = std::move(it->second.slot);
    entries_.erase(it);
  }
  {
    std::lock_guard lk(slot->mu);
    slot->value = std::move(reply);
    slot->sender_gone = true;
  }
  slot->cv.notify_all();
  return true;
}

std::size_t ClipboardWaiters::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

ClipReply register_waiter(const PartnerLink& link, std::uint64_t offer_id, const std::string& mime,
                          std::chrono::steady_clock::duration timeout) {
  auto [slot, token] = link.waiters->add(offer_id, mime);
  // Registered before the request leaves, so the answer cannot come first.
  corvane::v1::Control req;
  req.mutable_clipboard_request()->set_id(offer_id);
  req.mutable_clipboard_request()->set_mime(mime);
  if (link.session) link.session->send_control(std::move(req));

  std::optional<ClipReply> result;
  {
    std::unique_lock lk(slot->mu);
    auto ready = [&] { return slot->value.has_value() || slot->sender_gone; };
    const auto now = std::chrono::steady_clock::now();
    if (timeout > std::chrono::steady_clock::time_point::max() - now) {
      slot->cv.wait(lk, ready);
    } else {
      slot->cv.wait_until(lk, now + timeout, ready);
    }
    if (slot->value) {
      result = std::move(*slot->value);
    } else if (slot->sender_gone) {
      result = std::unexpected(ClipError::Disconnected);
    } else {
      result = std::unexpected(ClipError::Timeout);
    }
  }
  link.waiters->remove(offer_id, mime, token);
  return std::move(*result);
}

void start_session_services(Engine& e) {
  // Input sharing runs at the logon screen too; whether the rest of a feature's services run
  // there is the feature's decision (it sees logon_mode and the partner's capabilities).
  each_feature(e, [](Feature& f, FeatureHost& h) { f.session_started(h); });
}

}  // namespace cv::engine
