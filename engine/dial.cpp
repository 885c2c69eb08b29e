#include "engine/dial.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/handshake.hpp"
#include "engine/incoming.hpp"
#include "engine/log.hpp"
#include "net/local_addresses.hpp"
#include "net/transport.hpp"
#include "net/uuid.hpp"

namespace cv::engine {

namespace {

bool in_v4(const asio::ip::address_v4& a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

std::optional<int> score(const asio::ip::address& addr, const Subnets& subnets) {
  if (addr.is_v4()) {
    const auto a = addr.to_v4();
    if (a.to_uint() == 0 || a == asio::ip::address_v4::broadcast() || in_v4(a, 0xE0000000u, 4)) return std::nullopt;
    for (const auto& [net, bits] : subnets) {
      if (bits >= 1 && bits <= 32 && in_v4(a, net.to_uint(), bits)) return 0;
    }
    if (in_v4(a, 0x7F000000u, 8)) return 60;
    if (in_v4(a, 0xA9FE0000u, 16)) return 50;
    if (in_v4(a, 0x0A000000u, 8) || in_v4(a, 0xAC100000u, 12) || in_v4(a, 0xC0A80000u, 16)) return 10;
    return 20;
  }
  const auto a = addr.to_v6();
  if (a.is_unspecified() || a.is_multicast()) return std::nullopt;
  if (a.is_loopback()) return 61;
  if (a.is_link_local()) return 55;
  return 30;
}

bool all_digits(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// A manual host entry as the candidate it names.
DialCandidate manual_candidate(const std::string& text, std::uint16_t port) {
  std::error_code ec;
  // IPv4 with a port, or a bracketed IPv6 address with a port.
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close != std::string::npos) {
      auto a = asio::ip::make_address_v6(text.substr(1, close - 1), ec);
      const std::string p = text.substr(close + 2);
      if (!ec && !p.empty() && p.size() <= 5 && all_digits(p) && std::stoul(p) <= 65535) {
        return asio::ip::udp::endpoint(a, static_cast<std::uint16_t>(std::stoul(p)));
      }
    }
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos && text.find(':') == colon) {
    auto a = asio::ip::make_address_v4(text.substr(0, colon), ec);
    const std::string p = text.substr(colon + 1);
    if (!ec && !p.empty() && p.size() <= 5 && all_digits(p) && std::stoul(p) <= 65535) {
      return asio::ip::udp::endpoint(a, static_cast<std::uint16_t>(std::stoul(p)));
    }
  }
  if (auto a = asio::ip::make_address_v4(text, ec); !ec) return asio::ip::udp::endpoint(a, port);
  if (auto a = asio::ip::make_address_v6(text, ec); !ec) return asio::ip::udp::endpoint(a, port);
  if (text.find(':') != std::string::npos) return DialHost{text};
  return DialHost{text + ":" + std::to_string(port)};
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<std::vector<asio::ip::udp::endpoint>> resolve_host_port(std::string host_port) {
  std::vector<asio::ip::udp::endpoint> out;
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos) co_return out;
  std::string name = host_port.substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  std::error_code ec;
  auto results = co_await resolver.async_resolve(name, host_port.substr(colon + 1),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return out;
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

namespace {

asio::awaitable<std::expected<net::Connection, net::NetError>> connect_within(std::shared_ptr<EndpointPort> endpoint,
                                                                             asio::ip::udp::endpoint addr) {
  using namespace asio::experimental::awaitable_operators;
  auto attempt = endpoint->connect(addr, net::kAlpnSession);
  auto limit = sleep_for(kConnectLimit);
  auto r = co_await (std::move(attempt) || std::move(limit));
  if (r.index() == 1) co_return std::unexpected(net::NetError::tls("connect timeout"));
  co_return std::move(std::get<0>(r));
}

}  // namespace

std::strong_ordering compare_device_ids(std::string_view a, std::string_view b) {
  auto ua = net::parse_uuid(a);
  auto ub = net::parse_uuid(b);
  if (ua && ub) return ua->bytes <=> ub->bytes;
  return a <=> b;
}

std::vector<asio::ip::udp::endpoint> rank_candidates(const std::vector<asio::ip::udp::endpoint>& addrs,
                                                     const Subnets& local_subnets) {
  std::vector<std::pair<int, asio::ip::udp::endpoint>> scored;
  for (const auto& a : addrs) {
    if (auto s = score(a.address(), local_subnets)) scored.emplace_back(*s, a);
  }
  std::ranges::stable_sort(scored, {}, &std::pair<int, asio::ip::udp::endpoint>::first);
  // Repeats are found through a set, so a long list costs its length, not its square.
  std::unordered_set<std::string> seen;
  std::vector<asio::ip::udp::endpoint> out;
  for (auto& [s, a] : scored) {
    std::string key = a.address().to_string();
    key += '|';
    key += std::to_string(a.port());
    if (seen.insert(std::move(key)).second) out.push_back(a);
  }
  return out;
}

std::vector<DialCandidate> build_candidates(const Engine& e, const PeerInfo& partner, const Subnets& local_subnets) {
  std::vector<DialCandidate> out;
  if (auto it = e.discovered.find(partner.id); it != e.discovered.end()) {
    // Every announcement of the partner's id: whatever else announces it, the partner's own
    // is dialled beside the others, all at once.
    for (auto& a : rank_candidates(it->second.socket_addrs(), local_subnets)) out.emplace_back(a);
  }
  if (partner.last_ip && partner.last_port) {
    std::error_code ec;
    auto a = asio::ip::make_address(*partner.last_ip, ec);
    if (!ec) {
      DialCandidate last = asio::ip::udp::endpoint(a, *partner.last_port);
      if (std::ranges::find(out, last) == out.end()) out.push_back(std::move(last));
    }
  }
  for (const auto& host : e.config.network.manual_hosts) out.push_back(manual_candidate(host, e.config.network.port));
  return out;
}

Duration next_backoff(Backoff& b) {
  const Duration result = b.current;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(b.current).count();
  const float secs = static_cast<float>(ns / 1'000'000'000) + static_cast<float>(ns % 1'000'000'000) / 1e9f;
  const float grown = secs * 1.7f;
  const auto next = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(static_cast<double>(grown) * 1e9)));
  b.current = std::min<Duration>(std::chrono::duration_cast<Duration>(next), b.bound);
  return result;
}

asio::awaitable<std::expected<ConnectedPeer, net::NetError>> connect_peer(std::shared_ptr<EndpointPort> endpoint,
                                                                          PeerInfo partner, DialCandidate candidate) {
  std::vector<asio::ip::udp::endpoint> addrs;
  if (auto* a = std::get_if<asio::ip::udp::endpoint>(&candidate)) {
    addrs.push_back(*a);
  } else {
    addrs = co_await resolve_host_port(std::get<DialHost>(candidate).text);
  }
  net::NetError last = net::NetError::protocol("no address");
  for (const auto& addr : addrs) {
    const auto stored = net::hex_decode(partner.fingerprint);
    if (!stored || stored->size() != 32) {
      last = net::NetError::fingerprint_mismatch();
      continue;
    }
    auto conn = co_await connect_within(endpoint, addr);
    if (!conn) {
      last = std::move(conn.error());
      continue;
    }
    auto fp = net::peer_fingerprint(*conn);
    if (!fp) {
      last = std::move(fp.error());
      continue;
    }
    if (!std::ranges::equal(*fp, *stored)) {
      conn->close(1027, "fingerprint mismatch");
      last = net::NetError::fingerprint_mismatch();
      continue;
    }
    co_return ConnectedPeer{std::move(partner), std::move(*conn), true};
  }
  co_return std::unexpected(std::move(last));
}

asio::awaitable<void> connect_candidates(PeerInfo partner, std::vector<DialCandidate> candidates,
                                         corvane::v1::Control local_hello, std::shared_ptr<EndpointPort> endpoint,
                                         std::uint64_t session_id, SessionContext ctx) {
  using Attempt = std::expected<ConnectedPeer, net::NetError>;
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = UnboundedMpsc<Attempt>::create();
  // One cancellation signal per attempt: the winner's arrival stops the others.
  std::vector<std::shared_ptr<asio::cancellation_signal>> stops;
  for (const auto& c : candidates) {
    auto stop = std::make_shared<asio::cancellation_signal>();
    stops.push_back(stop);
    auto attempt = [](std::shared_ptr<EndpointPort> ep, PeerInfo p, DialCandidate c,
                      UnboundedMpsc<Attempt>::Sender out) -> asio::awaitable<void> {
      out.send(co_await connect_peer(std::move(ep), std::move(p), std::move(c)));
    };
    asio::co_spawn(ex, attempt(endpoint, partner, c, tx),
                   asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
  }
  tx = {};  // the channel closes once every attempt has reported or ended
  net::NetError last = net::NetError::protocol("no candidates");
  std::optional<ConnectedPeer> winner;
  while (auto r = co_await rx.recv()) {
    if (*r) {
      winner = std::move(**r);
      break;
    }
    last = std::move(r->error());
  }
  for (auto& s : stops) s->emit(asio::cancellation_type::terminal);
  rx = {};  // a late success is dropped with its connection
  if (!winner) {
    ctx.events.send(EngineEvent(ev::ConnectFailed{last.display(), partner.id}));
    co_return;
  }
  EventSender events = ctx.events;
  auto session = co_await session_handshake(std::move(*winner), std::move(local_hello), session_id, std::move(ctx));
  if (session) {
    events.send(EngineEvent(ev::SessionUp{std::move(*session)}));
  } else {
    events.send(EngineEvent(ev::ConnectFailed{session.error().display(), partner.id}));
  }
}

void dial_step(Engine& e) {
  if (e.session || e.config.general.paused || e.dial_in_flight || !e.peers || !e.endpoint) return;
  const auto peers = e.peers->list();
  if (peers.empty()) return;
  const PeerInfo& partner = peers.front();
  const auto now = e.now();
  if (!e.dial_tie_break_done) {
    e.dial_tie_break_done = true;
    // Both agents dial at start: the one with the greater id goes first, the other mostly accepts.
    if (compare_device_ids(e.device_id, partner.id) == std::strong_ordering::less) {
      e.next_dial_at = std::max(e.next_dial_at, now + std::chrono::seconds(2));
    }
  }
  if (now < e.next_dial_at) return;
  auto candidates = build_candidates(e, partner, net::local_ipv4_subnets());
  if (candidates.empty()) {
    e.next_dial_at = now + std::chrono::milliseconds(500);
    return;
  }
  auto hello = take_local_hello(e);
  e.dial_in_flight = true;
  e.phase = Phase::Connecting;
  e.dirty = true;
  const auto id = next_session_id(e);
  asio::co_spawn(e.executor,
                 connect_candidates(partner, std::move(candidates), std::move(hello), e.endpoint, id,
                                    session_context(e)),
                 asio::detached);
}

}  // namespace cv::engine
