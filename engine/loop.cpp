#include "engine/loop.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/log.hpp"
#include "engine/ops.hpp"

namespace cv::engine {

namespace {
void fill_core_snapshot(const Engine& e, ui::AppState* s) {
  s->device.id = e.device_id;
  s->device.name = e.config.device.name;
  s->device.version = e.version;
  s->device.os = e.platform.os_name;
  s->device.input_source = e.config.device.input_source;
  s->device.headset_sink = e.config.device.headset_sink;
  s->device.stream_source = e.config.device.stream_source;
  s->device.onboarding_done = e.config.device.onboarding_done;
  s->connection.state = static_cast<ui::ConnectionState>(e.phase);
  s->connection.error = e.last_connect_error;
  s->connection.version_mismatch = e.version_mismatch;
  if (e.pairing_window && e.pairing_seconds_left) {
    s->pairing = ui::PairingDto{e.pairing_code, static_cast<std::uint32_t>(std::min<std::uint64_t>(e.pairing_seconds_left(), UINT32_MAX))};
  }
  // The partner: the running session's, else the stored one the dialler aims at.
  if (e.peers) {
    const auto peers = e.peers->list();
    const std::string partner_id = e.session ? e.session->hello.device_id() : std::string();
    const PeerInfo* p = nullptr;
    for (const auto& x : peers) {
      if (x.id == partner_id) p = &x;
    }
    if (!p && !peers.empty()) p = &peers.front();
    if (p) s->connection.peer = ui::peer_dto_row(p->id, p->name, p->fingerprint, p->last_ip, e.session.has_value());
  }
  if (e.session) {
    s->connection.since_unix_ms = static_cast<std::uint64_t>(e.session->started_unix_ms);
    s->connection.peer_version = e.session->hello.app_version();
  }
  if (e.last_rtt_us) s->connection.rtt_us = static_cast<std::uint32_t>(std::min<std::uint64_t>(*e.last_rtt_us, UINT32_MAX));
  for (const auto& w : e.warnings.entries()) s->warnings.push_back(ui::WarningDto{w.code, w.message});
  for (auto r : e.rtt_ring) s->metrics.rtt_history_us.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(r, UINT32_MAX)));
  s->metrics.agent_cpu_pct = e.agent_cpu_pct;
  s->metrics.agent_rss_mb = e.agent_rss_mb;
  s->paused = e.config.general.paused;
  s->teams_running = e.teams_running;
}
}  // namespace

void finish_snapshot(const Engine& e, ui::AppState& s) {
  for (const auto& f : e.features) f->snapshot(*e.host, s);
  ui::sanitize(s);
}

StateSnapshot build_core_snapshot(const Engine& e) {
  auto s = std::make_shared<ui::AppState>();
  fill_core_snapshot(e, s.get());
  finish_snapshot(e, *s);
  return s;
}

std::shared_ptr<ui::AppState> core_snapshot_parts(const Engine& e) {
  auto s = std::make_shared<ui::AppState>();
  fill_core_snapshot(e, s.get());
  return s;
}

bool loop_publish_due(const Engine& e) { return e.dirty && e.now() - e.last_publish >= kPublishGap; }

void publish_state(Engine& e) {
  StateSnapshot snap = e.hooks.snapshot ? e.hooks.snapshot(e) : build_core_snapshot(e);
  e.ui_push.publish_state(std::move(snap));
  e.dirty = false;
  e.last_publish = e.now();
  ++e.published;
}

asio::awaitable<void> engine_loop(std::unique_ptr<Engine> engine, EventReceiver rx) {
  Engine& e = *engine;
  start_network_check(e);
  for (;;) {
    auto event = co_await rx.recv();
    if (!event) break;  // every sender is gone
    if (std::holds_alternative<ev::Shutdown>(*event)) break;
    handle_engine_event(e, std::move(*event));
    if (loop_publish_due(e)) publish_state(e);
  }
  // The Goodbye must reach the partner before the endpoint closes every connection; its close
  // happens within a short bound.
  bool goodbye_said = false;
  if (e.session && e.session->link) {
    auto link = e.session->link;
    link->close_after_goodbye("shutdown");
    co_await link->goodbye_done();
    goodbye_said = true;
  }
  engine_shutdown(e, goodbye_said);
  // From here every post fails; events still queued (and the reply senders they carry) are
  // dropped, so waiting requesters learn that the engine stopped.
  rx = EventReceiver{};
  engine.reset();
}

bool post_tick(const EventSender& tx, std::atomic<bool>& pending) {
  if (pending.exchange(true)) return !tx.is_closed();  // one is still waiting: nothing to add
  if (tx.send(EngineEvent(ev::Tick{}))) return true;
  pending = false;
  return false;
}

Clock::steady::time_point next_tick_at(Clock::steady::time_point first, Clock::steady::time_point now,
                                       Clock::steady::duration period) {
  if (now < first) return first;
  const auto n = (now - first) / period + 1;
  return first + n * period;
}

asio::awaitable<void> tick_loop(EventSender tx, std::shared_ptr<std::atomic<bool>> pending) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    if (!post_tick(tx, *pending)) co_return;
    timer.expires_at(next_tick_at(first, std::chrono::steady_clock::now(), kTickPeriod));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace cv::engine
