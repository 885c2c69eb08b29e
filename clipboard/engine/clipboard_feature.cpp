#include "clipboard/engine/clipboard_feature.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <variant>

#include "base/detached_thread.hpp"
#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "clipboard/engine/file_transfer_sink.hpp"
#include "proto/streams.hpp"

namespace cv::clipboard {

namespace {

namespace pb = corvane::v1;

struct LocalChanged {
  platform::ClipboardEvent event;
  bool session_start = false;  // the carried own copy, offered again as the session comes up
};
struct PartnerOffer {
  pb::ClipboardOffer offer;
};
struct PartnerRequest {
  std::uint64_t id;
  std::string mime;
};
struct SettingsChanged {
  ClipboardSettings settings;
};
struct ApplyPending {};
struct Stop {};
using ClipCommand = std::variant<LocalChanged, PartnerOffer, PartnerRequest, SettingsChanged, ApplyPending, Stop>;

// Feature events, posted from the worker, the fetch threads and the event forwarder.
struct SendControlEvent final : engine::FeatureEvent {
  std::uint64_t session;
  pb::Control msg;
  SendControlEvent(std::uint64_t s, pb::Control m) : session(s), msg(std::move(m)) {}
};
struct ServeDataEvent final : engine::FeatureEvent {
  std::uint64_t session;
  std::uint64_t id;
  std::string mime;
  std::optional<Bytes> data;
  std::shared_ptr<std::promise<void>> done;
};
struct LocalClipboardEvent final : engine::FeatureEvent {
  platform::ClipboardEvent event;
  explicit LocalClipboardEvent(platform::ClipboardEvent e) : event(std::move(e)) {}
};

// Sets the promise once, however the writer ends.
struct DoneGuard {
  std::shared_ptr<std::promise<void>> done;
  ~DoneGuard() {
    if (done) done->set_value();
  }
};

asio::awaitable<void> write_answer(engine::SessionLink* link, std::uint64_t id, std::string mime, std::optional<Bytes> data,
                                   std::shared_ptr<std::promise<void>> done) {
  DoneGuard guard{std::move(done)};
  auto fail = [](const std::string& why) { CV_LOG_DEBUG(kEngineTarget, "serving clipboard data failed: " + why); };
  const auto header = encode_data_header(id, mime, data);
  if (!header) co_return fail("header too large");
  auto stream = co_await link->open_uni_stream(proto::StreamKind::ClipboardData);
  if (!stream) co_return fail(stream.error().display());
  if (auto w = co_await stream->write_all(std::span<const std::uint8_t>(*header)); !w) co_return fail(w.error().display());
  if (data) {
    if (auto w = co_await stream->write_all(std::span<const std::uint8_t>(*data)); !w) co_return fail(w.error().display());
  }
  if (auto f = stream->finish(); !f) fail(f.error().display());
}

asio::awaitable<void> accept_clipboard_streams(UnboundedMpsc<net::RecvStream>::Receiver rx, std::shared_ptr<PendingFetches> pending) {
  auto ex = co_await asio::this_coro::executor;
  while (auto s = co_await rx.recv()) asio::co_spawn(ex, read_clipboard_stream(std::move(*s), pending), asio::detached);
}

asio::awaitable<void> forward_clipboard_events(platform::ClipboardEvents::Receiver rx, engine::FeatureHost::EventPoster post) {
  while (auto ev = co_await rx.recv()) {
    if (!post(std::make_shared<LocalClipboardEvent>(std::move(*ev)))) co_return;
  }
}

// Which side's copy from before the session stays when both start with one made at about the
// same moment: the PC's, and between two machines of the same role the one with the smaller
// device id. Both sides come to opposite answers from what the session tells them.
bool own_copy_wins(const engine::FeatureHost& h) {
  const bool pc = h.config().device.input_source;
  const bool partner_pc = h.partner_has("role.input_source");
  if (pc != partner_pc) return pc;
  const auto* hello = h.partner_hello();
  return !hello || h.device_id() < hello->device_id();
}

}  // namespace

// The session's "clipboard-worker": one command at a time, in the order the engine sent them.
class ClipboardWorker : public std::enable_shared_from_this<ClipboardWorker> {
public:
  ClipboardWorker(std::shared_ptr<ClipboardSync> sync, engine::FeatureHost::EventPoster post, std::uint64_t session)
      : sync_(std::move(sync)), post_(std::move(post)), session_(session) {}

  void start() {
    start_detached_thread([self = shared_from_this()] {
      name_this_thread("clipboard-worker");
      self->run();
    });
  }
  void send(ClipCommand c) {
    {
      std::lock_guard lk(mu_);
      if (ended_) return;  // a worker that has ended takes nothing
      queue_.push_back(std::move(c));
    }
    cv_.notify_one();
  }
  const std::shared_ptr<ClipboardSync>& sync() const { return sync_; }
  // Blocks until the worker has run every command before its Stop (off the engine thread).
  void wait_finished() {
    std::unique_lock lk(mu_);
    done_cv_.wait(lk, [&] { return finished_; });
  }

private:
  void run() {
    for (;;) {
      ClipCommand c;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        c = std::move(queue_.front());
        queue_.pop_front();
        if (std::holds_alternative<Stop>(c)) {
          ended_ = true;
          queue_.clear();
          finished_ = true;
          lk.unlock();
          done_cv_.notify_all();
          return;
        }
      }
      std::visit([&](auto& cmd) { handle(cmd); }, c);
    }
  }
  void handle(LocalChanged& c) {
    if (auto offer = offer_local_clipboard(*sync_, c.event, c.session_start)) {
      pb::Control msg;
      *msg.mutable_clipboard_offer() = std::move(*offer);
      post_(std::make_shared<SendControlEvent>(session_, std::move(msg)));
    }
  }
  void handle(PartnerOffer& c) { accept_partner_offer(*sync_, c.offer); }
  void handle(PartnerRequest& c) {
    auto ev = std::make_shared<ServeDataEvent>();
    ev->session = session_;
    ev->id = c.id;
    ev->mime = c.mime;
    ev->data = serve_clipboard_request(*sync_, c.id, c.mime);
    ev->done = std::make_shared<std::promise<void>>();
    auto done = ev->done->get_future();
    if (!post_(std::move(ev))) return;
    try {
      done.get();  // the stream is written before the next command runs
    } catch (const std::future_error&) {
    }
  }
  void handle(SettingsChanged& c) { apply_settings(*sync_, c.settings); }
  void handle(ApplyPending&) { apply_pending_offer(*sync_); }
  void handle(Stop&) {}

  std::shared_ptr<ClipboardSync> sync_;
  engine::FeatureHost::EventPoster post_;
  std::uint64_t session_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<ClipCommand> queue_;
  bool ended_ = false;
  bool finished_ = false;
};

ClipboardFeature::ClipboardFeature(SinkFactory sink, FetchLimits limits)
    : sink_factory_(std::move(sink)), limits_(limits), carry_(std::make_shared<ClipboardCarry>()) {}

ClipboardFeature::~ClipboardFeature() {
  if (worker_) worker_->send(Stop{});
  if (pending_) pending_->close();
}

std::shared_ptr<ClipboardSync> ClipboardFeature::sync() const { return worker_ ? worker_->sync() : nullptr; }

void ClipboardFeature::session_started(Host& h) {
  stop_session(h);
  const auto backend = h.platform().clipboard;
  // A logon-screen partner has no clipboard to share; without a facility there is none here.
  if (!backend || h.partner_has("session.logon-screen")) return;
  auto* link = h.session_link();
  if (!link) return;
  if (!backend_jobs_) backend_jobs_ = std::make_shared<SerialJobs>(h.blocking());

  session_ = h.session_id();
  pending_ = std::make_shared<PendingFetches>();
  const auto post = h.event_poster();
  const auto sid = session_;
  auto fetcher = std::make_shared<SessionFetcher>(
      pending_, [post, sid](pb::Control c) { post(std::make_shared<SendControlEvent>(sid, std::move(c))); }, limits_);
  ClipboardSyncDeps deps;
  deps.backend = backend;
  deps.fetcher = std::move(fetcher);
  deps.settings = settings_from_config(h.config());
  deps.first_offer_id = ClipboardSync::offer_id_base(h.clock().wall());
  // Copied files are offered as the file transfer sends them, and a partner's list is checked
  // by the rule its receiver applies.
  if (auto fa = h.platform().files) deps.collect = file_transfer_collector(std::move(fa));
  deps.check_path = check_received_path;
  deps.clock = &h.clock();
  deps.carry = carry_;
  deps.own_copy_wins = own_copy_wins(h);
  auto sync = std::make_shared<ClipboardSync>(std::move(deps));
  std::shared_ptr<ClipboardFileSink> sink = sink_factory_ ? sink_factory_(h) : nullptr;
  if (!sink) sink = make_file_transfer_sink(file_service_);
  if (sink) set_clipboard_sink(*sync, std::move(sink));

  auto [stx, srx] = UnboundedMpsc<net::RecvStream>::create();
  link->register_stream_consumer(proto::StreamKind::ClipboardData, std::move(stx));
  asio::co_spawn(h.executor(), accept_clipboard_streams(std::move(srx), pending_), asio::detached);

  worker_ = std::make_shared<ClipboardWorker>(std::move(sync), post, sid);
  worker_->start();
  // A copy of this side's own that is still the clipboard's content goes first, as it went
  // when it was made: the partner may have missed it (made while the link was down) or lost
  // it with the last session. Content older than the backend's first start stays unreported.
  std::optional<platform::ClipboardEvent> own;
  {
    std::lock_guard ck(carry_->mu);
    own = carry_->own_copy;
  }
  // A partner of a release before the start offer would take it as a fresh copy, over a newer
  // one of its own: it keeps its copy, as it did then.
  if (own && h.partner_has(kStartOfferCapability)) worker_->send(LocalChanged{std::move(*own), true});
  if (!*backend_up_) start_backend(h);
}

// The backend runs from the first session on and stays between sessions, so that a copy made
// while no session runs is seen and can be offered when the next one starts.
void ClipboardFeature::start_backend(Host& h) {
  const auto backend = h.platform().clipboard;
  auto [etx, erx] = platform::ClipboardEvents::create();
  {
    std::lock_guard ck(carry_->mu);
    carry_->watch_starting = true;
  }
  backend_jobs_->post([backend, up = backend_up_, carry = carry_, etx = std::move(etx)]() mutable {
    if (*up) return;
    if (auto r = backend->start(std::move(etx)); !r) {
      CV_LOG_WARN(kEngineTarget, "clipboard backend failed to start: " + r.error().display());
      mark_watched(*carry, false);
      return;
    }
    *up = true;
    // What the first watch found is this agent's start copy; later starts find nothing new.
    const bool found = backend->found_foreign_at_start();
    mark_watched(*carry, found);
    if (found) CV_LOG_INFO(kEngineTarget, "the clipboard holds another program's copy from before it was watched");
  });
  asio::co_spawn(h.executor(), forward_clipboard_events(std::move(erx), h.event_poster()), asio::detached);
}

void ClipboardFeature::stop_session(Host& h) {
  if (!worker_) return;
  // The waiters first (a paste waiting on the partner ends), then the worker.
  pending_->close();
  worker_->send(Stop{});
  auto worker = std::exchange(worker_, nullptr);
  session_ = 0;
  const auto backend = h.platform().clipboard;
  if (!backend || !backend_jobs_) return;
  // The partner's delayed content can no longer be rendered. Its text stays pasteable: it is
  // written as plain text. Without a text the backend is started afresh, which takes the
  // delayed formats away as its end always does. Decided once the worker has written the
  // partner's last offer, which may still be under way as the session drops.
  backend_jobs_->post([worker, carry = carry_, backend, up = backend_up_] {
    worker->wait_finished();
    bool delayed = false;
    std::optional<std::string> text;
    {
      std::lock_guard ck(carry->mu);
      delayed = std::exchange(carry->partner_delayed, false);
      text = carry->partner_text;
    }
    if (!delayed) return;
    if (text && !text->empty()) {
      if (auto r = backend->write_text(*text); !r)
        CV_LOG_WARN(kEngineTarget, "keeping the partner's text on the clipboard failed: " + r.error().display());
      return;
    }
    backend->shutdown();
    *up = false;
  });
  // Runs after the job above: starts the backend again where that job shut it down, and is
  // no more than a check where it is still up.
  start_backend(h);
}

void ClipboardFeature::session_ended(Host& h, std::string_view) { stop_session(h); }

void ClipboardFeature::start(Host& h) {
  std::lock_guard ck(carry_->mu);
  carry_->agent_started = h.clock().wall();
}

void ClipboardFeature::capabilities(const Host& h, std::vector<std::string>& out) const {
  if (h.logon_mode()) return;  // the logon screen shares no clipboard
  out.emplace_back("clipboard.text");
  out.emplace_back("clipboard.rich");
  if (h.platform().clipboard) out.emplace_back(kStartOfferCapability);
}

void ClipboardFeature::set_file_service(std::shared_ptr<files::ClipboardFileService> service) {
  file_service_ = std::move(service);
  // The features' session starts may come in either order.
  if (auto s = sync(); s && !sink_factory_) set_clipboard_sink(*s, make_file_transfer_sink(file_service_));
}

std::optional<std::vector<files::SourceFile>> ClipboardFeature::offer_files(std::uint64_t offer_id) const {
  auto s = sync();
  if (!s) return std::nullopt;
  auto files = clipboard_offer_files(*s, offer_id);
  if (!files) return std::nullopt;
  return to_transfer_files(*files);
}

bool ClipboardFeature::control(Host&, const pb::Control& msg) {
  if (msg.has_clipboard_offer()) {
    if (worker_) worker_->send(PartnerOffer{msg.clipboard_offer()});
    return true;
  }
  if (msg.has_clipboard_request()) {
    if (worker_) worker_->send(PartnerRequest{msg.clipboard_request().id(), msg.clipboard_request().mime()});
    return true;
  }
  return msg.has_clipboard_clear();  // never sent by this system, and ignored
}

bool ClipboardFeature::event(Host& h, engine::FeatureEvent& ev) {
  if (auto* s = dynamic_cast<SendControlEvent*>(&ev)) {
    if (h.has_session() && h.session_id() == s->session) h.send_control(std::move(s->msg));
    return true;
  }
  if (auto* d = dynamic_cast<ServeDataEvent*>(&ev)) {
    auto* link = h.session_link();
    if (!link || h.session_id() != d->session) return true;  // its promise breaks with the event
    asio::co_spawn(h.executor(), write_answer(link, d->id, std::move(d->mime), std::move(d->data), std::move(d->done)),
                   asio::detached);
    return true;
  }
  if (auto* l = dynamic_cast<LocalClipboardEvent*>(&ev)) {
    if (worker_) {
      worker_->send(LocalChanged{std::move(l->event)});
      return true;
    }
    // Between sessions the newest copy is kept for the next one.
    std::lock_guard ck(carry_->mu);
    carry_->own_copy = std::move(l->event);
    carry_->copied_at = h.clock().wall();
    carry_->partner_delayed = false;
    carry_->partner_text.reset();
    carry_->found_copy = false;
    return true;
  }
  return false;
}

void ClipboardFeature::settings_applied(Host& h, const config::Config&) {
  if (worker_) worker_->send(SettingsChanged{settings_from_config(h.config())});
}

void ClipboardFeature::notice(Host&, engine::Notice n) {
  if (n == engine::Notice::PointerArrived && worker_) worker_->send(ApplyPending{});
}

void ClipboardFeature::snapshot(const Host& h, ui::AppState& s) const {
  const auto& c = h.config().clipboard;
  s.features.clipboard.enabled = c.send || c.receive;
  s.features.clipboard.state = s.features.clipboard.enabled ? ui::FeatureState::ready : ui::FeatureState::off;
}

}  // namespace cv::clipboard
