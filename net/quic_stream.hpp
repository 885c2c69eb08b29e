#pragma once
// One QUIC stream, both directions, on the net thread: the application's pending read and
// write, the send and receive buffers, and what the peer has done to the stream.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "net/quic_recv_buffer.hpp"
#include "net/quic_send_buffer.hpp"
#include "net/stream_backend.hpp"

namespace cv::net::detail {

class QuicConn;

class QuicStream final : public StreamBackend, public std::enable_shared_from_this<QuicStream> {
public:
  // A writer may run this far ahead of what was handed to ngtcp2. The send window bounds the data
  // in flight; queueing the whole window unsent would only let it go cold in memory before it is
  // sent. A waiting writer is given room once less than half of this is left unsent, so the
  // other half keeps the packets going while its thread wakes up and comes back with more.
  static constexpr std::uint64_t kUnsentAhead = 2u << 20;

  QuicStream(std::weak_ptr<QuicConn> conn, std::int64_t id, bool remote, bool has_send, bool has_recv,
             std::uint64_t send_window);

  // StreamBackend
  std::uint64_t id() const override { return static_cast<std::uint64_t>(id_); }
  void write(std::span<const std::byte> data, OpPtr<IoResult> op) override;
  void write_lent(std::span<const std::byte> data, std::shared_ptr<const void> keep, OpPtr<IoResult> op) override;
  void set_priority(std::int32_t priority) override;
  std::expected<void, StreamError> finish() override;
  std::expected<void, StreamError> reset(std::uint64_t code) override;
  void wait_stopped(OpPtr<std::expected<std::optional<std::uint64_t>, StreamError>> op) override;
  void release_send() override;
  void read(std::span<std::byte> buf, OpPtr<IoResult> op) override;
  void read_full(std::span<std::byte> buf, OpPtr<IoResult> op) override;
  std::expected<void, StreamError> stop(std::uint64_t code) override;
  void release_recv() override;

  // --- used by the connection ---
  std::int64_t sid() const { return id_; }
  bool remote() const { return remote_; }
  bool closed_in_quic() const { return closed_in_quic_; }
  bool accepted() const { return accepted_; }
  void mark_accepted() { accepted_ = true; }
  // Whether the stream's slot in the peer's stream limit is still to be given back; marks it given.
  bool take_limit_slot() { return !std::exchange(limit_extended_, true); }

  // The write pass.
  bool queued() const { return queued_; }
  std::int32_t priority() const { return priority_; }
  void set_queued(bool q) { queued_ = q; }
  bool has_unsent() const { return tx_.has_unsent(); }
  bool sendable() const { return tx_.has_unsent() && !flow_blocked_ && !send_done_ && !peer_stop_seen_; }
  SendBuffer::Gathered gather(std::span<ngtcp2_vec> out) { return tx_.gather(out); }
  void mark_sent(std::uint64_t n, const SendBuffer::Gathered& offered) { tx_.mark_sent(n, offered); }
  // A writer waits and less than half of its lead is left unsent: it is given room after the pass.
  bool wants_refill() const;
  void set_flow_blocked() { flow_blocked_ = true; }
  void set_peer_stop_seen() { peer_stop_seen_ = true; }

  // What ngtcp2 reports, each returning what the connection has to account for.
  // Data arrived; true when the stream is newly ready to be settled after the receive batch.
  bool on_data(std::uint64_t offset, std::span<const std::uint8_t> data, bool fin);
  // Nobody will read what arrives: its credit goes straight back.
  bool discards_input() const { return read_stopped_ || reset_code_.has_value(); }
  // Acknowledged bytes that leave the send window.
  std::uint64_t on_acked(std::uint64_t offset, std::uint64_t len);
  // ngtcp2 closed the stream; returns the unacknowledged bytes that leave the send window.
  std::uint64_t on_closed(std::uint32_t flags, std::uint64_t code);
  // The peer reset its side; returns the connection credit of data that will never be read, or
  // nothing when the stream was already reset or stopped.
  std::optional<std::uint64_t> on_reset(std::uint64_t final_size, std::uint64_t code);
  // The peer asked us to stop sending; returns the bytes that leave the send window, or nothing
  // when the send side was already done.
  std::optional<std::uint64_t> on_stop_sending(std::uint64_t code);
  // The peer raised the stream's limit; true when it has data to queue.
  bool on_unblocked() {
    flow_blocked_ = false;
    return tx_.has_unsent() && !queued_;
  }
  // A reader waits and this batch's data completes its read: the application answers soon.
  bool reader_served() const;
  void clear_ready() { rx_ready_ = false; }

  void deliver_read();
  // `accepted` (when given) takes the writer's completion instead of completing it at once.
  void try_write(std::optional<std::pair<OpPtr<IoResult>, std::size_t>>* accepted = nullptr);
  bool writer_waiting() const;
  void fail_all(const StreamError& e);
  void settle_stop_waiters();

private:
  void attach_reader(std::span<std::byte> buf, OpPtr<IoResult> op, bool fill);
  // Gives back the credit of what the application was handed since the last call.
  void return_consumed(const std::shared_ptr<QuicConn>& c, std::uint64_t before);
  StreamError lost_error(const std::shared_ptr<QuicConn>& c) const;

  std::weak_ptr<QuicConn> conn_;
  std::int64_t id_;
  bool remote_;
  bool has_send_, has_recv_;
  bool accepted_ = false;        // a remote stream handed to the application
  bool limit_extended_ = false;  // its slot in the peer's stream limit was given back
  bool closed_in_quic_ = false;  // ngtcp2 has closed the stream (both directions done)

  // send side
  SendBuffer tx_;
  bool fin_acked_ = false;
  bool send_done_ = false;  // reset by us or stopped by the peer: no more writes
  std::optional<std::uint64_t> stopped_code_;
  bool flow_blocked_ = false;
  bool queued_ = false;
  std::int32_t priority_ = 0;
  bool peer_stop_seen_ = false;
  OpPtr<IoResult> writer_;
  std::span<const std::byte> write_data_;
  std::shared_ptr<const void> write_keep_;  // the waiting write's bytes are lent, not copied
  std::vector<OpPtr<std::expected<std::optional<std::uint64_t>, StreamError>>> stop_waiters_;

  // receive side
  RecvBuffer rx_;
  std::optional<std::uint64_t> reset_code_;
  bool read_stopped_ = false;  // we sent STOP_SENDING (or the handle went away)
  OpPtr<IoResult> reader_;
  bool fill_ = false;  // the reader waits for its whole buffer (read_full)
  bool rx_ready_ = false;  // in the connection's list of streams to settle after a batch
  std::optional<StreamError> conn_lost_;
};

}  // namespace cv::net::detail
