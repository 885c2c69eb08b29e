#include "net/quic_stream.hpp"

#include "net/quic_common.hpp"
#include "net/quic_connection.hpp"

namespace cv::net::detail {

QuicStream::QuicStream(std::weak_ptr<QuicConn> conn, std::int64_t id, bool remote, bool has_send, bool has_recv,
                       std::uint64_t send_window)
    : conn_(std::move(conn)),
      id_(id),
      remote_(remote),
      has_send_(has_send),
      has_recv_(has_recv),
      tx_(static_cast<std::size_t>(send_window / SendBuffer::kChunkCapacity + 1)) {}

StreamError QuicStream::lost_error(const std::shared_ptr<QuicConn>& c) const {
  return conn_lost_ ? *conn_lost_ : lost(c ? c->cause() : std::nullopt);
}

bool QuicStream::reader_served() const {
  if (!live(reader_)) return false;
  return !fill_ || reset_code_ || rx_.fin_received() || rx_.would_fill();
}
bool QuicStream::writer_waiting() const { return live(writer_); }
bool QuicStream::wants_refill() const { return live(writer_) && tx_.unsent() < kUnsentAhead / 2; }

// --- what ngtcp2 reports ---

bool QuicStream::on_data(std::uint64_t offset, std::span<const std::uint8_t> data, bool fin) {
  // A waiting reader gets the bytes straight into its buffer; it is completed once the whole
  // batch of received packets has been processed, so one wake-up carries many packets.
  rx_.push(offset, data, fin, live(reader_));
  return !std::exchange(rx_ready_, true);
}

std::uint64_t QuicStream::on_acked(std::uint64_t offset, std::uint64_t len) {
  const std::uint64_t newly = tx_.ack(offset, len);
  return send_done_ ? 0 : newly;
}

std::uint64_t QuicStream::on_closed(std::uint32_t flags, std::uint64_t code) {
  closed_in_quic_ = true;
  std::uint64_t released = 0;
  if (tx_.fin_sent() && !send_done_ && tx_.acked() >= tx_.end()) fin_acked_ = true;
  if (has_recv_ && !rx_.fin_received() && !reset_code_ && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
    reset_code_ = code;
  }
  if (has_send_ && !fin_acked_ && !send_done_) {
    released = tx_.unacked();
    send_done_ = true;
    // We did not reset it, so the peer stopped it (ngtcp2 answered its STOP_SENDING for us).
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) stopped_code_ = code;
  }
  return released;
}

std::optional<std::uint64_t> QuicStream::on_reset(std::uint64_t final_size, std::uint64_t code) {
  if (reset_code_ || read_stopped_) return std::nullopt;
  reset_code_ = code;
  // Data that will never be read gives its connection credit back.
  const std::uint64_t unread = final_size > rx_.consumed() ? final_size - rx_.consumed() : 0;
  rx_.discard();
  return unread;
}

std::optional<std::uint64_t> QuicStream::on_stop_sending(std::uint64_t code) {
  if (send_done_) return std::nullopt;
  stopped_code_ = code;
  send_done_ = true;
  return tx_.unacked();
}

// --- stream halves ---

void QuicStream::fail_all(const StreamError& e) {
  if (live(writer_)) writer_->complete(std::unexpected(e));
  writer_.reset();
  write_keep_.reset();
  if (live(reader_)) {
    // Bytes already in the reader's buffer are handed over; the next read sees the loss.
    if (rx_.filled() > 0) {
      reader_->complete(rx_.take_filled());
    } else {
      reader_->complete(std::unexpected(e));
    }
  }
  reader_.reset();
  auto waiters = std::move(stop_waiters_);
  stop_waiters_.clear();
  for (auto& w : waiters) w->complete(std::unexpected(e));
  if (!rx_.fin_received() && !reset_code_) conn_lost_ = e;
}

void QuicStream::settle_stop_waiters() {
  std::optional<std::expected<std::optional<std::uint64_t>, StreamError>> r;
  if (stopped_code_) {
    r = std::optional<std::uint64_t>(*stopped_code_);
  } else if (fin_acked_ || (closed_in_quic_ && tx_.fin_sent())) {
    r = std::optional<std::uint64_t>();
  } else if (send_done_) {
    r = std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}});
  }
  if (!r) return;
  auto waiters = std::move(stop_waiters_);
  stop_waiters_.clear();
  for (auto& w : waiters) w->complete(*r);
}

void QuicStream::wait_stopped(OpPtr<std::expected<std::optional<std::uint64_t>, StreamError>> op) {
  auto c = conn_.lock();
  if (!c || !c->established()) {
    if (stopped_code_ || fin_acked_) {
      stop_waiters_.push_back(std::move(op));
      settle_stop_waiters();
      return;
    }
    op->complete(std::unexpected(lost_error(c)));
    return;
  }
  stop_waiters_.push_back(std::move(op));
  settle_stop_waiters();
}

void QuicStream::write(std::span<const std::byte> data, OpPtr<IoResult> op) { write_lent(data, nullptr, std::move(op)); }

void QuicStream::write_lent(std::span<const std::byte> data, std::shared_ptr<const void> keep, OpPtr<IoResult> op) {
  writer_ = std::move(op);
  write_data_ = data;
  write_keep_ = std::move(keep);
  std::optional<std::pair<OpPtr<IoResult>, std::size_t>> accepted;
  try_write(&accepted);
  if (!accepted) return;
  // The bytes go out before the writer is woken: the packet is on the wire while its thread wakes.
  if (auto c = conn_.lock()) {
    if (c->in_write()) {
      c->schedule_write();
    } else {
      c->write();
    }
  }
  accepted->first->complete(accepted->second);
}

void QuicStream::try_write(std::optional<std::pair<OpPtr<IoResult>, std::size_t>>* accepted) {
  if (!live(writer_)) return;
  auto c = conn_.lock();
  if (stopped_code_) {
    writer_->complete(std::unexpected(StreamError{StreamError::Kind::PeerStopped, *stopped_code_, {}}));
    writer_.reset();
    write_keep_.reset();
    return;
  }
  if (!c || !c->established()) {
    writer_->complete(std::unexpected(lost_error(c)));
    writer_.reset();
    write_keep_.reset();
    return;
  }
  if (peer_stop_seen_ && !closed_in_quic_) return;  // the stop code is on its way
  if (send_done_ || tx_.fin_requested() || closed_in_quic_) {
    writer_->complete(std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}}));
    writer_.reset();
    write_keep_.reset();
    return;
  }
  const std::uint64_t window = c->send_window();
  if (c->unacked() >= window) {
    c->wait_for_window(weak_from_this());  // woken as acknowledgements arrive
    return;
  }
  // Woken by the write pass as the data goes out. A sliver of room is not taken: every partial
  // acceptance costs the writer a wake-up and a round trip for the rest.
  const std::uint64_t unsent = tx_.unsent();
  const std::uint64_t room = unsent < kUnsentAhead ? kUnsentAhead - unsent : 0;
  if (room < write_data_.size() && room < kUnsentAhead / 2) return;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({write_data_.size(), window - c->unacked(), room}));
  const std::span<const std::uint8_t> taken(reinterpret_cast<const std::uint8_t*>(write_data_.data()), n);
  if (write_keep_) {
    tx_.lend(taken, std::move(write_keep_));
  } else {
    tx_.append(taken);
  }
  write_keep_.reset();
  c->charge_window(n);
  auto op = std::move(writer_);
  writer_.reset();
  c->queue_send(*this);
  if (accepted) {
    // The caller runs the write pass itself and completes the writer after it.
    *accepted = std::pair(std::move(op), n);
    return;
  }
  c->schedule_write();
  op->complete(n);
}

void QuicStream::set_priority(std::int32_t priority) {
  priority_ = priority;
  if (auto c = conn_.lock()) c->reprioritize(*this);
}

std::expected<void, StreamError> QuicStream::finish() {
  auto c = conn_.lock();
  if (stopped_code_) return std::unexpected(StreamError{StreamError::Kind::PeerStopped, *stopped_code_, {}});
  if (!c || !c->established()) return std::unexpected(lost_error(c));
  if (tx_.fin_requested() || send_done_) return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}});
  tx_.request_fin();
  c->queue_send(*this);
  c->schedule_write();
  return {};
}

std::expected<void, StreamError> QuicStream::reset(std::uint64_t code) {
  auto c = conn_.lock();
  if (!c || !c->established()) return std::unexpected(lost_error(c));
  if (send_done_ || fin_acked_) return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}});
  send_done_ = true;
  c->release_window(tx_.unacked());
  if (!closed_in_quic_) c->shutdown_stream_write(id_, code);
  settle_stop_waiters();
  c->wake_window_waiters();
  c->schedule_write();
  return {};
}

void QuicStream::release_send() {
  if (!has_send_) return;
  if (!tx_.fin_requested() && !send_done_) (void)finish();
}

void QuicStream::return_consumed(const std::shared_ptr<QuicConn>& c, std::uint64_t before) {
  const std::uint64_t n = rx_.consumed() - before;
  if (n == 0 || !c || !c->established()) return;
  c->return_credit(id_, n, !closed_in_quic_);
  if (!c->awaiting_answer()) c->schedule_write();  // else the answer's pass carries the credit
}

void QuicStream::deliver_read() {
  if (!live(reader_)) return;
  if (reset_code_) {
    rx_.detach();
    reader_->complete(std::unexpected(StreamError{StreamError::Kind::PeerStopped, *reset_code_, {}}));
    reader_.reset();
    return;
  }
  auto c = conn_.lock();
  const bool open = c && c->established();
  const std::uint64_t before = rx_.consumed();
  if (fill_ && open && !rx_.fin_received() && !rx_.commit()) {
    // The reader keeps waiting for the rest; what is in its buffer already is the application's,
    // so the peer need not wait for the read to end before it may send more.
    return_consumed(c, before);
    return;
  }
  if (!rx_.empty()) {
    // The peer's credit comes back as the application reads, never sooner.
    const std::size_t got = rx_.take_read();
    return_consumed(c, before);
    auto op = std::move(reader_);
    reader_.reset();
    op->complete(got);
    return;
  }
  if (rx_.fin_received()) {
    auto op = std::move(reader_);
    reader_.reset();
    op->complete(std::size_t{0});
    return;
  }
  if (!open) {
    reader_->complete(std::unexpected(lost_error(c)));
    reader_.reset();
  }
}

void QuicStream::read(std::span<std::byte> buf, OpPtr<IoResult> op) { attach_reader(buf, std::move(op), false); }

void QuicStream::read_full(std::span<std::byte> buf, OpPtr<IoResult> op) { attach_reader(buf, std::move(op), true); }

void QuicStream::attach_reader(std::span<std::byte> buf, OpPtr<IoResult> op, bool fill) {
  if (read_stopped_) {
    op->complete(std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}}));
    return;
  }
  reader_ = std::move(op);
  fill_ = fill;
  rx_.attach(buf);
  deliver_read();
  // Reading again instead of answering: what the last receive asked for goes out now.
  if (auto c = conn_.lock(); c && c->awaiting_answer() && !c->in_write()) c->write();
}

std::expected<void, StreamError> QuicStream::stop(std::uint64_t code) {
  if (read_stopped_) return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}});
  read_stopped_ = true;
  auto c = conn_.lock();
  if (c && c->established() && !closed_in_quic_ && !rx_.fin_received() && !reset_code_) c->shutdown_stream_read(id_, code);
  const std::uint64_t dropped = rx_.discard();
  if (c && c->established() && dropped > 0) c->return_credit(id_, dropped, false);
  if (live(reader_)) {
    reader_->complete(std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}}));
    reader_.reset();
  }
  if (c) c->schedule_write();
  return {};
}

void QuicStream::release_recv() {
  if (!has_recv_) return;
  if (read_stopped_) return;
  if (!(rx_.at_end() || reset_code_)) (void)stop(0);
}

}  // namespace cv::net::detail
