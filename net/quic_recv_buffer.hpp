#pragma once
// What the peer sent on one stream, kept until the application reads it. Data that arrives
// while a reader waits goes straight into the reader's buffer. The peer's flow-control credit
// comes back only as the application reads: `take_read` says how much it read.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace cv::net::detail {

class RecvBuffer {
public:
  static constexpr std::size_t kChunkCapacity = 64 * 1024;
  static constexpr std::size_t kSpareChunks = 32;

  // The waiting reader's buffer; data arriving from now on fills it first.
  void attach(std::span<std::byte> dest) {
    dest_ = dest;
    filled_ = 0;
  }
  // Bytes at stream offset `offset`. Those below what is already held are dropped; those beyond
  // a gap are kept aside until it is filled. `direct`: the attached buffer may be written.
  void push(std::uint64_t offset, std::span<const std::uint8_t> data, bool fin, bool direct);
  // Hands the reader what there is: what arrived into its buffer, then as much buffered data as
  // fits. Returns the bytes the reader got (the credit to give back) and forgets the buffer.
  std::size_t take_read();
  // Hands over only what arrived into the reader's buffer (the connection is gone: nothing more
  // will be copied in) and forgets the buffer.
  std::size_t take_filled() {
    const std::size_t n = filled_;
    consumed_ += n;
    detach();
    return n;
  }
  // Forgets the reader's buffer and what was copied into it.
  void detach() {
    dest_ = {};
    filled_ = 0;
  }
  // Drops everything not yet read, the reader's buffer included; returns how many bytes that was.
  std::uint64_t discard();

  std::size_t filled() const { return filled_; }            // in the reader's buffer, not yet handed over
  std::uint64_t buffered() const { return buffered_; }      // in order, waiting for a reader
  std::uint64_t consumed() const { return consumed_; }      // handed to the application
  bool fin_received() const { return final_size_ && contiguous_ >= *final_size_; }
  bool at_end() const { return fin_received() && buffered_ == 0; }  // read to its end
  bool empty() const { return buffered_ == 0 && filled_ == 0; }
  std::size_t held_aside() const { return ahead_.size(); }

private:
  void take_in_order(const std::uint8_t* data, std::size_t len, bool direct);

  std::deque<std::vector<std::uint8_t>> rx_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t front_ = 0;  // read position in rx_.front()
  std::uint64_t buffered_ = 0;
  std::uint64_t consumed_ = 0;
  std::uint64_t contiguous_ = 0;  // everything below arrived
  std::optional<std::uint64_t> final_size_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> ahead_;  // beyond a gap, by offset
  std::uint64_t ahead_bytes_ = 0;
  std::span<std::byte> dest_;
  std::size_t filled_ = 0;
};

}  // namespace cv::net::detail
