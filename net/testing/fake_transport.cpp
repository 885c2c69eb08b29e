#include "net/testing/fake_transport.hpp"

#include <asio/steady_timer.hpp>

#include <cstring>
#include <deque>
#include <future>
#include <map>

namespace cv::net {

using detail::IoResult;
using detail::live;
using detail::net_context;
using detail::net_post;
using detail::OpPtr;
using detail::StreamPtr;

namespace {

constexpr std::size_t kFakeDatagramLimit = 1200 - 44;

struct FakeSide;

// One direction of a stream.
struct Pipe {
  std::deque<std::vector<std::uint8_t>> data;
  std::size_t front = 0;
  std::uint64_t buffered = 0;
  bool fin = false;
  std::optional<std::uint64_t> reset_code;  // the writer reset it
  std::optional<std::uint64_t> stop_code;   // the reader stopped it
  bool reader_done = false;                 // FIN read, reset seen or stopped
  OpPtr<IoResult> reader;
  std::span<std::byte> read_buf;
  OpPtr<IoResult> writer;
  std::span<const std::byte> write_data;
  std::vector<OpPtr<std::expected<std::optional<std::uint64_t>, StreamError>>> stop_waiters;
  std::weak_ptr<struct FakeStream> reading, writing;  // the handles with a pending operation here
  bool done() const { return fin || reset_code || stop_code; }
};

struct FakeStreamShared {
  std::uint64_t id;
  bool bidi;
  std::shared_ptr<Pipe> a_to_b, b_to_a;  // a is the opener
  std::weak_ptr<FakeSide> opener;
  bool visible = false;                  // the peer has been told about it
  bool accepted = false;
  bool slot_returned = false;
};

struct FakeStream final : detail::StreamBackend, std::enable_shared_from_this<FakeStream> {
  std::weak_ptr<FakeSide> side;
  std::shared_ptr<FakeStreamShared> sh;
  std::shared_ptr<Pipe> out, in;  // either may be null for a uni stream
  std::uint64_t id() const override { return sh->id; }
  void write(std::span<const std::byte> data, OpPtr<IoResult> op) override;
  std::expected<void, StreamError> finish() override;
  std::expected<void, StreamError> reset(std::uint64_t code) override;
  void wait_stopped(OpPtr<std::expected<std::optional<std::uint64_t>, StreamError>> op) override;
  void release_send() override {
    if (out && !out->fin && !out->reset_code && !out->stop_code) (void)finish();
  }
  void read(std::span<std::byte> buf, OpPtr<IoResult> op) override;
  std::expected<void, StreamError> stop(std::uint64_t code) override;
  void release_recv() override {
    if (in && !in->reader_done) (void)stop(0);
  }
};

struct FakeSide final : detail::ConnBackend, std::enable_shared_from_this<FakeSide> {
  std::weak_ptr<FakeSide> peer;
  std::shared_ptr<FakeLink::State> link;
  bool is_client = false;
  TransportSettings ts;
  detail::ConnInfo info_;
  std::optional<QuicConnectionError> cause;
  bool terminated = false;  // every operation has been failed
  std::uint64_t next_bidi = 0, next_uni = 0;
  std::uint64_t opened_bidi = 0, opened_uni = 0;   // streams we opened
  std::uint64_t credit_bidi = 0, credit_uni = 0;   // how many the peer allows in total
  std::deque<OpPtr<std::expected<StreamPtr, NetError>>> opening_bidi, opening_uni, acc_bidi, acc_uni;
  std::deque<std::shared_ptr<FakeStreamShared>> in_bidi, in_uni;
  std::vector<std::shared_ptr<FakeStreamShared>> streams;  // every live stream this side opened or accepted
  std::deque<std::vector<std::uint8_t>> dg_in;
  std::size_t dg_in_bytes = 0;
  std::deque<OpPtr<std::expected<std::vector<std::uint8_t>, NetError>>> dg_readers;
  std::vector<OpPtr<QuicConnectionError>> close_waiters;
  std::uint64_t conn_buffered_in = 0;  // bytes sitting in pipes towards this side
  asio::steady_timer idle{net_context()};
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();

  bool open_state() const { return !cause; }
  NetError conn_error() const { return NetError::connection(cause.value_or(QuicConnectionError{})); }
  StreamError lost() const { return StreamError{StreamError::Kind::ConnectionLost, 0, cause.value_or(QuicConnectionError{})}; }

  void open_bidi(OpPtr<std::expected<StreamPtr, NetError>> op) override { queue_open(op, true); }
  void open_uni(OpPtr<std::expected<StreamPtr, NetError>> op) override { queue_open(op, false); }
  void accept_bidi(OpPtr<std::expected<StreamPtr, NetError>> op) override { queue_accept(op, true); }
  void accept_uni(OpPtr<std::expected<StreamPtr, NetError>> op) override { queue_accept(op, false); }
  void send_datagram(std::vector<std::uint8_t> data) override;
  void read_datagram(OpPtr<std::expected<std::vector<std::uint8_t>, NetError>> op) override;
  void close(std::uint64_t code, std::string reason) override;
  void wait_closed(OpPtr<QuicConnectionError> op) override {
    if (cause) return op->complete(*cause);
    close_waiters.push_back(std::move(op));
  }
  void release() override { close(0, ""); }
  const detail::ConnInfo& info() const override { return info_; }

  void queue_open(OpPtr<std::expected<StreamPtr, NetError>> op, bool bidi) {
    if (!open_state()) return op->complete(std::unexpected(conn_error()));
    (bidi ? opening_bidi : opening_uni).push_back(std::move(op));
    serve_openers();
  }
  void queue_accept(OpPtr<std::expected<StreamPtr, NetError>> op, bool bidi) {
    if (!open_state()) return op->complete(std::unexpected(conn_error()));
    (bidi ? acc_bidi : acc_uni).push_back(std::move(op));
    serve_acceptors();
  }
  void serve_openers();
  void serve_acceptors();
  void terminate(QuicConnectionError c);
  // Sets the cause and the closed flag; operations are failed by terminate().
  void mark_closed(QuicConnectionError c);
  void touch();
  void arm_idle();
  bool silenced() const;
  void make_visible(const std::shared_ptr<FakeStreamShared>& sh);
};

void stream_progress(const std::shared_ptr<FakeStreamShared>& sh);

}  // namespace

struct FakeLink::State {
  bool silenced = false;
  std::shared_ptr<FakeSide> client, server;
};

namespace {

bool FakeSide::silenced() const { return link && link->silenced; }

void FakeSide::touch() {
  if (silenced()) return;
  last_activity = std::chrono::steady_clock::now();
  if (auto p = peer.lock()) p->last_activity = last_activity;
}

void FakeSide::arm_idle() {
  if (!open_state()) return;
  // Keep-alive packets keep the link busy as long as the peer answers.
  auto deadline = last_activity + ts.idle_timeout;
  idle.expires_at(deadline);
  idle.async_wait([w = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self || !self->open_state()) return;
    const bool alive = self->ts.keep_alive.count() > 0 && !self->silenced();
    if (alive) self->last_activity = std::chrono::steady_clock::now();
    if (!alive && std::chrono::steady_clock::now() >= self->last_activity + self->ts.idle_timeout) {
      self->terminate(QuicConnectionError{QuicConnectionError::Kind::TimedOut, 0, {}});
      return;
    }
    self->arm_idle();
  });
}

void FakeSide::mark_closed(QuicConnectionError c) {
  if (cause) return;
  cause = std::move(c);
  info_.closed.store(true);
}

void FakeSide::terminate(QuicConnectionError c) {
  if (terminated) return;
  terminated = true;
  mark_closed(std::move(c));
  idle.cancel();
  auto err = conn_error();
  for (auto* q : {&opening_bidi, &opening_uni, &acc_bidi, &acc_uni}) {
    auto ops = std::move(*q);
    q->clear();
    for (auto& op : ops) op->complete(std::unexpected(err));
  }
  auto readers = std::move(dg_readers);
  dg_readers.clear();
  for (auto& r : readers) r->complete(std::unexpected(err));
  dg_in.clear();
  auto lost_err = lost();
  auto fail_pipe = [&](const std::shared_ptr<Pipe>& p) {
    if (!p) return;
    if (live(p->reader)) p->reader->complete(std::unexpected(lost_err));
    if (live(p->writer)) p->writer->complete(std::unexpected(lost_err));
    p->reader.reset();
    p->writer.reset();
    auto ws = std::move(p->stop_waiters);
    p->stop_waiters.clear();
    for (auto& w : ws) w->complete(std::unexpected(lost_err));
  };
  for (auto& s : streams) {
    fail_pipe(s->a_to_b);
    fail_pipe(s->b_to_a);
  }
  streams.clear();
  in_bidi.clear();
  in_uni.clear();
  auto ws = std::move(close_waiters);
  close_waiters.clear();
  for (auto& w : ws) w->complete(*cause);
}

void FakeSide::close(std::uint64_t code, std::string reason) {
  if (cause) return;
  auto p = peer.lock();
  const bool tell = p && !silenced();
  // The partner counts as closed, with its own cause, before any of its operations fails here:
  // a reader whose stream fails then finds the connection closed too, as over QUIC, even when
  // its completion runs on another thread before the partner's side is torn down.
  if (tell) p->mark_closed(QuicConnectionError{QuicConnectionError::Kind::ApplicationClosed, code, reason});
  terminate(QuicConnectionError{QuicConnectionError::Kind::LocallyClosed, code, reason});
  if (tell) p->terminate(QuicConnectionError{QuicConnectionError::Kind::ApplicationClosed, code, std::move(reason)});
}

void FakeSide::serve_openers() {
  for (bool bidi : {true, false}) {
    auto& q = bidi ? opening_bidi : opening_uni;
    auto& opened = bidi ? opened_bidi : opened_uni;
    auto& credit = bidi ? credit_bidi : credit_uni;
    auto& next = bidi ? next_bidi : next_uni;
    while (!q.empty()) {
      if (!live(q.front())) {
        q.pop_front();
        continue;
      }
      if (opened >= credit) break;
      auto op = std::move(q.front());
      q.pop_front();
      ++opened;
      auto sh = std::make_shared<FakeStreamShared>();
      sh->id = next * 4 + (bidi ? 0 : 2) + (is_client ? 0 : 1);
      ++next;
      sh->bidi = bidi;
      sh->opener = weak_from_this();
      sh->a_to_b = std::make_shared<Pipe>();
      if (bidi) sh->b_to_a = std::make_shared<Pipe>();
      streams.push_back(sh);
      auto s = std::make_shared<FakeStream>();
      s->side = weak_from_this();
      s->sh = sh;
      s->out = sh->a_to_b;
      s->in = sh->b_to_a;
      op->complete(StreamPtr(s));
    }
  }
}

void FakeSide::serve_acceptors() {
  for (bool bidi : {true, false}) {
    auto& waiters = bidi ? acc_bidi : acc_uni;
    auto& queue = bidi ? in_bidi : in_uni;
    while (!waiters.empty() && !queue.empty()) {
      auto op = std::move(waiters.front());
      waiters.pop_front();
      if (!live(op)) continue;
      auto sh = std::move(queue.front());
      queue.pop_front();
      sh->accepted = true;
      auto s = std::make_shared<FakeStream>();
      s->side = weak_from_this();
      s->sh = sh;
      s->out = sh->b_to_a;
      s->in = sh->a_to_b;
      op->complete(StreamPtr(s));
      stream_progress(sh);
    }
  }
}

void FakeSide::make_visible(const std::shared_ptr<FakeStreamShared>& sh) {
  if (sh->visible) return;
  auto p = peer.lock();
  if (!p || !p->open_state()) return;
  sh->visible = true;
  p->streams.push_back(sh);
  (sh->bidi ? p->in_bidi : p->in_uni).push_back(sh);
  p->serve_acceptors();
}

// Gives the opener its stream slot back once the stream is over in both directions and the
// accepting side has taken it, as QUIC does.
void stream_progress(const std::shared_ptr<FakeStreamShared>& sh) {
  if (sh->slot_returned || !sh->accepted) return;
  bool over = sh->a_to_b->done() && (!sh->b_to_a || sh->b_to_a->done());
  if (!over) return;
  sh->slot_returned = true;
  if (auto o = sh->opener.lock(); o && o->open_state()) {
    (sh->bidi ? o->credit_bidi : o->credit_uni) += 1;
    o->serve_openers();
  }
}


void deliver(FakeStream& s);

void try_write(FakeStream& s) {
  auto& p = *s.out;
  if (!live(p.writer)) return;
  auto side = s.side.lock();
  if (!side || !side->open_state()) {
    p.writer->complete(std::unexpected(side ? side->lost() : StreamError{StreamError::Kind::ConnectionLost, 0, {}}));
    p.writer.reset();
    return;
  }
  if (p.stop_code) {
    p.writer->complete(std::unexpected(StreamError{StreamError::Kind::PeerStopped, *p.stop_code, {}}));
    p.writer.reset();
    return;
  }
  if (p.fin || p.reset_code) {
    p.writer->complete(std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}}));
    p.writer.reset();
    return;
  }
  auto peer = side->peer.lock();
  if (!peer || side->silenced()) return;  // nothing crosses; wait
  std::uint64_t stream_room = side->ts.stream_receive_window > p.buffered ? side->ts.stream_receive_window - p.buffered : 0;
  std::uint64_t conn_room = side->ts.receive_window > peer->conn_buffered_in ? side->ts.receive_window - peer->conn_buffered_in : 0;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({p.write_data.size(), stream_room, conn_room}));
  if (n == 0) return;  // the reader has to make room first
  auto* d = reinterpret_cast<const std::uint8_t*>(p.write_data.data());
  p.data.emplace_back(d, d + n);
  p.buffered += n;
  peer->conn_buffered_in += n;
  side->touch();
  side->make_visible(s.sh);
  auto op = std::move(p.writer);
  p.writer.reset();
  op->complete(n);
  if (auto r = p.reading.lock()) deliver(*r);
}

}  // namespace

namespace {

void deliver(FakeStream& s) {
  auto& p = *s.in;
  if (!live(p.reader)) return;
  auto side = s.side.lock();
  if (p.reset_code) {
    p.reader_done = true;
    p.reader->complete(std::unexpected(StreamError{StreamError::Kind::PeerStopped, *p.reset_code, {}}));
    p.reader.reset();
    return;
  }
  if (!side || !side->open_state()) {
    p.reader->complete(std::unexpected(side ? side->lost() : StreamError{StreamError::Kind::ConnectionLost, 0, {}}));
    p.reader.reset();
    return;
  }
  if (side->silenced()) return;
  if (p.buffered > 0) {
    std::size_t want = p.read_buf.size(), got = 0;
    auto* out = reinterpret_cast<std::uint8_t*>(p.read_buf.data());
    while (got < want && !p.data.empty()) {
      auto& f = p.data.front();
      std::size_t take = std::min(want - got, f.size() - p.front);
      std::memcpy(out + got, f.data() + p.front, take);
      got += take;
      p.front += take;
      if (p.front == f.size()) {
        p.data.pop_front();
        p.front = 0;
      }
    }
    p.buffered -= got;
    side->conn_buffered_in -= got;
    auto op = std::move(p.reader);
    p.reader.reset();
    op->complete(got);
    return;
  }
  if (p.fin) {
    p.reader_done = true;
    auto op = std::move(p.reader);
    p.reader.reset();
    op->complete(std::size_t{0});
  }
}

}  // namespace

// The pending operations live in the pipes; every stream handle registers itself so a change
// on one side can resume the other side's waiters.
namespace {
void kick(Pipe* p) {
  if (auto s = p->reading.lock()) deliver(*s);
  if (auto s = p->writing.lock()) try_write(*s);
}

void kick_all(FakeSide* side) {
  if (!side) return;
  auto peer = side->peer.lock();
  for (FakeSide* s : {side, peer.get()}) {
    if (!s) continue;
    auto streams = s->streams;
    for (auto& sh : streams) {
      kick(sh->a_to_b.get());
      if (sh->b_to_a) kick(sh->b_to_a.get());
    }
  }
}

void settle_stop_waiters(Pipe& p) {
  std::optional<std::expected<std::optional<std::uint64_t>, StreamError>> r;
  if (p.stop_code) {
    r = std::optional<std::uint64_t>(*p.stop_code);
  } else if (p.fin && p.buffered == 0) {
    r = std::optional<std::uint64_t>();
  } else if (p.reset_code) {
    r = std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}});
  }
  if (!r) return;
  auto ws = std::move(p.stop_waiters);
  p.stop_waiters.clear();
  for (auto& w : ws) w->complete(*r);
}
}  // namespace

void FakeStream::write(std::span<const std::byte> data, OpPtr<IoResult> op) {
  out->writer = std::move(op);
  out->write_data = data;
  out->writing = weak_from_this();
  try_write(*this);
}

std::expected<void, StreamError> FakeStream::finish() {
  auto s = side.lock();
  if (!s || !s->open_state()) return std::unexpected(s ? s->lost() : StreamError{StreamError::Kind::ConnectionLost, 0, {}});
  if (out->stop_code) return std::unexpected(StreamError{StreamError::Kind::PeerStopped, *out->stop_code, {}});
  if (out->fin || out->reset_code) return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}});
  out->fin = true;
  s->make_visible(sh);
  kick(out.get());
  settle_stop_waiters(*out);
  stream_progress(sh);
  return {};
}

std::expected<void, StreamError> FakeStream::reset(std::uint64_t code) {
  auto s = side.lock();
  if (!s || !s->open_state()) return std::unexpected(s ? s->lost() : StreamError{StreamError::Kind::ConnectionLost, 0, {}});
  if (out->reset_code || out->stop_code || (out->fin && out->buffered == 0)) {
    return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}});
  }
  out->reset_code = code;
  if (auto p = s->peer.lock()) p->conn_buffered_in -= out->buffered;
  out->data.clear();
  out->buffered = 0;
  s->make_visible(sh);
  kick(out.get());
  settle_stop_waiters(*out);
  stream_progress(sh);
  return {};
}

void FakeStream::wait_stopped(OpPtr<std::expected<std::optional<std::uint64_t>, StreamError>> op) {
  out->stop_waiters.push_back(std::move(op));
  settle_stop_waiters(*out);
  auto s = side.lock();
  if (!s || !s->open_state()) {
    auto ws = std::move(out->stop_waiters);
    out->stop_waiters.clear();
    for (auto& w : ws) w->complete(std::unexpected(s ? s->lost() : StreamError{StreamError::Kind::ConnectionLost, 0, {}}));
  }
}

void FakeStream::read(std::span<std::byte> buf, OpPtr<IoResult> op) {
  if (in->stop_code) {
    op->complete(std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}}));
    return;
  }
  in->reader = std::move(op);
  in->read_buf = buf;
  in->reading = weak_from_this();
  deliver(*this);
  // Reading made room: a writer waiting on the window may go on.
  auto s = side.lock();
  kick_all(s.get());
  if (s && in->fin && in->buffered == 0) settle_stop_waiters(*in);
}

std::expected<void, StreamError> FakeStream::stop(std::uint64_t code) {
  if (in->stop_code) return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}});
  auto s = side.lock();
  in->stop_code = code;
  in->reader_done = true;
  if (s) s->conn_buffered_in -= std::min(s->conn_buffered_in, in->buffered);
  in->data.clear();
  in->buffered = 0;
  if (live(in->reader)) {
    in->reader->complete(std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}}));
    in->reader.reset();
  }
  kick(in.get());
  settle_stop_waiters(*in);
  stream_progress(sh);
  kick_all(s.get());
  return {};
}

namespace {

void FakeSide::send_datagram(std::vector<std::uint8_t> data) {
  if (!open_state() || silenced()) return;
  auto p = peer.lock();
  if (!p || !p->open_state()) return;
  touch();
  while (!p->dg_readers.empty()) {
    auto op = std::move(p->dg_readers.front());
    p->dg_readers.pop_front();
    if (!live(op)) continue;
    op->complete(std::move(data));
    return;
  }
  p->dg_in_bytes += data.size();
  p->dg_in.push_back(std::move(data));
  while (p->dg_in_bytes > p->ts.datagram_receive_buffer && !p->dg_in.empty()) {
    p->dg_in_bytes -= p->dg_in.front().size();
    p->dg_in.pop_front();
  }
}

void FakeSide::read_datagram(OpPtr<std::expected<std::vector<std::uint8_t>, NetError>> op) {
  if (!dg_in.empty()) {
    auto d = std::move(dg_in.front());
    dg_in.pop_front();
    dg_in_bytes -= d.size();
    op->complete(std::move(d));
    return;
  }
  if (!open_state()) return op->complete(std::unexpected(conn_error()));
  dg_readers.push_back(std::move(op));
}

}  // namespace

FakeLink::FakeLink(const FakeLinkOptions& o) : state_(std::make_shared<State>()) {
  auto c = std::make_shared<FakeSide>();
  auto s = std::make_shared<FakeSide>();
  for (auto* side : {c.get(), s.get()}) {
    side->link = state_;
    side->ts = o.settings;
    side->credit_bidi = o.settings.max_bidi_streams;
    side->credit_uni = o.settings.max_uni_streams;
    side->info_.alpn = o.alpn;
    side->info_.max_datagram.store(o.settings.datagram_send_buffer > 0 ? kFakeDatagramLimit : 0);
  }
  c->is_client = true;
  c->peer = s;
  s->peer = c;
  c->info_.remote = o.server_address;
  s->info_.remote = o.client_address;
  if (!o.server_cert.empty()) c->info_.peer_certs = {o.server_cert};
  if (!o.client_cert.empty()) s->info_.peer_certs = {o.client_cert};
  state_->client = c;
  state_->server = s;
  std::promise<void> started;
  net_post([c, s, &started] {
    c->arm_idle();
    s->arm_idle();
    started.set_value();
  });
  started.get_future().wait();
  client = Connection(c);
  server = Connection(s);
}

FakeLink::~FakeLink() {
  auto st = state_;
  // The sides refer to the state; break the cycle once both sides are done.
  net_post([st] {
    st->client->link.reset();
    st->server->link.reset();
  });
}

void FakeLink::set_server_silenced(bool silenced) {
  std::promise<void> done;
  net_post([st = state_, silenced, &done] {
    st->silenced = silenced;
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace cv::net
