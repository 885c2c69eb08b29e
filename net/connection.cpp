#include "net/connection.hpp"

#include <cstring>
#include <future>

namespace cv::net {

using detail::net_call;
using detail::net_post;
using detail::OpPtr;
using detail::StreamPtr;

namespace {
StreamError aborted() {
  // A cancelled wait: the caller gave up (its own time limit); report it like a closed stream.
  return StreamError{StreamError::Kind::ClosedStream, 0, {}};
}
NetError aborted_net() { return NetError::connection(QuicConnectionError{QuicConnectionError::Kind::LocallyClosed, 0, "operation aborted"}); }
}  // namespace

detail::ConnHandle::~ConnHandle() {
  if (backend) net_post([b = std::move(backend)] { b->release(); });
}

IoError to_io_error(const StreamError& e, bool reading) {
  IoError::Kind k = IoError::Kind::Other;
  switch (e.kind) {
    case StreamError::Kind::ConnectionLost: k = IoError::Kind::BrokenPipe; break;
    case StreamError::Kind::PeerStopped: k = reading ? IoError::Kind::Other : IoError::Kind::BrokenPipe; break;
    default: break;
  }
  return IoError::of(k, reading ? e.read_display() : e.write_display());
}

// --- SendStream ---

SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    if (s_) net_post([s = std::move(s_)] { s->release_send(); });
    conn_ = std::move(o.conn_);
    s_ = std::move(o.s_);
  }
  return *this;
}

SendStream::~SendStream() {
  if (s_) net_post([s = std::move(s_), c = std::move(conn_)] { s->release_send(); });
}

asio::awaitable<std::expected<std::size_t, IoError>> SendStream::async_write_some(std::span<const std::byte> data,
                                                                                std::shared_ptr<const void> keep) {
  if (!s_) co_return std::unexpected(IoError::of(IoError::Kind::Other, "closed stream"));
  if (data.empty()) co_return 0;
  auto start_1 = [s = s_, data, keep = std::move(keep)](OpPtr<detail::IoResult> op) { s->write_lent(data, keep, op); };
  auto cancel_1 = [] { return detail::IoResult(std::unexpected(aborted())); };
  auto r = co_await net_call<detail::IoResult>(std::move(start_1), std::move(cancel_1));
  if (!r) co_return std::unexpected(to_io_error(r.error(), false));
  co_return *r;
}

asio::awaitable<std::expected<void, NetError>> SendStream::write_all(std::span<const std::byte> data) {
  if (!s_) co_return std::unexpected(NetError::write(aborted()));
  while (!data.empty()) {
    auto start_2 = [s = s_, data](OpPtr<detail::IoResult> op) { s->write(data, op); };
    auto cancel_2 = [] { return detail::IoResult(std::unexpected(aborted())); };
    auto r = co_await net_call<detail::IoResult>(std::move(start_2), std::move(cancel_2));
    if (!r) co_return std::unexpected(NetError::write(r.error()));
    data = data.subspan(*r);
  }
  co_return std::expected<void, NetError>{};
}

namespace {
template <class F>
std::expected<void, NetError> sync_on_net(F f, bool reading) {
  // Finish, reset and stop take effect in order with the writes posted before them.
  std::expected<void, StreamError> r;
  if (detail::on_net_thread()) {
    r = f();
  } else {
    std::promise<std::expected<void, StreamError>> p;
    auto fut = p.get_future();
    net_post([&] { p.set_value(f()); });
    r = fut.get();
  }
  if (!r) return std::unexpected(reading ? NetError::read(r.error()) : NetError::write(r.error()));
  return {};
}
}  // namespace

void SendStream::set_priority(std::int32_t priority) {
  if (s_) net_post([s = s_, priority] { s->set_priority(priority); });
}

std::expected<void, NetError> SendStream::finish() {
  if (!s_) return std::unexpected(NetError::write(aborted()));
  return sync_on_net([s = s_] { return s->finish(); }, false);
}

std::expected<void, NetError> SendStream::reset(std::uint64_t code) {
  if (!s_) return std::unexpected(NetError::write(aborted()));
  return sync_on_net([s = s_, code] { return s->reset(code); }, false);
}

asio::awaitable<std::expected<std::optional<std::uint64_t>, NetError>> SendStream::stopped() {
  using R = std::expected<std::optional<std::uint64_t>, StreamError>;
  if (!s_) co_return std::unexpected(NetError::write(aborted()));
  auto start_3 = [s = s_](OpPtr<R> op) { s->wait_stopped(op); };
  auto cancel_3 = [] { return R(std::unexpected(aborted())); };
  auto r = co_await net_call<R>(std::move(start_3), std::move(cancel_3));
  if (!r) co_return std::unexpected(NetError::write(r.error()));
  co_return *r;
}

// --- RecvStream ---

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    if (s_) net_post([s = std::move(s_)] { s->release_recv(); });
    conn_ = std::move(o.conn_);
    s_ = std::move(o.s_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  if (s_) net_post([s = std::move(s_), c = std::move(conn_)] { s->release_recv(); });
}

asio::awaitable<std::expected<std::size_t, IoError>> RecvStream::async_read_some(std::span<std::byte> buf) {
  if (!s_) co_return std::unexpected(IoError::of(IoError::Kind::Other, "closed stream"));
  if (buf.empty()) co_return 0;
  auto start_4 = [s = s_, buf](OpPtr<detail::IoResult> op) { s->read(buf, op); };
  auto cancel_4 = [] { return detail::IoResult(std::unexpected(aborted())); };
  auto r = co_await net_call<detail::IoResult>(std::move(start_4), std::move(cancel_4));
  if (!r) co_return std::unexpected(to_io_error(r.error(), true));
  co_return *r;
}

asio::awaitable<std::expected<std::size_t, IoError>> RecvStream::async_read_full(std::span<std::byte> buf) {
  if (!s_) co_return std::unexpected(IoError::of(IoError::Kind::Other, "closed stream"));
  std::size_t got = 0;
  while (got < buf.size()) {
    auto start_7 = [s = s_, rest = buf.subspan(got)](OpPtr<detail::IoResult> op) { s->read_full(rest, op); };
    auto cancel_7 = [] { return detail::IoResult(std::unexpected(aborted())); };
    auto r = co_await net_call<detail::IoResult>(std::move(start_7), std::move(cancel_7));
    if (!r) co_return std::unexpected(to_io_error(r.error(), true));
    if (*r == 0) break;
    got += *r;
  }
  co_return got;
}

asio::awaitable<std::expected<void, NetError>> RecvStream::read_exact(std::span<std::byte> buf) {
  if (!s_) co_return std::unexpected(NetError::read(aborted()));
  while (!buf.empty()) {
    auto start_5 = [s = s_, buf](OpPtr<detail::IoResult> op) { s->read_full(buf, op); };
    auto cancel_5 = [] { return detail::IoResult(std::unexpected(aborted())); };
    auto r = co_await net_call<detail::IoResult>(std::move(start_5), std::move(cancel_5));
    if (!r) co_return std::unexpected(NetError::read(r.error()));
    if (*r == 0) co_return std::unexpected(NetError::io(IoError::of(IoError::Kind::UnexpectedEof, "early eof")));
    buf = buf.subspan(*r);
  }
  co_return std::expected<void, NetError>{};
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::vector<std::byte> chunk(64 * 1024);
  for (;;) {
    auto start_6 = [s = s_, b = std::span(chunk)](OpPtr<detail::IoResult> op) { s->read(b, op); };
    auto cancel_6 = [] { return detail::IoResult(std::unexpected(aborted())); };
    auto r = co_await net_call<detail::IoResult>(std::move(start_6), std::move(cancel_6));
    if (!r) co_return std::unexpected(NetError::read(r.error()));
    if (*r == 0) co_return out;
    if (out.size() + *r > limit) co_return std::unexpected(NetError::protocol("stream longer than allowed"));
    auto* p = reinterpret_cast<const std::uint8_t*>(chunk.data());
    out.insert(out.end(), p, p + *r);
  }
}

std::expected<void, NetError> RecvStream::stop(std::uint64_t code) {
  if (!s_) return std::unexpected(NetError::read(aborted()));
  return sync_on_net([s = s_, code] { return s->stop(code); }, true);
}

// --- Connection ---

Connection::Connection(detail::ConnPtr backend) : h_(std::make_shared<detail::ConnHandle>(std::move(backend))) {}

namespace {
using OpenResult = std::expected<StreamPtr, NetError>;
template <class Start>
asio::awaitable<OpenResult> open_call(Start start) {
  return net_call<OpenResult>(std::move(start), [] { return OpenResult(std::unexpected(aborted_net())); });
}
}  // namespace

asio::awaitable<std::expected<BidiStream, NetError>> Connection::open_bidi() const {
  auto start = [b = h_->backend](OpPtr<OpenResult> op) { b->open_bidi(op); };
  auto r = co_await open_call(std::move(start));
  if (!r) co_return std::unexpected(r.error());
  co_return BidiStream{SendStream(h_, *r), RecvStream(h_, *r)};
}

asio::awaitable<std::expected<SendStream, NetError>> Connection::open_uni() const {
  auto start = [b = h_->backend](OpPtr<OpenResult> op) { b->open_uni(op); };
  auto r = co_await open_call(std::move(start));
  if (!r) co_return std::unexpected(r.error());
  co_return SendStream(h_, *r);
}

asio::awaitable<std::expected<BidiStream, NetError>> Connection::accept_bidi() const {
  auto start = [b = h_->backend](OpPtr<OpenResult> op) { b->accept_bidi(op); };
  auto r = co_await open_call(std::move(start));
  if (!r) co_return std::unexpected(r.error());
  co_return BidiStream{SendStream(h_, *r), RecvStream(h_, *r)};
}

asio::awaitable<std::expected<RecvStream, NetError>> Connection::accept_uni() const {
  auto start = [b = h_->backend](OpPtr<OpenResult> op) { b->accept_uni(op); };
  auto r = co_await open_call(std::move(start));
  if (!r) co_return std::unexpected(r.error());
  co_return RecvStream(h_, *r);
}

std::expected<void, NetError> Connection::send_datagram(std::span<const std::uint8_t> data) const {
  const auto& info = h_->backend->info();
  if (info.closed.load()) {
    return std::unexpected(NetError::connection(QuicConnectionError{QuicConnectionError::Kind::LocallyClosed, 0, "connection closed"}));
  }
  if (data.size() > info.max_datagram.load()) return std::unexpected(NetError::protocol("datagram too large"));
  net_post([b = h_->backend, d = std::vector<std::uint8_t>(data.begin(), data.end())]() mutable { b->send_datagram(std::move(d)); });
  return {};
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>> Connection::read_datagram() const {
  using R = std::expected<std::vector<std::uint8_t>, NetError>;
  auto start_7 = [b = h_->backend](OpPtr<R> op) { b->read_datagram(op); };
  auto cancel_7 = [] { return R(std::unexpected(aborted_net())); };
  co_return co_await net_call<R>(std::move(start_7), std::move(cancel_7));
}

std::size_t Connection::max_datagram_size() const { return h_->backend->info().max_datagram.load(); }
Connection::PathStats Connection::path_stats() const {
  const auto& i = h_->backend->info();
  return {i.datagrams_sent.load(std::memory_order_relaxed), i.datagrams_lost.load(std::memory_order_relaxed),
          i.smoothed_rtt_us.load(std::memory_order_relaxed)};
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
  net_post([b = h_->backend, code, r = std::string(reason)]() mutable { b->close(code, std::move(r)); });
}

asio::awaitable<CloseCause> Connection::closed() const {
  auto start_8 = [b = h_->backend](OpPtr<CloseCause> op) { b->wait_closed(op); };
  auto cancel_8 = [] { return CloseCause{CloseCause::Kind::LocallyClosed, 0, "operation aborted"}; };
  co_return co_await net_call<CloseCause>(std::move(start_8), std::move(cancel_8));
}

void Connection::trust() const {
  net_post([b = h_->backend] { b->trust(); });
}
void Connection::keep_place() const {
  net_post([b = h_->backend] { b->keep_place(); });
}
bool Connection::is_closed() const { return h_->backend->info().closed.load(); }
asio::ip::udp::endpoint Connection::remote_address() const { return h_->backend->info().remote; }
std::optional<std::string> Connection::alpn() const { return h_->backend->info().alpn; }
const std::vector<std::vector<std::uint8_t>>& Connection::peer_certificates() const { return h_->backend->info().peer_certs; }
bool Connection::peer_identity_is_x509() const { return h_->backend->info().peer_identity_is_x509; }

}  // namespace cv::net
