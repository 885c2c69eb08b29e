#include "net/quic_recv_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace cv::net::detail {

void RecvBuffer::push(std::uint64_t offset, std::span<const std::uint8_t> data, bool fin, bool direct) {
  if (fin) final_size_ = offset + data.size();
  const std::uint8_t* p = data.data();
  std::size_t len = data.size();
  if (offset + len <= contiguous_) return;  // already here
  if (offset < contiguous_) {
    const auto skip = static_cast<std::size_t>(contiguous_ - offset);
    p += skip;
    len -= skip;
    offset = contiguous_;
  }
  if (offset > contiguous_) {
    // ngtcp2 hands data over in order; this keeps the buffer right if anything does not.
    auto& slot = ahead_[offset];
    if (slot.size() < len) {
      ahead_bytes_ += len - slot.size();
      slot.assign(p, p + len);
    }
    return;
  }
  take_in_order(p, len, direct);
  while (!ahead_.empty() && ahead_.begin()->first <= contiguous_) {
    auto node = ahead_.extract(ahead_.begin());
    auto& v = node.mapped();
    ahead_bytes_ -= v.size();
    if (node.key() + v.size() <= contiguous_) continue;
    const auto skip = static_cast<std::size_t>(contiguous_ - node.key());
    take_in_order(v.data() + skip, v.size() - skip, direct);
  }
}

void RecvBuffer::take_in_order(const std::uint8_t* data, std::size_t len, bool direct) {
  contiguous_ += len;
  if (len == 0) return;
  std::size_t direct_n = 0;
  if (buffered_ == 0 && direct) {
    direct_n = std::min(len, dest_.size() - filled_);
    std::memcpy(reinterpret_cast<std::uint8_t*>(dest_.data()) + filled_, data, direct_n);
    filled_ += direct_n;
  }
  if (direct_n == len) return;
  data += direct_n;
  len -= direct_n;
  // Packets are gathered into chunks rather than one allocation each.
  if (rx_.empty() || rx_.back().capacity() - rx_.back().size() < len) {
    if (!spare_.empty()) {
      rx_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    } else {
      rx_.emplace_back();
    }
    rx_.back().reserve(std::max(len, kChunkCapacity));
  }
  rx_.back().insert(rx_.back().end(), data, data + len);
  buffered_ += len;
}

void RecvBuffer::drain_into_dest() {
  const std::size_t want = dest_.size();
  const std::size_t start = filled_;
  auto* out = reinterpret_cast<std::uint8_t*>(dest_.data());
  while (filled_ < want && !rx_.empty()) {
    auto& front = rx_.front();
    const std::size_t take = std::min(want - filled_, front.size() - front_);
    std::memcpy(out + filled_, front.data() + front_, take);
    filled_ += take;
    front_ += take;
    if (front_ == front.size()) {
      if (spare_.size() < kSpareChunks) {
        spare_.push_back(std::move(front));
        spare_.back().clear();
      }
      rx_.pop_front();
      front_ = 0;
    }
  }
  buffered_ -= filled_ - start;
}

std::size_t RecvBuffer::take_read() {
  drain_into_dest();
  const std::size_t got = filled_;
  consumed_ += got - committed_;
  detach();
  return got;
}

bool RecvBuffer::commit() {
  drain_into_dest();
  consumed_ += filled_ - committed_;
  committed_ = filled_;
  return filled_ == dest_.size();
}

std::uint64_t RecvBuffer::discard() {
  const std::uint64_t dropped = buffered_ + (filled_ - committed_) + ahead_bytes_;
  rx_.clear();
  front_ = 0;
  buffered_ = 0;
  filled_ = 0;
  committed_ = 0;
  ahead_.clear();
  ahead_bytes_ = 0;
  dest_ = {};
  return dropped;
}

}  // namespace cv::net::detail
