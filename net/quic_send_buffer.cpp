#include "net/quic_send_buffer.hpp"

#include <algorithm>

namespace cv::net::detail {

void SendBuffer::append(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    if (chunks_.empty() || chunks_.back().keep || chunks_.back().own.size() == chunks_.back().own.capacity()) {
      chunks_.emplace_back();
      if (!spare_.empty()) {
        chunks_.back().own = std::move(spare_.back());
        spare_.pop_back();
      }
      chunks_.back().own.reserve(kChunkCapacity);
    }
    auto& ch = chunks_.back().own;
    const std::size_t take = std::min(left, ch.capacity() - ch.size());
    ch.insert(ch.end(), p, p + take);
    p += take;
    left -= take;
  }
  end_ += data.size();
}

void SendBuffer::lend(std::span<const std::uint8_t> data, std::shared_ptr<const void> keep) {
  if (data.empty()) return;
  chunks_.push_back(Chunk{{}, std::move(keep), data});
  end_ += data.size();
}

SendBuffer::Gathered SendBuffer::gather(std::span<ngtcp2_vec> out) {
  // Start at the first chunk not yet handed over in full, not at the oldest unacknowledged. The
  // last chunk is never passed: it may still take more bytes.
  while (cursor_ + 1 < chunks_.size() && cursor_pos_ + chunks_[cursor_].size() <= sent_) {
    cursor_pos_ += chunks_[cursor_].size();
    ++cursor_;
  }
  Gathered g;
  std::uint64_t pos = cursor_pos_;
  for (std::size_t i = cursor_; i < chunks_.size() && g.count < out.size(); ++i) {
    auto& c = chunks_[i];
    const std::size_t skip = sent_ > pos ? static_cast<std::size_t>(sent_ - pos) : 0;
    pos += c.size();
    if (skip >= c.size()) continue;
    // ngtcp2 only reads through the vector.
    out[g.count++] = ngtcp2_vec{const_cast<std::uint8_t*>(c.data()) + skip, c.size() - skip};
    g.bytes += c.size() - skip;
  }
  g.fin = fin_requested_ && sent_ + g.bytes == end_;
  return g;
}

void SendBuffer::mark_sent(std::uint64_t n, const Gathered& offered) {
  sent_ += n;
  if (offered.fin && n == offered.bytes) fin_sent_ = true;
}

std::uint64_t SendBuffer::ack(std::uint64_t offset, std::uint64_t len) {
  const std::uint64_t upto = offset + len;
  std::uint64_t newly = 0;
  if (upto > acked_) {
    newly = upto - acked_;
    acked_ = upto;
  }
  while (!chunks_.empty() && base_ + chunks_.front().size() <= acked_ && base_ + chunks_.front().size() <= sent_) {
    base_ += chunks_.front().size();
    if (cursor_ > 0) {
      --cursor_;
    } else {
      cursor_pos_ = base_;
    }
    const std::size_t keep = acked_ < end_ ? spare_in_flight_ : kSpareChunks;
    if (!chunks_.front().keep && spare_.size() < keep) {
      spare_.push_back(std::move(chunks_.front().own));
      spare_.back().clear();
    }
    chunks_.pop_front();
  }
  if (acked_ >= end_ && spare_.size() > kSpareChunks) spare_.resize(kSpareChunks);
  return newly;
}

}  // namespace cv::net::detail
