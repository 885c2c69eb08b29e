#include "engine/pairing_flow.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "engine/dial.hpp"
#include "engine/ops.hpp"
#include "engine/pairing_requests.hpp"
#include "net/local_addresses.hpp"
#include "net/pairing_exchange.hpp"
#include "net/pairing_window.hpp"
#include "net/transport.hpp"
#include "net/uuid.hpp"

// g++ 12 sees asio's coroutine-frame operator new inlined down to the global one and then
// reports the frame's own operator delete as mismatched; the pair is asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace cv::engine {

namespace {

using asio::ip::udp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

ev::PairedPartner event_partner(const net::PairedPartner& p) {
  ev::PairedPartner out;
  out.name = p.name;
  out.device_id = net::to_string(p.id);
  std::copy(p.fingerprint.begin(), p.fingerprint.end(), out.fingerprint.begin());
  return out;
}

ev::Paired paired_event(const std::expected<net::PairedPartner, net::NetError>& result) {
  auto outcome = net::pairing_outcome(result);
  ev::Paired p;
  p.ok = outcome.ok;
  p.message = std::move(outcome.message);
  if (outcome.partner) p.partner = event_partner(*outcome.partner);
  return p;
}

// Runs `work` on the blocking pool and resumes where the caller ran.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(asio::any_io_executor pool, F work) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(pool, asio::use_awaitable);
  auto result = work();
  co_await asio::post(home, asio::use_awaitable);
  co_return result;
}

// --- the staggered race of the dial ------------------------------------------------------

struct AttemptEnd {
  std::size_t index = 0;
  std::expected<net::Connection, std::string> result;
  bool busy = false;  // refused for want of a place
};

// The code-showing device refused the connection because its places are taken: a transport
// refusal with the reason "busy", as every version of the agent sends it.
bool refused_busy(const net::QuicConnectionError& c) {
  using K = net::QuicConnectionError::Kind;
  constexpr std::uint64_t kConnectionRefused = 0x2;
  return (c.kind == K::ConnectionClosed || c.kind == K::TransportError) && c.code == kConnectionRefused &&
         (c.reason == "busy" || c.reason.ends_with(": busy"));
}
bool refused_busy(const net::NetError& e) {
  auto* c = std::get_if<net::QuicConnectionError>(&e.payload);
  return c && refused_busy(*c);
}

// What the user reads when the device showing the code had no place for this one: it is there
// and answers, so the network is not what to check.
std::string busy_message(const std::string& tried) {
  return fmt::format(
      "Das Gerät, das den Code zeigt, ist gerade mit anderen Verbindungen ausgelastet. Bitte in ein paar Sekunden "
      "erneut versuchen. (Versucht: {})",
      tried);
}

struct Race {
  bool won = false;
  std::vector<bool> settled;
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  UnboundedMpsc<AttemptEnd>::Sender tx;
};

asio::awaitable<void> connect_pairing(std::shared_ptr<Race> race, std::size_t index, udp::endpoint address,
                                      std::shared_ptr<EndpointPort> endpoint, PairingDialTimes times) {
  auto& timer = *race->timers[index];
  timer.expires_after(times.stagger * static_cast<int>(index));
  co_await timer.async_wait(kAsTuple);
  if (race->won) co_return;
  // The limit counts from the start of the connect; the winner's cancel ends it too.
  timer.expires_after(times.connect_limit);
  timer.async_wait([race, index](const asio::error_code& ec) {
    if (ec || race->won || race->settled[index]) return;
    race->settled[index] = true;
    race->tx.send(AttemptEnd{index, std::unexpected(net::NetError::tls("connect timeout").display())});
  });
  auto conn = co_await endpoint->connect(address, net::kAlpnPairing);
  timer.cancel();
  if (race->won || race->settled[index]) {
    // Too late: another address answered first, or this one's time ran out.
    if (conn) conn->close(0, net::kPairingCloseReason);
    co_return;
  }
  race->settled[index] = true;
  if (conn) {
    race->tx.send(AttemptEnd{index, std::move(*conn)});
  } else {
    race->tx.send(AttemptEnd{index, std::unexpected(conn.error().display()), refused_busy(conn.error())});
  }
}

struct DialWinner {
  net::Connection conn;
  udp::endpoint address;
};

// The first candidate that answers, or the message that lists every failed attempt.
asio::awaitable<std::expected<DialWinner, std::string>> dial_code_showing_device(
    const std::vector<udp::endpoint>& candidates, std::shared_ptr<EndpointPort> endpoint, PairingDialTimes times) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = UnboundedMpsc<AttemptEnd>::create();
  auto race = std::make_shared<Race>();
  race->tx = std::move(tx);
  race->settled.assign(candidates.size(), false);
  for (std::size_t i = 0; i < candidates.size(); ++i) race->timers.push_back(std::make_unique<asio::steady_timer>(ex));
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    asio::co_spawn(ex, connect_pairing(race, i, candidates[i], endpoint, times), asio::detached);
  }
  std::vector<std::string> failures;
  bool busy = false;
  for (std::size_t ended = 0; ended < candidates.size(); ++ended) {
    auto end = co_await rx.recv();
    if (!end) break;
    if (end->result) {
      race->won = true;
      for (auto& t : race->timers) t->cancel();
      co_return DialWinner{std::move(*end->result), candidates[end->index]};
    }
    busy |= end->busy;
    failures.push_back(endpoint_text(candidates[end->index]) + ": " + end->result.error());
  }
  std::string list;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) list += " | ";
    list += failures[i];
  }
  if (busy) co_return std::unexpected(busy_message(list));
  co_return std::unexpected(fmt::format(
      "Keine Verbindung möglich. Versucht: {}. Bitte prüfen: beide Geräte im selben Netzwerk, Netzwerkprofil "
      "„Privat“ (die Firewall-Regel gilt nur dafür) und die IP-Adresse des anderen Geräts (steht in der "
      "Kopplungsansicht).",
      list));
}

// --- the code-showing side ---------------------------------------------------------------

asio::awaitable<void> pairing_flow_a(std::string device_name, net::Connection conn,
                                     std::shared_ptr<const net::Identity> identity,
                                     std::shared_ptr<net::PairingWindow> window, EventSender events,
                                     std::shared_ptr<PeerDirectory> peers, asio::any_io_executor pool,
                                     net::PairingLimitsA limits) {
  // The partner is stored before A lets B finish, so B never reports a pairing that A lacks.
  // A partner that cannot be written is not taken: the pairing fails on both sides, and this
  // device keeps the partner it had.
  auto save_error = std::make_shared<std::optional<std::string>>();
  bool stored = false;
  net::PairingCommit commit = [peers, pool, save_error,
                               &stored](const net::PairedPartner& p) -> asio::awaitable<std::expected<void, net::NetError>> {
    auto partner = event_partner(p);
    auto store = [&] { return peers->replace_partner(partner.device_id, partner.name, partner.fingerprint, true); };
    auto written = co_await on_pool(pool, std::move(store));
    if (!written) {
      *save_error = written.error().display();
      co_return std::unexpected(net::NetError::pairing(
          fmt::format("Kopplung mit {} nicht gespeichert ({}){}", partner.name, **save_error,
                      peers->list().empty() ? "" : "; der bisherige Partner bleibt gekoppelt")));
    }
    stored = true;
    co_return std::expected<void, net::NetError>{};
  };
  net::PairingAttempt attempt;
  auto result = co_await net::pairing_exchange_a(conn, std::move(identity), std::move(device_name), window,
                                                 std::move(commit), limits, &attempt);
  co_await net::close_pairing_connection(conn, net::kPairingLingerA);
  const auto kind = attempt.kind;
  if (!result && window->used() && !attempt.used_code) {
    // The code has paired on another connection: what this one came to (a stranger's, refused as
    // the code is used) is no pairing result, and the user already has the one that counts.
    CV_LOG_DEBUG(kPairingTarget, "pairing connection to a used code ended", "error", result.error().display());
    co_return;
  }
  if (kind != net::PairingAttemptKind::Guess) {
    // No code was checked: no attempt of the user's, and a stranger can make any number of
    // these. They are told once per burst: a warning, and (for a refusal) the result.
    const auto text = result ? std::string(net::kPairingOk) : result.error().display();
    if (kind == net::PairingAttemptKind::Ended) {
      CV_LOG_DEBUG(kPairingTarget, "pairing connection ended before its code was checked", "error", text);
      co_return;
    }
    auto report = window->note_refusal();
    if (!report) {
      CV_LOG_DEBUG(kPairingTarget, "pairing connection refused", "error", text);
      co_return;
    }
    CV_LOG_WARN(kPairingTarget, "pairing connection refused; more in this burst are logged at debug level", "error",
                text, "refused_since_last_warning", *report);
    if (kind == net::PairingAttemptKind::Silent) co_return;
  }
  ev::Paired p = paired_event(result);
  p.stored = stored;
  p.save_error = *save_error;
  if (attempt.started_lockout) p.locked_for = static_cast<std::uint64_t>(net::kPairingLockout.count());
  events.send(EngineEvent(std::move(p)));  // dropped when the engine has stopped
}

// Ends a session with a partner other than `new_partner`: after a pairing only the new
// partner is trusted.
void end_session_with_former_partner(Engine& e, std::string_view new_partner) {
  if (!e.session) return;
  auto running = net::parse_uuid(e.session->hello.device_id());
  auto paired = net::parse_uuid(new_partner);
  if (running && paired && *running == *paired) return;
  CV_LOG_INFO(kPairingTarget, "ending the session with the former partner");
  disconnect_with_goodbye(e, kReasonNewPartner);
}

void push_result(Engine& e, bool ok, std::string message, std::optional<std::string> peer_name) {
  e.ui_push.push_event(std::make_shared<const ui::UiEvent>(ui::ev::PairingResult{ok, std::move(message), std::move(peer_name)}));
}

}  // namespace

std::string endpoint_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

asio::awaitable<void> pairing_flow_b(PairingFlowB flow) {
  std::vector<udp::endpoint> candidates = flow.target.addresses;
  for (auto& host : flow.target.hosts) {
    // One after another; a text that does not resolve leaves no trace.
    auto found = co_await flow.resolve(host);
    candidates.insert(candidates.end(), found.begin(), found.end());
  }
  // The same order as the session dial's: a local subnet first, loopback last, repeats and
  // addresses that can never answer dropped.
  candidates = rank_candidates(candidates, flow.local_subnets ? flow.local_subnets() : net::local_ipv4_subnets());
  if (candidates.empty()) {
    ev::Paired p;
    p.message = std::string(kNoAddress);
    flow.events.send(EngineEvent(std::move(p)));
    co_return;
  }
  auto winner = co_await dial_code_showing_device(candidates, flow.endpoint, flow.times);
  if (!winner) {
    ev::Paired p;
    p.message = std::move(winner.error());
    flow.events.send(EngineEvent(std::move(p)));
    co_return;
  }
  auto result = co_await net::pairing_exchange_b(winner->conn, flow.identity, std::move(flow.device_name),
                                                 std::move(flow.code));
  std::optional<std::string> busy;
  if (!result && winner->conn.is_closed()) {
    // Its place taken by a newcomer before the guess went out: the device was busy, not wrong.
    auto cause = co_await winner->conn.closed();
    if (refused_busy(cause)) busy = busy_message(endpoint_text(winner->address) + ": " + result.error().display());
  }
  co_await net::close_pairing_connection(winner->conn, std::chrono::milliseconds(0));
  ev::Paired p = paired_event(result);
  if (busy) p.message = std::move(*busy);
  p.address = winner->address;
  flow.events.send(EngineEvent(std::move(p)));
}

net::PairingLimitsA pairing_limits_a;

void pairing_incoming(Engine& e, net::Connection conn) {
  auto window = std::static_pointer_cast<net::PairingWindow>(e.pairing_window);
  auto identity = std::static_pointer_cast<const net::Identity>(e.identity);
  if (!window || !identity || !e.peers) {
    conn.close(1027, "not pairing");
    return;
  }
  asio::co_spawn(e.executor,
                 pairing_flow_a(e.config.device.name, std::move(conn), std::move(identity), std::move(window), e.events,
                                e.peers, e.blocking, pairing_limits_a),
                 asio::detached);
}

void start_pairing_flow_b(Engine& e, PairingTarget target, std::string code) {
  PairingFlowB flow;
  flow.target = std::move(target);
  flow.device_name = e.config.device.name;
  flow.code = std::move(code);
  flow.events = e.events;
  flow.endpoint = e.endpoint;
  flow.identity = std::static_pointer_cast<const net::Identity>(e.identity);
  if (!flow.endpoint || !flow.identity) {
    ev::Paired p;
    p.message = std::string(kNoAddress);
    e.events.send(EngineEvent(std::move(p)));
    return;
  }
  asio::co_spawn(e.executor, pairing_flow_b(std::move(flow)), asio::detached);
}

void on_paired(Engine& e, ev::Paired&& paired) {
  if (!paired.ok) {
    CV_LOG_INFO(kPairingTarget, "pairing failed", "error", paired.message);
    if (paired.save_error) {
      // What to free or unlock is this device's to fix: it stays shown beyond the dialog.
      CV_LOG_WARN(kPairingTarget, "paired partner could not be stored, pairing refused", "error", *paired.save_error);
      e.add_warning(kWarningPeersSave,
                    fmt::format("Eine Kopplung ist gescheitert, weil die Partnerliste (peers.toml) nicht gespeichert werden "
                                "konnte: {}.{}",
                                *paired.save_error,
                                e.peers && !e.peers->list().empty() ? " Der bisherige Partner bleibt gekoppelt." : ""));
    }
    push_result(e, false, std::move(paired.message), std::nullopt);
    if (paired.locked_for) {
      // Whatever else the burst of refusals around it said, the lock itself is always told.
      const auto locked = net::NetError::locked(*paired.locked_for).display();
      CV_LOG_WARN(kPairingTarget, "pairing code locked after too many wrong codes", "seconds", *paired.locked_for);
      push_result(e, false, locked, std::nullopt);
    }
    e.dirty = true;
    return;
  }
  if (!paired.partner) {
    e.dirty = true;
    return;
  }
  if (!paired.stored && !e.peers) {
    paired.stored = true;
    paired.save_error = "peer store unavailable";
  }
  if (!paired.stored) {
    // Writing peers.toml blocks: the store runs on the pool and the event comes back stored.
    asio::post(e.blocking, [peers = e.peers, tx = e.events, paired = std::move(paired)]() mutable {
      const auto& partner = *paired.partner;
      auto written = peers->replace_partner(partner.device_id, partner.name, partner.fingerprint);
      if (!written) paired.save_error = written.error().display();
      if (paired.address) {
        (void)peers->set_last_address(partner.device_id, paired.address->address().to_string(), paired.address->port());
      }
      paired.stored = true;
      tx.send(EngineEvent(std::move(paired)));
    });
    return;
  }
  const auto& partner = *paired.partner;
  CV_LOG_INFO(kPairingTarget, "paired", "peer", partner.name, "id", partner.device_id);
  end_session_with_former_partner(e, partner.device_id);
  e.pairing_window.reset();
  e.pairing_seconds_left = nullptr;
  e.pairing_code.clear();
  e.backoff.current = e.backoff.initial;
  e.next_dial_at = e.now();
  e.dial_tie_break_done = false;
  std::string message = paired.message;
  if (paired.save_error) {
    CV_LOG_WARN(kPairingTarget, "paired partner kept in memory only", "error", *paired.save_error);
    e.add_warning(kWarningPeersSave,
                  fmt::format("Die Kopplung mit {} konnte nicht gespeichert werden und gilt nur bis zum Neustart: {}",
                              partner.name, *paired.save_error));
    message = fmt::format("{}, aber nicht gespeichert: {}", paired.message, *paired.save_error);
  } else {
    e.clear_warning(kWarningPeersSave);
  }
  push_result(e, true, std::move(message), partner.name);
  e.dirty = true;
}

void install_pairing(EngineHooks& hooks) {
  chain_ui_request(hooks, handle_pairing_request);
  chain_feature_event(hooks, [](Engine& e, EngineEvent& event) {
    auto* paired = std::get_if<ev::Paired>(&event);
    if (!paired) return false;
    on_paired(e, std::move(*paired));
    return true;
  });
  hooks.pairing_incoming = pairing_incoming;
}

}  // namespace cv::engine
