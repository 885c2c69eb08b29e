#pragma once
// What the application wrote on one stream, kept until the peer has acknowledged it. ngtcp2
// holds pointers into the bytes it was given until they are acknowledged, so a chunk never moves
// or grows past its capacity once written into. Bytes can also be lent rather than copied: the
// buffer then holds their owner until they are acknowledged.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace cv::net::detail {

class SendBuffer {
public:
  static constexpr std::size_t kChunkCapacity = 64 * 1024;
  // Emptied chunks kept for reuse once everything written is acknowledged.
  static constexpr std::size_t kSpareChunks = 32;

  // `spare_in_flight`: emptied chunks kept while data is still in flight (enough for the send
  // window: returning them to the allocator and touching fresh pages costs more than the copy).
  explicit SendBuffer(std::size_t spare_in_flight = kSpareChunks) : spare_in_flight_(spare_in_flight) {}

  // Copies all of `data` in behind what is there.
  void append(std::span<const std::uint8_t> data);
  // Puts `data` in behind what is there without copying it; `keep` holds it alive and is
  // dropped once all of it is acknowledged. The bytes must not change meanwhile.
  void lend(std::span<const std::uint8_t> data, std::shared_ptr<const void> keep);
  void request_fin() { fin_requested_ = true; }

  // The unsent bytes from `sent()` on, as at most `out.size()` vectors.
  struct Gathered {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    bool fin = false;  // the vectors reach the end of a finished stream: the FIN can go with them
  };
  Gathered gather(std::span<ngtcp2_vec> out);
  // ngtcp2 took `n` bytes of what `gather` offered (and the FIN when it took them all).
  void mark_sent(std::uint64_t n, const Gathered& offered);
  // The peer acknowledged [offset, offset + len); returns how many bytes that newly covers.
  std::uint64_t ack(std::uint64_t offset, std::uint64_t len);

  std::uint64_t end() const { return end_; }      // everything below was accepted from the application
  std::uint64_t sent() const { return sent_; }    // everything below was handed to ngtcp2
  std::uint64_t acked() const { return acked_; }  // everything below is acknowledged
  std::uint64_t unsent() const { return end_ - sent_; }
  std::uint64_t unacked() const { return end_ > acked_ ? end_ - acked_ : 0; }
  bool fin_requested() const { return fin_requested_; }
  bool fin_sent() const { return fin_sent_; }
  bool has_unsent() const { return sent_ < end_ || (fin_requested_ && !fin_sent_); }
  std::size_t chunk_count() const { return chunks_.size(); }
  std::size_t spare_count() const { return spare_.size(); }

private:
  // Our own copy of written bytes, or bytes lent to us.
  struct Chunk {
    std::vector<std::uint8_t> own;
    std::shared_ptr<const void> keep;  // set for lent bytes
    std::span<const std::uint8_t> lent;
    const std::uint8_t* data() const { return keep ? lent.data() : own.data(); }
    std::size_t size() const { return keep ? lent.size() : own.size(); }
  };

  std::deque<Chunk> chunks_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t spare_in_flight_;
  std::uint64_t base_ = 0;        // stream offset of chunks_.front()[0]
  std::size_t cursor_ = 0;        // chunks before this index were handed to ngtcp2 in full
  std::uint64_t cursor_pos_ = 0;  // stream offset of chunks_[cursor_][0]
  std::uint64_t acked_ = 0, sent_ = 0, end_ = 0;
  bool fin_requested_ = false, fin_sent_ = false;
};

}  // namespace cv::net::detail
