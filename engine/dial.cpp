#include "engine/dial.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <tuple>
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

#include "engine/admission.hpp"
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

bool dialable_announced(const asio::ip::address& a, const Subnets& local_subnets) {
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return dialable_announced(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), local_subnets);
    return true;
  }
  const auto v4 = a.to_v4();
  if (v4 == asio::ip::address_v4::broadcast() || in_v4(v4, 0x7F000000u, 8) || in_v4(v4, 0xE0000000u, 4)) return false;
  for (const auto& [own, bits] : local_subnets) {
    if (v4 == own) return false;
    // The subnet's broadcast address reaches every host on it but the partner's endpoint.
    if (bits >= 1 && bits <= 30) {
      const std::uint32_t host_mask = ~std::uint32_t{0} >> bits;
      if (in_v4(v4, own.to_uint(), bits) && (v4.to_uint() & host_mask) == host_mask) return false;
    }
  }
  return true;
}

std::vector<DialSource> dial_sources(const Engine& e, const PeerInfo& partner, const Subnets& local_subnets) {
  std::vector<DialSource> out;
  if (auto it = e.discovered.find(partner.id); it != e.discovered.end()) {
    // Every announcement of the partner's id, each with its responder: whatever else announces
    // the id, the partner's own is dialled beside the others.
    std::vector<std::pair<int, DialSource>> scored;
    for (const auto& s : it->second.sources) {
      std::size_t taken = 0;
      for (const auto& a : s.addresses) {
        if (taken == kMaxAddressesPerAnnouncement) break;
        if (!dialable_announced(a, local_subnets)) continue;
        auto sc = score(a, local_subnets);
        if (!sc) continue;
        ++taken;
        scored.emplace_back(*sc, DialSource{asio::ip::udp::endpoint(a, s.port), s.responder, true,
                                            s.confirmed && a == s.responder});
      }
    }
    std::ranges::stable_sort(scored, {}, &std::pair<int, DialSource>::first);
    for (auto& [sc, src] : scored) {
      auto same = std::ranges::find_if(out, [&](const DialSource& o) { return o.where == src.where; });
      if (same == out.end()) {
        out.push_back(std::move(src));
      } else if (src.confirmed && !same->confirmed) {
        *same = std::move(src);  // the place's own host speaks for it
      }
    }
  }
  if (partner.last_ip && partner.last_port) {
    std::error_code ec;
    auto a = asio::ip::make_address(*partner.last_ip, ec);
    if (!ec) {
      DialCandidate last = asio::ip::udp::endpoint(a, *partner.last_port);
      // Where a pinned session came up stays a place to dial, vouched for by that session.
      auto same = std::ranges::find_if(out, [&](const DialSource& o) { return o.where == last; });
      if (same == out.end()) {
        out.push_back(DialSource{std::move(last), {}, false});
      } else {
        same->announced = false;
        same->responder = asio::ip::address();
      }
    }
  }
  for (const auto& host : e.config.network.manual_hosts)
    out.push_back(DialSource{manual_candidate(host, e.config.network.port), {}, false});
  return out;
}

std::vector<DialCandidate> build_candidates(const Engine& e, const PeerInfo& partner, const Subnets& local_subnets) {
  std::vector<DialCandidate> out;
  for (auto& s : dial_sources(e, partner, local_subnets)) out.push_back(std::move(s.where));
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

// ---- the running dial ------------------------------------------------------------------------------
//
// Each place is one attempt of its own, started as soon as it is due and there is room: at most
// kMaxDialsInFlight at once, kMaxDialsPerResponder of them for the places one host announced,
// and toward announced places at most kAnnouncedStartsPerSecond starts a second. A failed place
// waits (announced ones kAnnouncedHold and longer, the others on the back-off steps) and only
// then is tried again.
//
// An announcement proves nothing, and a forger can make up a new place for every datagram, so
// the order of the places rests on what freshness cannot buy: the user's places and where a
// pinned session last ran go first; then the places confirmed by their own host (it named its
// own address, and named it again a second or more later), the earliest confirmed first; only
// then the rest, the place heard last first. Within each, places not tried yet go before those
// that failed (these by how long ago they ended), and hosts with nothing running before the
// others. So fresh places from any number of hosts never delay a confirmed one: the partner is
// dialled within a start (a quarter of a second) of its own confirmation, about 2 s after its
// first announcement. What delays it is only a confirmed place ahead of it: a host that keeps A
// addresses of the LAN naming themselves costs it A / kAnnouncedStartsPerSecond seconds once.
// An attempt that has gone kPreemptAfter without an answer gives way to a place of its rank or
// higher, so the attempts toward silent places stay short, and the book gives way by the
// unconfirmed places of the hosts that hold most of it.

struct DialGroup {
  PeerInfo partner;
  corvane::v1::Control hello;
  std::uint64_t session_id = 0;
  std::optional<SessionContext> ctx;
  std::shared_ptr<EndpointPort> endpoint;
  std::vector<std::shared_ptr<asio::cancellation_signal>> stops;  // of every attempt started
  std::size_t in_flight = 0;
  bool won = false;     // an attempt reached the pinned partner; it runs the handshake
  bool closed = false;  // its one outcome is posted or its place taken by a newer dial
  bool abandoned = false;  // given up for the partner's session before it reached the partner
  std::string last_error;
};

namespace {

Duration hold_after(const DialTarget& t) {
  if (t.source.announced) {
    auto d = std::chrono::duration_cast<Duration>(kAnnouncedHold);
    for (int i = 1; i < t.failures && d < kAnnouncedHoldMax; ++i) d *= 2;
    return std::min<Duration>(d, kAnnouncedHoldMax);
  }
  Backoff b;
  Duration d = next_backoff(b);
  for (int i = 1; i < t.failures; ++i) d = next_backoff(b);
  return d;
}

std::size_t running_for(const DialBook& book, const asio::ip::address& responder) {
  return static_cast<std::size_t>(std::ranges::count_if(book.targets, [&](const DialTarget& t) {
    return t.in_flight && t.source.announced && t.source.responder == responder;
  }));
}

// Room for one more announced place `src`. Within its host's share there is room; beyond it only
// a failed place of that host gives way (or an unconfirmed one, to a confirmed newcomer). In a
// full book a failed place gives way, else one not yet tried of a host that holds more places
// than this one (the one heard first); a confirmed newcomer takes the place of any unconfirmed
// one, and an unconfirmed newcomer never takes that of a confirmed place not yet tried. A place
// being dialled never gives way.
bool make_room(DialBook& book, const DialSource& src) {
  std::map<asio::ip::address, std::size_t> held;
  std::size_t announced = 0;
  for (const auto& t : book.targets)
    if (t.source.announced) ++held[t.source.responder], ++announced;
  const std::size_t mine = held[src.responder];
  const bool own_share_full = mine >= kMaxTargetsPerResponder;
  if (!own_share_full && announced < kMaxDialTargets) return true;
  auto victim = book.targets.end();
  auto rank = [&](const DialTarget& t) {
    return std::tuple(!t.confirmed_at, t.failures > 0, held[t.source.responder], ~t.order);
  };
  for (auto it = book.targets.begin(); it != book.targets.end(); ++it) {
    if (!it->source.announced || it->in_flight) continue;
    const bool failed = it->failures > 0, confirmed = it->confirmed_at.has_value();
    bool may;
    if (own_share_full) {
      may = it->source.responder == src.responder && (failed || (src.confirmed && !confirmed));
    } else if (src.confirmed) {
      may = !confirmed || failed;
    } else {
      may = failed || (!confirmed && held[it->source.responder] > mine + 1);
    }
    if (may && (victim == book.targets.end() || rank(*it) > rank(*victim))) victim = it;
  }
  if (victim == book.targets.end()) return false;
  book.targets.erase(victim);
  return true;
}

// Adds or refreshes the place; false when there is no room for it.
DialTarget* take_source(DialBook& book, const DialSource& src, SteadyTime now) {
  auto it = std::ranges::find_if(book.targets, [&](const DialTarget& t) { return t.source.where == src.where; });
  if (it != book.targets.end()) {
    if (!src.announced && it->source.announced) {
      // Vouched for now (a pinned session came up there): no host's share, and the shorter
      // waits of vouched-for places.
      it->source = src;
      if (it->failures > 0) it->retry_at = std::min(it->retry_at, it->ended + hold_after(*it));
      if (const auto* ep = std::get_if<asio::ip::udp::endpoint>(&src.where)) book.failed.erase(*ep);
    } else if (src.confirmed && it->source.announced) {
      // Its own host speaks for it from now on, whoever named it first.
      it->source = src;
      if (!it->confirmed_at) it->confirmed_at = now;
    }
    return &*it;
  }
  if (src.announced && !make_room(book, src)) return nullptr;
  book.targets.push_back(DialTarget{src});
  auto& t = book.targets.back();
  t.order = ++book.heard;
  if (src.confirmed) t.confirmed_at = now;
  if (const auto* ep = std::get_if<asio::ip::udp::endpoint>(&src.where); ep && src.announced) {
    if (auto f = book.failed.find(*ep); f != book.failed.end()) {
      t.failures = f->second.failures;
      t.retry_at = f->second.retry_at;
    }
  }
  return &t;
}

asio::awaitable<void> run_attempt(std::shared_ptr<DialGroup> g, DialCandidate where,
                                  std::shared_ptr<asio::cancellation_signal> me, EventSender events);

void start_attempt(Engine& e, DialBook& book, DialTarget& t) {
  auto& g = book.group;
  t.in_flight = true;
  t.preempted = false;
  t.started = e.now();
  t.stop = std::make_shared<asio::cancellation_signal>();
  g->stops.push_back(t.stop);
  ++g->in_flight;
  asio::co_spawn(e.executor, run_attempt(g, t.source.where, t.stop, e.events),
                 asio::bind_cancellation_slot(t.stop->slot(), [](std::exception_ptr) {}));
}

// Which places go first (see the comment on the running dial): lower first.
std::tuple<bool, bool, bool> rank_class(const DialTarget& t) {
  return std::tuple(t.source.announced, !t.confirmed_at, t.failures > 0);
}

// Starts every due place there is room for in the running dial.
void dial_more(Engine& e) {
  if (!e.dials || !e.dials->group) return;
  auto& book = *e.dials;
  auto& g = *book.group;
  if (g.won || g.closed || e.session || e.config.general.paused) return;
  const auto now = e.now();
  if (now > book.starts_at) {
    book.starts = std::min(kAnnouncedStartBurst,
                           book.starts + std::chrono::duration<double>(now - book.starts_at).count() * kAnnouncedStartsPerSecond);
  }
  book.starts_at = now;
  std::vector<DialTarget*> due;
  for (auto& t : book.targets)
    if (!t.in_flight && now >= t.retry_at) due.push_back(&t);
  auto key = [&](const DialTarget* t) {
    const bool busy_host = t->source.announced && running_for(book, t->source.responder) > 0;
    // Within a class: failed places by how long ago they ended, confirmed ones by how long
    // they have been, the rest newest first.
    const std::int64_t within = t->failures > 0 ? t->ended.time_since_epoch().count()
                                : t->confirmed_at ? t->confirmed_at->time_since_epoch().count()
                                                  : -static_cast<std::int64_t>(t->order);
    return std::tuple_cat(rank_class(*t), std::tuple(busy_host, within));
  };
  std::ranges::stable_sort(due, [&](const DialTarget* a, const DialTarget* b) { return key(a) < key(b); });
  // Attempts already asked to give way free their places once their ends are reported.
  auto freeing = static_cast<std::size_t>(std::ranges::count_if(book.targets, [](const DialTarget& t) { return t.in_flight && t.preempted; }));
  double budget = book.starts;  // starts toward announced places this pass may still plan
  for (auto* t : due) {
    const bool announced = t->source.announced;
    if (announced && running_for(book, t->source.responder) >= kMaxDialsPerResponder) continue;
    if (announced && budget < 1) continue;
    const bool full = g.in_flight >= kMaxDialsInFlight;
    if (full && freeing > 0) {
      --freeing;
      if (announced) budget -= 1;
      continue;
    }
    // The attempt toward an announced place, of this rank or lower, that has gone longest
    // without an answer gives way: so a full set of attempts makes room, and the attempts
    // toward silent places stay short while other places wait.
    DialTarget* oldest = nullptr;
    if (announced || full) {
      for (auto& o : book.targets) {
        if (!o.in_flight || o.preempted || !o.source.announced || now - o.started < kPreemptAfter) continue;
        if (rank_class(o) < rank_class(*t)) continue;
        if (!oldest || o.started < oldest->started) oldest = &o;
      }
    }
    if (oldest) {
      oldest->preempted = true;
      oldest->stop->emit(asio::cancellation_type::terminal);
    }
    if (full) {
      if (!oldest) break;
      if (announced) budget -= 1;
      continue;  // its place is free once its end is reported
    }
    start_attempt(e, book, *t);
    if (announced) {
      budget -= 1;
      book.starts -= 1;
    }
  }
}

// An attempt's end, on the engine: the place's record, the freed room, and the dial's one
// ConnectFailed once nothing runs and nothing is due.
void attempt_ended(Engine& e, const std::shared_ptr<DialGroup>& g, const std::shared_ptr<asio::cancellation_signal>& me,
                   bool ok, std::string error) {
  if (g->in_flight > 0) --g->in_flight;
  if (!e.dials) return;
  auto& book = *e.dials;
  const auto now = e.now();
  auto it = std::ranges::find_if(book.targets, [&](const DialTarget& t) { return t.stop == me; });
  if (it != book.targets.end()) {
    it->in_flight = false;
    it->stop.reset();
    it->ended = now;
    if (ok) {
      it->failures = 0;
    } else if (!g->won && !g->abandoned && !e.session) {  // ended for a session that came up another way: no failure
      ++it->failures;
      it->retry_at = now + hold_after(*it);
      const auto* ep = std::get_if<asio::ip::udp::endpoint>(&it->source.where);
      if (ep && it->source.announced) {
        std::erase_if(book.failed, [&](const auto& kv) { return kv.second.retry_at <= now; });
        if (book.failed.size() >= kMaxFailedKept && !book.failed.contains(*ep))
          book.failed.erase(std::ranges::min_element(book.failed, {}, [](const auto& kv) { return kv.second.retry_at; }));
        book.failed[*ep] = DialBook::Failed{it->failures, it->retry_at};
      }
    }
  }
  if (!ok && !g->won) g->last_error = std::move(error);
  if (book.group != g || g->won || g->closed) return;
  dial_more(e);
  if (g->in_flight == 0) {
    g->closed = true;
    e.events.send(EngineEvent(ev::ConnectFailed{g->last_error.empty() ? net::NetError::protocol("no candidates").display() : g->last_error,
                                                g->partner.id}));
  }
}

asio::awaitable<void> run_attempt(std::shared_ptr<DialGroup> g, DialCandidate where,
                                  std::shared_ptr<asio::cancellation_signal> me, EventSender events) {
  std::expected<ConnectedPeer, net::NetError> r = std::unexpected(net::NetError::tls("connect timeout"));
  try {
    r = co_await connect_peer(g->endpoint, g->partner, std::move(where));
  } catch (const std::exception&) {
    // Given way to another place: it had no answer.
  }
  const bool winner = r.has_value() && !g->won && !g->abandoned;
  if (winner) {
    g->won = true;
    for (auto& s : g->stops)
      if (s != me) s->emit(asio::cancellation_type::terminal);  // a late success is dropped with its connection
  }
  std::string error = r ? std::string() : r.error().display();
  events.send(EngineEvent(ev::JobDone{0, [g, me, ok = winner, error = std::move(error)](Engine& en) mutable {
                                        attempt_ended(en, g, me, ok, std::move(error));
                                      }}));
  if (!winner) co_return;
  SessionContext ctx = *g->ctx;
  auto session = co_await session_handshake(std::move(*r), g->hello, g->session_id, std::move(ctx));
  if (session) {
    events.send(EngineEvent(ev::SessionUp{std::move(*session)}));
  } else {
    events.send(EngineEvent(ev::ConnectFailed{session.error().display(), g->partner.id}));
  }
}

// The book of the partner `partner_id`, refreshed with the places known now.
DialBook& book_for(Engine& e, const std::string& partner_id) {
  auto& book = dial_book(e);
  if (book.partner_id != partner_id) {
    book.targets.clear();
    book.failed.clear();
    book.partner_id = partner_id;
  }
  return book;
}

void take_sources(DialBook& book, const std::vector<DialSource>& sources, SteadyTime now) {
  // Vouched-for places no longer configured go; announced ones stay with what they showed.
  std::erase_if(book.targets, [&](const DialTarget& t) {
    return !t.in_flight && !t.source.announced &&
           std::ranges::none_of(sources, [&](const DialSource& s) { return s.where == t.source.where; });
  });
  for (const auto& s : sources) (void)take_source(book, s, now);
}

void stop_attempts(DialBook& book) {
  for (auto& t : book.targets)
    if (t.in_flight && t.stop && !t.preempted) {
      t.preempted = true;
      t.stop->emit(asio::cancellation_type::terminal);
    }
}

}  // namespace

DialBook& dial_book(Engine& e) {
  if (!e.dials) e.dials = std::make_shared<DialBook>();
  return *e.dials;
}

void offer_announced(Engine& e, const DiscoveredDevice& d) {
  if (e.session || e.config.general.paused || !e.peers) return;
  const auto peers = e.peers->list();
  if (peers.empty() || peers.front().id != d.id) return;
  const auto subnets = net::local_ipv4_subnets();
  auto& book = book_for(e, d.id);
  const auto now = e.now();
  std::size_t taken = 0;
  for (const auto& a : d.addresses) {
    if (taken == kMaxAddressesPerAnnouncement) break;
    if (!dialable_announced(a, subnets) || !score(a, subnets)) continue;
    ++taken;
    auto* t = take_source(book, DialSource{asio::ip::udp::endpoint(a, d.port), d.responder, true, d.confirmed && a == d.responder},
                          now);
    // The host itself says it is there again: a partner restarted where it was.
    if (t && t->failures > 0 && !t->in_flight && a == d.responder && now - t->ended >= kRearmAfter) {
      t->retry_at = now;
      book.failed.erase(asio::ip::udp::endpoint(a, d.port));
    }
  }
  dial_step(e);
}

DialProgress dial_progress(const Engine& e) {
  if (!e.dial_in_flight || !e.dials || !e.dials->group) return DialProgress::None;
  const auto& g = *e.dials->group;
  if (g.won) return DialProgress::Handshaking;
  return g.closed ? DialProgress::None : DialProgress::Reaching;
}

void abandon_dial(Engine& e) {
  if (dial_progress(e) != DialProgress::Reaching) return;
  auto& g = *e.dials->group;
  g.abandoned = true;
  g.closed = true;
  stop_attempts(*e.dials);
  e.dial_in_flight = false;
}

void dial_step(Engine& e) {
  // The partner's session is on its way: a dial now would race it.
  if (admission_holds_dial(e)) return;
  if (e.session) {
    if (e.dials) stop_attempts(*e.dials);  // a session came up otherwise: the rest is not needed
    return;
  }
  if (e.config.general.paused || !e.peers || !e.endpoint) return;
  if (e.dial_in_flight) {
    dial_more(e);
    return;
  }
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
  auto& book = book_for(e, partner.id);
  take_sources(book, dial_sources(e, partner, net::local_ipv4_subnets()), now);
  const bool any_due = std::ranges::any_of(book.targets, [&](const DialTarget& t) { return !t.in_flight && now >= t.retry_at; });
  if (!any_due) {
    e.next_dial_at = now + std::chrono::milliseconds(500);
    return;
  }
  auto g = std::make_shared<DialGroup>();
  g->partner = partner;
  g->hello = take_local_hello(e);
  g->session_id = next_session_id(e);
  g->ctx = session_context(e);
  g->endpoint = e.endpoint;
  if (book.group) book.group->closed = true;
  book.group = g;
  e.dial_in_flight = true;
  e.phase = Phase::Connecting;
  e.dirty = true;
  dial_more(e);
  if (g->in_flight == 0) {  // every due place is beyond its host's share: nothing to wait for
    g->closed = true;
    e.dial_in_flight = false;
    e.next_dial_at = now + std::chrono::milliseconds(500);
  }
}

}  // namespace cv::engine
