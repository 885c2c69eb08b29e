#pragma once
// What the peer sent on one stream, kept until the application reads it. Data that arrives
// while a reader waits goes straight into the reader's buffer. The peer's flow-control credit
// comes back only as the application reads: `consumed` counts what it was handed.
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
    committed_ = 0;
  }
  // Bytes at stream offset `offset`. Those below what is already held are dropped; those beyond
  // a gap are kept aside until it is filled. `direct`: the attached buffer may be written.
  void push(std::uint64_t offset, std::span<const std::uint8_t> data, bool fin, bool direct);
  // Hands the reader what there is: what arrived into its buffer, then as much buffered data as
  // fits. Returns the bytes the reader got (the credit to give back) and forgets the buffer.
  std::size_t take_read();
  // For a reader that waits until its buffer is full: moves what is buffered into the reader's
  // buffer and counts all of it as consumed (those bytes are the application's now, so their
  // credit can go back while it waits for the rest). True when the buffer is full.
  bool commit();
  // Whether the buffered bytes would fill the reader's buffer.
  bool would_fill() const { return filled_ + buffered_ >= dest_.size(); }
  // Hands over only what arrived into the reader's buffer (the connection is gone: nothing more
  // will be copied in) and forgets the buffer.
  std::size_t take_filled() {
    const std::size_t n = filled_;
    consumed_ += n - committed_;
    detach();
    return n;
  }
  // Forgets the reader's buffer and what was copied into it.
  void detach() {
    dest_ = {};
    filled_ = 0;
    committed_ = 0;
  }
  // Drops everything not yet read, the reader's buffer included; returns how many bytes that was
  // (without those already committed: they were consumed).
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
  // Moves buffered bytes into the reader's buffer behind what it holds, as many as fit.
  void drain_into_dest();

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
  std::size_t committed_ = 0;  // of filled_, already counted in consumed_
};

}  // namespace cv::net::detail
