#include "clipboard/engine/data_stream.hpp"

#include "base/utf8.hpp"

namespace cv::clipboard {

PendingFetches::Claim PendingFetches::add(std::uint64_t id, const std::string& mime, std::uint64_t max_bytes) {
  auto slot = std::make_shared<Slot>();
  slot->max_bytes = max_bytes;
  slot->last_activity = std::chrono::steady_clock::now();
  std::shared_ptr<Slot> replaced;
  Claim c;
  bool closed;
  {
    std::lock_guard lk(mu_);
    closed = closed_;
    c = Claim{slot, next_token_++};
    if (!closed) {
      auto& e = entries_[{id, mime}];
      replaced = std::move(e.slot);
      e = c;
    }
  }
  if (replaced) drop(replaced);
  if (closed) drop(slot);
  return c;
}

void PendingFetches::remove(std::uint64_t id, const std::string& mime, std::uint64_t token) {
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

std::optional<PendingFetches::Claim> PendingFetches::find(std::uint64_t id, const std::string& mime) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find({id, mime});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void PendingFetches::progress(const Claim& c, std::size_t n) {
  activity_ += n + 1;
  bool first;
  {
    std::lock_guard lk(c.slot->mu);
    first = !c.slot->header;
    c.slot->header = true;
    c.slot->last_activity = std::chrono::steady_clock::now();
  }
  // The fetch now waits by the body's rule; later bytes only move its deadline on.
  if (first) c.slot->cv.notify_all();
}

bool PendingFetches::deliver(std::uint64_t id, const std::string& mime, std::uint64_t token, ClipResult result) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find({id, mime});
    if (it == entries_.end() || it->second.token != token) return false;
    slot = std::move(it->second.slot);
    entries_.erase(it);
  }
  {
    std::lock_guard lk(slot->mu);
    slot->value = std::move(result);
  }
  slot->cv.notify_all();
  return true;
}

void PendingFetches::close() {
  std::map<std::pair<std::uint64_t, std::string>, Claim> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    all.swap(entries_);
  }
  for (auto& [k, c] : all) drop(c.slot);
}

std::size_t PendingFetches::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void PendingFetches::drop(const std::shared_ptr<Slot>& s) {
  {
    std::lock_guard lk(s->mu);
    s->gone = true;
  }
  s->cv.notify_all();
}

SessionFetcher::SessionFetcher(std::shared_ptr<PendingFetches> pending, Send send, FetchLimits limits)
    : pending_(std::move(pending)), send_(std::move(send)), limits_(limits) {}

std::expected<Bytes, ClipError> SessionFetcher::fetch(std::uint64_t offer_id, const std::string& mime, std::uint64_t max_bytes) {
  using clock = std::chrono::steady_clock;
  // Registered before the request leaves, so the answer cannot come first.
  const auto claim = pending_->add(offer_id, mime, max_bytes);
  corvane::v1::Control req;
  req.mutable_clipboard_request()->set_id(offer_id);
  req.mutable_clipboard_request()->set_mime(mime);
  if (send_) send_(std::move(req));

  auto& slot = *claim.slot;
  const auto started = clock::now();
  std::optional<ClipResult> result;
  {
    std::unique_lock lk(slot.mu);
    for (;;) {
      if (slot.value) {
        result = std::move(slot.value);
        break;
      }
      if (slot.gone) {
        result = std::unexpected(ClipError{ClipError::Kind::Disconnected, {}});
        break;
      }
      // The header within its wait, then the body while its bytes keep coming.
      const auto limit = slot.header ? slot.last_activity + limits_.idle : started + limits_.header;
      if (clock::now() >= limit) {
        result = std::unexpected(ClipError{ClipError::Kind::Timeout, {}});
        break;
      }
      slot.cv.wait_until(lk, limit);
    }
  }
  pending_->remove(offer_id, mime, claim.token);
  return std::move(*result);
}

std::optional<Bytes> encode_data_header(std::uint64_t id, const std::string& mime, const std::optional<Bytes>& data) {
  corvane::v1::ClipboardDataHeader h;
  h.set_id(id);
  h.set_mime(mime);
  h.set_size(data ? data->size() : 0);
  h.set_found(data.has_value());
  const std::string enc = h.SerializeAsString();
  if (enc.size() > kMaxDataHeader) return std::nullopt;
  Bytes out(4);
  const auto n = static_cast<std::uint32_t>(enc.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  out.insert(out.end(), enc.begin(), enc.end());
  return out;
}

std::optional<corvane::v1::ClipboardDataHeader> decode_data_header(std::span<const std::uint8_t> bytes) {
  corvane::v1::ClipboardDataHeader h;
  if (!h.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  if (!is_valid_utf8(h.mime())) return std::nullopt;
  return h;
}

}  // namespace cv::clipboard
