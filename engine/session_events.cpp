#include "engine/session_events.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/admission.hpp"
#include "engine/dial.hpp"
#include "engine/incoming.hpp"
#include "engine/log.hpp"
#include "engine/ops.hpp"
#include "engine/session_handle.hpp"
#include "engine/session_services.hpp"
#include "proto/print.hpp"

namespace cv::engine {

namespace {

std::string addr_text(const asio::ip::udp::endpoint& a) {
  return a.address().is_v6() ? fmt::format("[{}]:{}", a.address().to_string(), a.port())
                             : fmt::format("{}:{}", a.address().to_string(), a.port());
}

std::int64_t unix_ms(const Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

void end_unpaired_session(Engine& e) {
  auto* h = session_handle(e);
  if (!h || !e.peers || e.peers->get(h->peer().id)) return;
  disconnect_with_goodbye(e, "unpaired");
}

void on_session_up(Engine& e, ev::SessionUp&& up) {
  e.dial_in_flight = false;
  apply_route_status(e, std::nullopt);
  auto handle = std::dynamic_pointer_cast<SessionHandle>(up.session);
  if (!handle) return;
  // However this session is taken or refused, a partner's session held back for it is answered.
  struct Settle {
    Engine& e;
    std::uint64_t id;
    ~Settle() { settle_admissions(e, id); }
  } settle{e, handle->id()};

  // A session that finished its handshake after the user paused, or whose partner was unpaired
  // meanwhile, must not come up.
  if (e.config.general.paused) {
    handle->close(0, "paused");
    return;
  }
  if (!e.peers || !e.peers->get(handle->peer().id)) {
    handle->close(1027, "unknown peer");
    return;
  }

  const std::string& dialler = handle->outgoing() ? e.device_id : handle->peer().id;
  const std::string& acceptor = handle->outgoing() ? handle->peer().id : e.device_id;
  const bool dialler_greater = compare_device_ids(dialler, acceptor) == std::strong_ordering::greater;

  if (auto* current = session_handle(e); e.session) {
    const bool same_partner = !current || current->peer().id == handle->peer().id;
    if (!same_partner && !e.peers->get(current->peer().id)) {
      // A new pairing replaced the partner: the old partner's session ends.
      disconnect_with_goodbye(e, "unpaired");
    } else if (!dialler_greater || e.session->preferred) {
      log().debug("duplicate session rejected");
      handle->close(1033, "duplicate session");
      return;
    } else {
      log().debug("replacing session with preferred one");
      disconnect_with_goodbye(e, "replaced by preferred session");
    }
  }

  const auto remote = handle->connection().remote_address();
  log().info("session up peer={} addr={}", handle->peer().name, addr_text(remote));
  // Where the pinned partner was last met is the next dial's first candidate, whichever side
  // dialled: an agent dials and accepts on one socket, so an incoming session's remote port is
  // the partner's own. Announcements are never stored; anyone on the LAN can send one.
  (void)e.peers->set_last_address(handle->peer().id, remote.address().to_string(), remote.port());
  vouch_announcements(e, handle->peer().id, remote.address());
  const auto& hello = handle->hello();
  // The partner's own name follows its Hello, unless the user gave it one.
  if (!hello.name().empty()) (void)e.peers->take_own_name(handle->peer().id, hello.name());

  e.version_mismatch = false;
  e.last_connect_error.reset();
  e.connected_once = true;
  e.dial_tie_break_done = false;
  e.backoff.current = e.backoff.initial;
  e.last_rtt_us.reset();
  e.clock_samples.clear();
  e.rtt_ring.clear();

  e.session.reset();
  SessionSlot slot;
  slot.link = handle;
  slot.hello = hello;
  slot.partner_screens.assign(hello.screens().begin(), hello.screens().end());
  slot.last_heard = e.now();
  slot.started_unix_ms = unix_ms(*e.clock);
  slot.preferred = dialler_greater;
  e.session = std::move(slot);
  e.phase = Phase::Connected;

  corvane::v1::Control ping;
  ping.mutable_ping()->set_t0_us(process_time_us(*e.clock));
  handle->send_control(std::move(ping));

  // The features' own session start.
  if (e.hooks.session_started) e.hooks.session_started(e);
  start_session_services(e);
  e.dirty = true;
}

void on_connect_failed(Engine& e, ev::ConnectFailed&& failed) {
  if (!e.last_connect_error || *e.last_connect_error != failed.error) {
    log().info("connect failed peer={} error={}", failed.device_id, failed.error);
  } else {
    log().debug("connect failed peer={} error={}", failed.device_id, failed.error);
  }
  e.dial_in_flight = false;
  e.last_connect_error = failed.error;
  check_partner_route(e);
  if (e.phase == Phase::Connecting) e.phase = e.connected_once ? Phase::Reconnecting : Phase::Discovering;
  if (failed.error.find("incompatible protocol") != std::string::npos) e.version_mismatch = true;
  e.next_dial_at = e.now() + next_backoff(e.backoff);
  e.dirty = true;
  settle_admissions(e);
}

void on_session_closed(Engine& e, ev::SessionClosed&& closed) {
  if (!e.session || e.session->id() != closed.session_id) return;  // an earlier or rejected session
  log().info("session closed reason={}", closed.reason);
  // A failed stream leaves the connection open; close it so the partner learns of the end
  // instead of keeping a session that carries nothing.
  if (e.session->link) e.session->link->close(0, closed.reason);
  on_disconnected(e, closed.reason);
}

bool dispatch_control(Engine& e, const corvane::v1::Control& msg) {
  using C = corvane::v1::Control;
  // A logon-screen agent acts only on Ctrl+Alt+Del and log requests.
  if (e.logon_mode && msg.msg_case() != C::kSendSas && msg.msg_case() != C::kLogsRequest) {
    log().debug("ignored at the logon screen msg={}", msg.ShortDebugString());
    return true;
  }
  // Everything else is a feature's message, which the features take.
  return false;
}

bool on_partner_control(Engine& e, ev::Control& c) {
  if (!e.session || e.session->id() != c.session_id) return true;  // a late message of an ended session
  using C = corvane::v1::Control;
  const auto& msg = c.msg;
  switch (msg.msg_case()) {
    case C::kLayout:
      // The PC owns the layout; the laptop takes the partner's.
      if (e.config.device.input_source) return true;
      return false;  // the input module keeps the partner's layout and rebuilds the router
    case C::kError:
      log().warn("peer error code={} msg={}", msg.error().code(), msg.error().message());
      return true;
    case C::kGoodbye: {
      log().info("peer said goodbye reason={}", msg.goodbye().reason());
      if (msg.goodbye().reason() == "unpaired") {
        if (auto* h = session_handle(e); h && e.peers) (void)e.peers->remove(h->peer().id);
      }
      disconnect_with_goodbye(e, "peer goodbye");
      return true;
    }
    case C::kScreensUpdate: return false;  // kept by the engine; the features follow the new screens
    default: return dispatch_control(e, msg);
  }
}

void install_session(EngineHooks& hooks) {
  chain_feature_event(hooks, [](Engine& e, EngineEvent& event) {
    if (auto* x = std::get_if<ev::Incoming>(&event)) return on_incoming(e, std::move(*x)), true;
    if (auto* x = std::get_if<ev::SessionUp>(&event)) return on_session_up(e, std::move(*x)), true;
    if (auto* x = std::get_if<ev::ConnectFailed>(&event)) return on_connect_failed(e, std::move(*x)), true;
    if (auto* x = std::get_if<ev::SessionClosed>(&event)) return on_session_closed(e, std::move(*x)), true;
    if (auto* x = std::get_if<ev::Control>(&event)) return on_partner_control(e, *x);
    return false;
  });
  chain_step(hooks.dial, dial_step);
}

void install_session(EngineArgs& args) {
  install_session(args.hooks);
  args.accept_connection = [](net::Connection conn, std::shared_ptr<PeerDirectory> peers, EventSender events) {
    if (peers) accept_connection(std::move(conn), *peers, events);
  };
}

}  // namespace cv::engine
