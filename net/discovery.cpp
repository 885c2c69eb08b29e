#include "net/discovery.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "net/local_addresses.hpp"
#include "net/mdnsd_decl.hpp"
#include "net/mdns_wire.hpp"
#include "base/thread_name.hpp"
#include "base/utf8.hpp"

namespace cv::net {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds on what other hosts can make us keep: a flood of forged announcements can fill these
// tables but never grow them.
constexpr std::size_t kMaxInstances = 64;
// An agent announces one service from each of its addresses; a host that announces more than a
// few from one address is not one of ours, and it cannot take the room of the others.
constexpr std::size_t kMaxInstancesPerResponder = 8;
constexpr std::size_t kMaxAddressesPerHost = 16;
constexpr std::size_t kMaxQueued = 1024;
// Whatever life a record claims, it is kept no longer than the engine keeps a device it has
// not heard of again: a live service is asked for again before then.
constexpr std::uint32_t kMaxTtl = 120;
// A goodbye takes effect this much later, and the service is asked for at once meanwhile: a
// live responder answers and keeps its service, whoever sent the goodbye.
constexpr auto kGoodbyeGrace = std::chrono::seconds(2);
constexpr auto kVerifyInterval = std::chrono::seconds(1);
constexpr unsigned long kRecordTtl = 120;
// Well inside the 120 s for which the engine keeps a device it has not heard of again.
constexpr auto kReportAgain = std::chrono::seconds(20);
constexpr auto kChangeGap = std::chrono::seconds(1);
// Datagrams read per sending address: a responder sends a handful a second.
constexpr double kDatagramsPerSecond = 200;
constexpr double kDatagramBurst = 400;
constexpr std::size_t kMaxBudgets = 256;
// Responders heard naming their own address, for telling a place that has been there a while
// from one made up for a single datagram; kept apart from the tables above, so that a flood
// that churns those does not make the partner new again.
constexpr std::size_t kMaxOwnAddresses = 256;
// How often the interfaces and this host's own addresses are looked at again.
constexpr auto kInterfaceRefresh = std::chrono::seconds(2);

// UTF-8 code points of `s` (invalid bytes count as one each).
std::vector<std::string_view> code_points(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    if (i + n > s.size()) n = 1;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

// ---- the browse queue between the daemon thread and the "mdns-browse" thread ------------------

struct BrowseItem {
  enum class Kind { Resolved, Removed, Forgotten };
  Kind kind = Kind::Resolved;
  std::string key;          // the announcement: its service name and the responder's address
  asio::ip::address responder;
  ResolvedService service;  // Resolved only
};

// A plain condition variable with a flag, not a wait on the reader's stop token: on Windows
// that wait's stop callback can miss its wake-up in GCC 12's library, and the thread that stops
// the reader then waits for it for good.
struct BrowseQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<BrowseItem> items;
  bool closed = false;
  bool stopped = false;

  void push(BrowseItem item) {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      if (items.size() >= kMaxQueued) items.pop_front();
      items.push_back(std::move(item));
    }
    cv.notify_one();
  }
  void close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
  // Asks the reader to stop: its next pop gives nothing, whatever is still queued.
  void stop() {
    {
      std::lock_guard lk(mu);
      stopped = true;
    }
    cv.notify_all();
  }
  // The next item; nothing once the queue is closed and empty or the reader is asked to stop.
  std::optional<BrowseItem> pop() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return stopped || closed || !items.empty(); });
    if (stopped || items.empty()) return std::nullopt;
    auto item = std::move(items.front());
    items.pop_front();
    return item;
  }
};

// ---- the daemon: libmdnsd as responder, our own bounded browser, one thread for both ----------

struct Registration {
  std::string instance;   // "label-1234abcd"
  std::string full_name;  // instance + "." + service type
  std::string host_name;  // instance + ".local."
  std::uint16_t port = 0;
  std::vector<std::uint8_t> txt;
  std::vector<asio::ip::address> addresses;  // empty: this host's own
};

class MdnsDaemon {
public:
  explicit MdnsDaemon(const MdnsOptions& options) : options_(options), socket_(io_), timer_(io_) {}
  ~MdnsDaemon() {
    shutdown();
    stop_browser();
    if (thread_.joinable()) thread_.join();
    if (d_) mdnsd_free(d_);
  }

  std::expected<void, NetError> start() {
    d_ = mdnsd_new(CV_QCLASS_IN, 1000);
    if (!d_) return std::unexpected(NetError::discovery("cannot create the mDNS daemon"));
    mdnsd_log_level(const_cast<char*>("err"));
    try {
      socket_.open(asio::ip::udp::v4());
      socket_.set_option(asio::socket_base::reuse_address(true));
      socket_.bind({asio::ip::address_v4::any(), options_.port});
      socket_.set_option(asio::ip::multicast::enable_loopback(true));
      socket_.set_option(asio::ip::multicast::hops(255));
    } catch (const std::system_error& e) {
      return std::unexpected(NetError::discovery(fmt::format("mDNS socket: {}", e.what())));
    }
    refresh_interfaces();
    if (interfaces_.empty()) return std::unexpected(NetError::discovery("no interface can carry multicast"));
    receive();
    tick();
    thread_ = std::jthread([this] {
      name_this_thread("cv-mdns");
      io_.run();
    });
    return {};
  }

  bool post_register(Registration reg) {
    if (down_) return false;
    asio::post(io_, [this, reg = std::move(reg)]() mutable { publish(std::move(reg)); });
    return true;
  }
  // Keeps the browse thread and the queue it reads, so that the daemon's owner can end it and
  // wait for it.
  void keep_browser(std::jthread browser, std::shared_ptr<BrowseQueue> queue) {
    std::lock_guard lk(browser_mu_);
    browser_ = std::move(browser);
    browser_queue_ = std::move(queue);
  }
  // Ends the browse thread and waits until it has finished, so that nothing is sent on its
  // channel afterwards. The thread only ever sends on a channel that never blocks, so the wait
  // is short.
  void stop_browser() {
    std::jthread browser;
    std::shared_ptr<BrowseQueue> queue;
    {
      std::lock_guard lk(browser_mu_);
      browser = std::move(browser_);
      queue = std::move(browser_queue_);
    }
    if (queue) queue->stop();
    if (browser.joinable()) browser.join();
  }
  std::shared_ptr<BrowseQueue> browse() {
    if (down_) return nullptr;
    auto q = std::make_shared<BrowseQueue>();
    asio::post(io_, [this, q] {
      browse_ = q;
      next_ptr_query_ = SteadyClock::now();
      ptr_interval_ = 1s;
    });
    return q;
  }
  void shutdown() {
    if (down_.exchange(true)) return;
    asio::post(io_, [this] {
      withdraw();
      down_closed_ = true;
      mdnsd_shutdown(d_);
      flush_out();
      if (browse_) browse_->close();
      browse_.reset();
      asio::error_code ec;
      socket_.close(ec);
      timer_.cancel();
      io_.stop();
    });
  }

private:
  // A service as one responder announces it: the responder's address and the service name in
  // lower case.
  using InstanceKey = std::pair<asio::ip::address, std::string>;
  struct Instance {
    std::string name;  // the service name as first announced
    SteadyClock::time_point ptr_expires{}, ptr_seen{};
    bool refresh_asked = false;
    std::string host;
    std::uint16_t port = 0;
    bool have_srv = false, have_txt = false;
    std::vector<std::uint8_t> txt;
    int queries_sent = 0;
    SteadyClock::time_point next_query{};
    std::optional<ResolvedService> emitted;
    SteadyClock::time_point emitted_at{};
    bool pending = false;  // changed since it was reported, reported again after kChangeGap
  };
  struct Host {
    std::vector<std::pair<asio::ip::address, SteadyClock::time_point>> addresses;
  };

  // -- output --
  void send(const std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint* unicast) {
    asio::error_code ec;
    if (unicast) {
      socket_.send_to(asio::buffer(data, len), *unicast, 0, ec);
      return;
    }
    const asio::ip::udp::endpoint group(options_.group, options_.port);
    for (const auto& iface : interfaces_) {
      socket_.set_option(asio::ip::multicast::outbound_interface(iface), ec);
      if (!ec) socket_.send_to(asio::buffer(data, len), group, 0, ec);
    }
  }
  void flush_out() {
    auto m = std::make_unique<message>();
    for (;;) {
      std::memset(m.get(), 0, sizeof(message));
      in_addr ip{};
      unsigned short port = 0;
      if (mdnsd_out(d_, m.get(), &ip, &port) <= 0) break;
      const std::uint8_t* data = message_packet(m.get());
      const int len = message_packet_len(m.get());
      if (!data || len <= 0) continue;
      const asio::ip::address_v4 to(ntohl(ip.s_addr));
      if (to == asio::ip::make_address_v4("224.0.0.251") || to.is_multicast()) {
        send(data, static_cast<std::size_t>(len), nullptr);
      } else {
        // Unlike the multicast port, the library gives a unicast reply's port in host order.
        asio::ip::udp::endpoint ep(to, port);
        send(data, static_cast<std::size_t>(len), &ep);
      }
    }
  }

  // -- input --
  void receive() {
    socket_.async_receive_from(asio::buffer(buf_), from_, [this](asio::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted || down_closed_) return;
      if (!ec) on_packet({buf_.data(), n});
      receive();
    });
  }
  // Each sending address gets so many datagrams a second read: a host sending as fast as it
  // can costs this thread no more than that, and others are read all the same.
  bool within_budget(const asio::ip::address& from) {
    const auto now = SteadyClock::now();
    auto it = budgets_.find(from);
    if (it == budgets_.end()) {
      if (budgets_.size() >= kMaxBudgets)
        budgets_.erase(std::ranges::min_element(budgets_, {}, [](const auto& kv) { return kv.second.at; }));
      it = budgets_.emplace(from, Budget{kDatagramBurst, now}).first;
    }
    auto& b = it->second;
    b.tokens = std::min(kDatagramBurst, b.tokens + std::chrono::duration<double>(now - b.at).count() * kDatagramsPerSecond);
    b.at = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }
  void on_packet(std::span<const std::uint8_t> packet) {
    if (!within_budget(from_.address())) return;
    auto m = mdns::parse_message(packet);
    if (!m) return;  // malformed or oversized: dropped whole
    if (!m->response) {
      answer_queries(*m);
      return;
    }
    if (browse_) take_response(*m, from_.address());
  }
  // The responder sees only the questions, rebuilt from what our reader accepted, so the
  // library never parses outside bytes nor caches records other hosts sent.
  void answer_queries(const mdns::Message& m) {
    if (m.questions.empty() || !from_.address().is_v4()) return;
    auto packet = mdns::build_query(with_service_records(m.questions));
    if (packet.empty()) return;
    packet.resize(CV_MDNS_MAX_PACKET_LEN, 0);
    auto parsed = std::make_unique<message>();
    std::memset(parsed.get(), 0, sizeof(message));
    if (message_parse(parsed.get(), packet.data()) != 0) return;
    in_addr ip{};
    ip.s_addr = htonl(from_.address().to_v4().to_uint());
    // A fellow responder on our port gets multicast answers; any other port is a one-shot
    // querier that wants a unicast reply. The library compares the port with 5353 as a plain
    // number and reads any other port in network order.
    const unsigned short port = from_.port() == options_.port ? 5353 : htons(from_.port());
    mdnsd_in(d_, parsed.get(), ip, port);
    flush_out();
  }

  // A browser that asks for the service type gets the service's SRV, TXT and address records
  // with the pointer, as DNS-SD expects, so it resolves from one answer instead of asking for
  // each record in turn (the library alone would answer the pointer only).
  std::vector<mdns::Question> with_service_records(std::vector<mdns::Question> qs) const {
    if (records_.empty()) return qs;
    const bool browsed = std::ranges::any_of(qs, [](const mdns::Question& q) {
      return (q.type == mdns::kTypePtr || q.type == mdns::kTypeAny) && mdns::same_name(q.name, kServiceType);
    });
    if (!browsed) return qs;
    auto ask = [&](const std::string& name, std::uint16_t type) {
      const bool asked = std::ranges::any_of(qs, [&](const mdns::Question& q) { return q.type == type && mdns::same_name(q.name, name); });
      if (!asked) qs.push_back({name, type, 1, false});
    };
    ask(names_[0], mdns::kTypeSrv);
    ask(names_[0], mdns::kTypeTxt);
    if (std::ranges::any_of(published_addrs_, [](const auto& a) { return a.is_v4(); })) ask(names_[1], mdns::kTypeA);
    if (std::ranges::any_of(published_addrs_, [](const auto& a) { return a.is_v6(); })) ask(names_[1], mdns::kTypeAaaa);
    return qs;
  }

  // Records are kept per responder address, so what one host sends never changes or replaces
  // what another announced under the same names; a goodbye, which a responder sends from
  // wherever it is now, applies to every copy but is checked with a question first.
  void take_response(const mdns::Message& m, const asio::ip::address& from) {
    const auto now = SteadyClock::now();
    const std::string suffix = "." + std::string(kServiceType);
    std::vector<InstanceKey> touched, refreshed;
    // The pointers first, then the services' records, then the addresses: each takes what the
    // ones before it made known, whatever order the responder wrote them in (ours writes the
    // pointer last).
    auto pass = [](const mdns::Record& r) { return r.type == mdns::kTypePtr ? 0 : r.type == mdns::kTypeSrv || r.type == mdns::kTypeTxt ? 1 : 2; };
    std::vector<const mdns::Record*> records;
    records.reserve(m.records.size());
    for (int k = 0; k < 3; ++k)
      for (const auto& r : m.records)
        if (pass(r) == k) records.push_back(&r);
    for (const auto* rp : records) {
      const auto& r = *rp;
      const auto ttl = std::chrono::seconds(std::min(r.ttl, kMaxTtl));
      if (r.type == mdns::kTypePtr && mdns::same_name(r.name, kServiceType)) {
        if (!mdns::name_ends_with(r.target, suffix) || r.target.size() == suffix.size()) continue;
        if (r.ttl == 0) {
          goodbye(r.target, now);
          continue;
        }
        const InstanceKey key{from, lower(r.target)};
        auto it = instances_.find(key);
        if (it == instances_.end()) {
          if (!make_room(from)) continue;
          it = instances_.emplace(key, Instance{}).first;
          it->second.name = r.target;
          it->second.next_query = now;
        }
        it->second.ptr_seen = now;
        it->second.ptr_expires = now + ttl;
        it->second.refresh_asked = false;
        it->second.queries_sent = 0;  // whatever has expired meanwhile is asked for again
        refreshed.push_back(key);
        touched.push_back(key);
      } else if ((r.type == mdns::kTypeSrv || r.type == mdns::kTypeTxt) && mdns::name_ends_with(r.name, suffix)) {
        if (r.ttl == 0) {
          goodbye(r.name, now);
          continue;
        }
        const InstanceKey key{from, lower(r.name)};
        auto it = instances_.find(key);
        if (it == instances_.end()) continue;
        auto& inst = it->second;
        if (r.type == mdns::kTypeSrv) {
          inst.have_srv = true;
          inst.host = r.target;
          inst.port = r.port;
        } else {
          inst.have_txt = true;
          inst.txt = r.rdata;
        }
        touched.push_back(key);
      } else if (r.type == mdns::kTypeA || r.type == mdns::kTypeAaaa) {
        asio::ip::address addr;
        if (r.type == mdns::kTypeA) {
          addr = asio::ip::address_v4({r.address[0], r.address[1], r.address[2], r.address[3]});
        } else {
          addr = asio::ip::address_v6(r.address);
        }
        const std::string host_name = lower(r.name);
        if (r.ttl == 0) {
          // A host that moved withdraws its old address from its new one: the address goes
          // from every copy, and the services on that host are asked for their addresses again.
          for (auto& [hk, host] : hosts_)
            if (hk.second == host_name) std::erase_if(host.addresses, [&](auto& a) { return a.first == addr; });
          for (auto& [ik, inst] : instances_) {
            if (!inst.have_srv || lower(inst.host) != host_name) continue;
            inst.queries_sent = 0;
            inst.next_query = now;
          }
          continue;
        }
        bool wanted = false;
        for (const auto& [ik, inst] : instances_)
          wanted = wanted || (ik.first == from && inst.have_srv && lower(inst.host) == host_name);
        if (!wanted) continue;
        if (addr == from) note_own_address(from, now);
        auto& host = hosts_[{from, host_name}];
        auto pos = std::find_if(host.addresses.begin(), host.addresses.end(), [&](auto& a) { return a.first == addr; });
        if (pos != host.addresses.end()) {
          pos->second = now + ttl;
        } else if (host.addresses.size() < kMaxAddressesPerHost) {
          host.addresses.emplace_back(addr, now + ttl);
        }
        for (const auto& [ik, inst] : instances_)
          if (ik.first == from && lower(inst.host) == host_name) touched.push_back(ik);
      }
    }
    for (const auto& key : touched) {
      auto it = instances_.find(key);
      if (it != instances_.end()) emit_if_changed(it->first, it->second);
    }
    // A live service is reported again now and then, unchanged, so that whoever keeps what was
    // found by the time it was last seen keeps it while the service lives.
    for (const auto& key : refreshed) {
      auto it = instances_.find(key);
      if (it == instances_.end() || !it->second.emitted || now - it->second.emitted_at < kReportAgain) continue;
      it->second.emitted_at = now;
      if (browse_) browse_->push(item(BrowseItem::Kind::Resolved, key, *it->second.emitted));
    }
  }

  // A goodbye for a service name: every copy of it ends a little later unless its responder
  // announces it again meanwhile, which the question sent at once asks it to do.
  void goodbye(const std::string& name, SteadyClock::time_point now) {
    const std::string key = lower(name);
    bool known = false;
    for (auto& [ik, inst] : instances_) {
      if (ik.second != key) continue;
      inst.ptr_expires = std::min(inst.ptr_expires, now + kGoodbyeGrace);
      known = true;
    }
    if (known) verify_ptr_ = true;
  }

  // A responder that names the address it sends from: confirmed once it does so again at
  // least kConfirmAfter after the first time. One silent for longer than a record lives
  // starts anew.
  void note_own_address(const asio::ip::address& from, SteadyClock::time_point now) {
    auto it = own_.find(from);
    if (it != own_.end() && now - it->second.last > std::chrono::seconds(kMaxTtl)) {
      own_.erase(it);
      it = own_.end();
    }
    if (it == own_.end()) {
      if (own_.size() >= kMaxOwnAddresses) {
        // Room goes from those heard once before those confirmed, the one heard longest ago first.
        own_.erase(std::ranges::min_element(own_, {}, [](const auto& kv) { return std::pair(kv.second.confirmed, kv.second.last); }));
      }
      own_.emplace(from, OwnAddress{now, now, false});
      return;
    }
    it->second.last = now;
    if (now - it->second.first >= kConfirmAfter) it->second.confirmed = true;
  }
  bool confirmed(const asio::ip::address& responder) const {
    auto it = own_.find(responder);
    return it != own_.end() && it->second.confirmed;
  }

  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static BrowseItem item(BrowseItem::Kind kind, const InstanceKey& key, ResolvedService service = {}) {
    return BrowseItem{kind, key.second + " " + key.first.to_string(), key.first, std::move(service)};
  }
  // Room for one more instance from `from`: none when that responder already has its share;
  // otherwise, in a full table, the one seen longest ago gives way, unresolved ones first. One
  // that gives way is only forgotten here (the engine keeps its devices by its own rules) and
  // found again with its next answer.
  bool make_room(const asio::ip::address& from) {
    const auto mine = std::count_if(instances_.begin(), instances_.end(), [&](const auto& kv) { return kv.first.first == from; });
    if (static_cast<std::size_t>(mine) >= kMaxInstancesPerResponder) return false;
    if (instances_.size() < kMaxInstances) return true;
    // A confirmed responder's services go last: hosts that have only just appeared cannot
    // push out one that has been there a while.
    auto rank = [&](const auto& kv) { return std::tuple(confirmed(kv.first.first), kv.second.emitted.has_value(), kv.second.ptr_seen); };
    auto victim = instances_.end();
    for (auto it = instances_.begin(); it != instances_.end(); ++it)
      if (victim == instances_.end() || rank(*it) < rank(*victim)) victim = it;
    if (victim == instances_.end()) return false;
    if (victim->second.emitted && browse_)
      browse_->push(item(BrowseItem::Kind::Forgotten, victim->first));
    instances_.erase(victim);
    prune_hosts();
    return true;
  }
  void remove_instance(std::map<InstanceKey, Instance>::iterator it) {
    if (it->second.emitted && browse_) browse_->push(item(BrowseItem::Kind::Removed, it->first));
    instances_.erase(it);
    prune_hosts();
  }
  void prune_hosts() {
    for (auto it = hosts_.begin(); it != hosts_.end();) {
      bool used = false;
      for (const auto& [ik, inst] : instances_) used = used || (ik.first == it->first.first && lower(inst.host) == it->first.second);
      it = used ? std::next(it) : hosts_.erase(it);
    }
  }
  std::vector<asio::ip::address> addresses_of(const InstanceKey& key, const Instance& inst) const {
    std::vector<asio::ip::address> out;
    auto h = hosts_.find({key.first, lower(inst.host)});
    if (h != hosts_.end())
      for (const auto& [a, expires] : h->second.addresses) out.push_back(a);
    return out;
  }
  void emit_if_changed(const InstanceKey& key, Instance& inst) {
    if (!inst.have_srv || !inst.have_txt) return;
    ResolvedService s{inst.name, addresses_of(key, inst), inst.port, inst.txt};
    if (s.addresses.empty()) return;
    s.confirmed = confirmed(key.first) && std::ranges::find(s.addresses, key.first) != s.addresses.end();
    if (inst.emitted && inst.emitted->addresses == s.addresses && inst.emitted->port == s.port && inst.emitted->txt == s.txt &&
        inst.emitted->confirmed == s.confirmed) {
      inst.pending = false;
      return;
    }
    // A service reported once is reported changed at most once a second; the tick sends its
    // newest data then. A host changing its records as fast as it can costs the engine no more.
    const auto now = SteadyClock::now();
    if (inst.emitted && now - inst.emitted_at < kChangeGap) {
      inst.pending = true;
      return;
    }
    inst.pending = false;
    inst.emitted = s;
    inst.emitted_at = now;
    if (browse_) browse_->push(item(BrowseItem::Kind::Resolved, key, std::move(s)));
  }

  // -- timers: library output, queries, expiry --
  void tick() {
    timer_.expires_after(250ms);
    timer_.async_wait([this](asio::error_code ec) {
      if (ec || down_closed_) return;
      const auto now = SteadyClock::now();
      if (now >= next_interface_refresh_) refresh_interfaces();
      flush_out();
      if (browse_) browse_step(now);
      tick();
    });
  }
  void browse_step(SteadyClock::time_point now) {
    std::vector<mdns::Question> qs;
    auto ask = [&](const std::string& name, std::uint16_t type) {
      const bool asked = std::ranges::any_of(qs, [&](const mdns::Question& q) { return q.type == type && mdns::same_name(q.name, name); });
      if (!asked) qs.push_back({name, type, 1, false});
    };
    const bool scheduled = now >= next_ptr_query_;
    bool ask_ptr = scheduled;
    if (verify_ptr_ && now - last_verify_ >= kVerifyInterval) {
      verify_ptr_ = false;
      last_verify_ = now;
      ask_ptr = true;
    }
    for (auto it = instances_.begin(); it != instances_.end();) {
      auto& inst = it->second;
      if (now >= inst.ptr_expires) {
        auto gone = it++;
        remove_instance(gone);
        continue;
      }
      // Ask again at 80 % of the record's life so a live service does not expire.
      if (!inst.refresh_asked && now >= inst.ptr_seen + (inst.ptr_expires - inst.ptr_seen) * 4 / 5) {
        inst.refresh_asked = true;
        ask_ptr = true;
      }
      const bool resolved = inst.have_srv && inst.have_txt && !addresses_of(it->first, inst).empty();
      if (!resolved && inst.queries_sent < 6 && now >= inst.next_query) {
        if (!inst.have_srv) ask(inst.name, mdns::kTypeSrv);
        if (!inst.have_txt) ask(inst.name, mdns::kTypeTxt);
        if (inst.have_srv) ask(inst.host, mdns::kTypeA);
        inst.next_query = now + std::chrono::seconds(1 << inst.queries_sent);
        ++inst.queries_sent;
      }
      if (inst.pending && now - inst.emitted_at >= kChangeGap) emit_if_changed(it->first, inst);
      // Addresses expire on their own.
      auto h = hosts_.find({it->first.first, lower(inst.host)});
      if (h != hosts_.end()) std::erase_if(h->second.addresses, [&](auto& a) { return now >= a.second; });
      ++it;
    }
    if (ask_ptr) qs.push_back({std::string(kServiceType), mdns::kTypePtr, 1, false});
    if (scheduled) {
      next_ptr_query_ = now + ptr_interval_;
      ptr_interval_ = std::min<SteadyClock::duration>(ptr_interval_ * 2, 60s);
    }
    while (!qs.empty()) {
      // A handful of questions per message keeps it well inside one datagram.
      std::vector<mdns::Question> chunk(qs.begin(), qs.begin() + static_cast<long>(std::min<std::size_t>(qs.size(), 8)));
      qs.erase(qs.begin(), qs.begin() + static_cast<long>(chunk.size()));
      auto packet = mdns::build_query(chunk);
      if (!packet.empty()) send(packet.data(), packet.size(), nullptr);
    }
  }

  void refresh_interfaces() {
    next_interface_refresh_ = SteadyClock::now() + kInterfaceRefresh;
    auto now_ifaces = multicast_ipv4_interfaces();
    for (const auto& a : now_ifaces) {
      if (std::find(interfaces_.begin(), interfaces_.end(), a) != interfaces_.end()) continue;
      asio::error_code ec;
      socket_.set_option(asio::ip::multicast::join_group(options_.group, a), ec);
      if (ec) spdlog::debug("mdns join failed: interface={} error={}", a.to_string(), ec.message());
    }
    interfaces_ = std::move(now_ifaces);
    // Announced with this host's own addresses: a changed address is announced at once (the
    // old one with its goodbye), so that the partner finds this host where it is now.
    if (automatic_ && !records_.empty()) {
      auto addrs = own_addresses();
      if (addrs != published_addrs_) {
        spdlog::debug("mdns: own addresses changed, announcing them again");
        set_addresses(std::move(addrs));
        flush_out();
      }
    }
  }
  std::vector<asio::ip::address> own_addresses() const {
    std::vector<asio::ip::address> addrs;
    for (const auto& a : interfaces_)
      if (!a.is_loopback()) addrs.push_back(a);
    if (addrs.empty()) addrs.push_back(asio::ip::address_v4::loopback());
    return addrs;
  }
  // Replaces the announced address records by `addrs`: goodbyes for the ones that went, new
  // records for the ones that came.
  void set_addresses(std::vector<asio::ip::address> addrs) {
    for (auto it = addr_records_.begin(); it != addr_records_.end();) {
      if (std::ranges::find(addrs, it->first) != addrs.end()) {
        ++it;
        continue;
      }
      mdnsd_done(d_, it->second);
      std::erase(records_, it->second);
      it = addr_records_.erase(it);
    }
    for (const auto& a : addrs) {
      if (std::ranges::any_of(addr_records_, [&](const auto& ar) { return ar.first == a; })) continue;
      mdns_record_t* r;
      if (a.is_v4()) {
        r = mdnsd_unique(d_, names_[1].c_str(), CV_QTYPE_A, kRecordTtl, &MdnsDaemon::on_conflict, this);
        in_addr ip{};
        ip.s_addr = htonl(a.to_v4().to_uint());
        mdnsd_set_ip(d_, r, ip);
      } else {
        r = mdnsd_unique(d_, names_[1].c_str(), CV_QTYPE_AAAA, kRecordTtl, &MdnsDaemon::on_conflict, this);
        in6_addr ip6{};
        auto b = a.to_v6().to_bytes();
        std::memcpy(&ip6, b.data(), 16);
        mdnsd_set_ipv6(d_, r, ip6);
      }
      records_.push_back(r);
      addr_records_.emplace_back(a, r);
    }
    published_addrs_ = std::move(addrs);
  }

  // -- publishing --
  void publish(Registration reg) {
    automatic_ = reg.addresses.empty();
    std::vector<asio::ip::address> addrs = automatic_ ? own_addresses() : reg.addresses;
    if (!records_.empty() && names_[0] == reg.full_name && names_[1] == reg.host_name) {
      // The same names with new data: the records are changed in place and announced again,
      // without the goodbyes that would make browsers drop the service for a moment.
      mdnsd_set_srv(d_, srv_, 0, 0, reg.port, names_[1].data());
      mdnsd_set_raw(d_, txt_, reinterpret_cast<const char*>(reg.txt.data()), static_cast<unsigned short>(reg.txt.size()));
      set_addresses(std::move(addrs));
      flush_out();
      return;
    }
    withdraw();
    names_ = {reg.full_name, reg.host_name, std::string(kServiceType), "_services._dns-sd._udp.local."};
    auto* r = mdnsd_shared(d_, names_[3].c_str(), CV_QTYPE_PTR, kRecordTtl);
    mdnsd_set_host(d_, r, names_[2].c_str());
    records_.push_back(r);
    r = mdnsd_shared(d_, names_[2].c_str(), CV_QTYPE_PTR, kRecordTtl);
    mdnsd_set_host(d_, r, names_[0].c_str());
    records_.push_back(r);
    srv_ = mdnsd_unique(d_, names_[0].c_str(), CV_QTYPE_SRV, kRecordTtl, &MdnsDaemon::on_conflict, this);
    mdnsd_set_srv(d_, srv_, 0, 0, reg.port, names_[1].data());
    records_.push_back(srv_);
    txt_ = mdnsd_unique(d_, names_[0].c_str(), CV_QTYPE_TXT, kRecordTtl, &MdnsDaemon::on_conflict, this);
    mdnsd_set_raw(d_, txt_, reinterpret_cast<const char*>(reg.txt.data()), static_cast<unsigned short>(reg.txt.size()));
    records_.push_back(txt_);
    set_addresses(std::move(addrs));
    flush_out();
  }
  void withdraw() {
    for (auto* r : records_) mdnsd_done(d_, r);  // the library sends the goodbye records
    records_.clear();
    addr_records_.clear();
    published_addrs_.clear();
    srv_ = txt_ = nullptr;
    flush_out();
  }
  static void on_conflict(char* host, int type, void*) {
    spdlog::warn("mdns name conflict: name={} type={}", host ? host : "", type);
  }

  MdnsOptions options_;
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  std::jthread thread_;  // "cv-mdns": the socket, the library, the queries we browse with
  std::mutex browser_mu_;
  std::jthread browser_;  // "mdns-browse"
  std::shared_ptr<BrowseQueue> browser_queue_;  // what browser_ reads
  std::atomic<bool> down_{false};
  bool down_closed_ = false;
  mdns_daemon_t* d_ = nullptr;
  std::vector<mdns_record_t*> records_;
  mdns_record_t* srv_ = nullptr;
  mdns_record_t* txt_ = nullptr;
  std::vector<std::pair<asio::ip::address, mdns_record_t*>> addr_records_;
  std::vector<asio::ip::address> published_addrs_;
  bool automatic_ = false;  // announced with this host's own addresses
  std::vector<std::string> names_;
  std::vector<asio::ip::address_v4> interfaces_;
  SteadyClock::time_point next_interface_refresh_{};
  std::array<std::uint8_t, 9000> buf_{};
  asio::ip::udp::endpoint from_;
  std::shared_ptr<BrowseQueue> browse_;
  std::map<InstanceKey, Instance> instances_;
  struct Budget {
    double tokens = 0;
    SteadyClock::time_point at{};
  };
  std::map<asio::ip::address, Budget> budgets_;  // datagrams each sender may still send now
  struct OwnAddress {
    SteadyClock::time_point first{}, last{};
    bool confirmed = false;
  };
  std::map<asio::ip::address, OwnAddress> own_;  // responders that named their own address
  std::map<InstanceKey, Host> hosts_;  // keyed by responder address and host name in lower case
  bool verify_ptr_ = false;  // a goodbye came: ask for the services at once
  SteadyClock::time_point last_verify_{};
  SteadyClock::time_point next_ptr_query_{};
  SteadyClock::duration ptr_interval_ = 1s;
};

// ---- names and properties -----------------------------------------------------------------------

std::string mdns_label(std::string_view device_name) {
  if (device_name.empty()) return "corvane";
  std::string out;
  for (auto cp : code_points(device_name)) {
    char c = cp[0];
    bool alnum = cp.size() == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    out += alnum ? c : '-';
  }
  return out;
}

std::string mdns_instance_name(std::string_view device_name, const Uuid& device_id) {
  return mdns_label(device_name) + "-" + to_simple_string(device_id).substr(0, 8);
}

std::vector<std::pair<std::string, std::string>> mdns_txt_properties(const Uuid& device_id, std::string_view name,
                                                                     std::string_view version, bool public_network,
                                                                     const std::optional<std::string>& vpn) {
  std::vector<std::pair<std::string, std::string>> props = {
      {"id", to_string(device_id)}, {"name", std::string(name)}, {"ver", std::string(version)}, {"proto", std::string(kProtocolText)}};
  if (public_network) props.emplace_back("net", "public");
  if (vpn) {
    props.emplace_back("route", "vpn");
    std::string cut;
    auto cps = code_points(*vpn);
    for (std::size_t i = 0; i < cps.size() && i < 60; ++i) cut += cps[i];
    props.emplace_back("vpn", cut);
  }
  return props;
}

std::uint32_t parse_protocol(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<DiscoveredPeer> peer_from_resolved(const ResolvedService& service) {
  auto entries = mdns::parse_txt(service.txt);
  if (!entries) return std::nullopt;
  // Keys ignore case; the first occurrence counts. A key without a value, or with one that is
  // not UTF-8, reads as the empty text.
  auto get = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& e : *entries) {
      if (!mdns::same_name(e.key, key)) continue;
      if (!e.has_value || !is_valid_utf8(e.value)) return std::string();
      return e.value;
    }
    return std::nullopt;
  };
  auto id_text = get("id");
  if (!id_text) return std::nullopt;
  auto id = parse_uuid(*id_text);
  if (!id) return std::nullopt;
  DiscoveredPeer p;
  p.id = *id;
  p.name = get("name").value_or("?");
  p.version = get("ver").value_or("");
  p.protocol = parse_protocol(get("proto").value_or(""));
  p.addresses = service.addresses;
  p.port = service.port;
  p.public_network = get("net") == "public";
  if (get("route") == "vpn") p.vpn = get("vpn").value_or("");
  return p;
}

std::vector<asio::ip::udp::endpoint> DiscoveredPeer::socket_addrs() const {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& a : addresses) {
    if (a.is_v6()) {
      auto v6 = a.to_v6();
      v6.scope_id(0);
      out.emplace_back(v6, port);
    } else {
      out.emplace_back(a, port);
    }
  }
  return out;
}

// ---- the engine's operations ----------------------------------------------------------------------

Discovery::~Discovery() {
  if (daemon) stop_discovery(*this);
}

std::expected<Discovery, NetError> start_mdns_daemon(const Uuid& device_id, const MdnsOptions& options) {
  auto daemon = std::make_shared<MdnsDaemon>(options);
  if (auto started = daemon->start(); !started) return std::unexpected(started.error());
  Discovery d;
  d.daemon = std::move(daemon);
  d.device_id = device_id;
  return d;
}

std::expected<void, NetError> register_mdns_service(Discovery& discovery, std::string_view name, std::uint16_t port,
                                                    std::string_view version,
                                                    const std::vector<asio::ip::address>& addresses) {
  if (!discovery.daemon) return std::unexpected(NetError::discovery("mDNS daemon is not running"));
  // The daemon withdraws the old announcement when the new one has other names, and changes
  // it in place when only its data changed.
  discovery.registered.reset();
  Registration reg;
  reg.instance = mdns_instance_name(name, discovery.device_id);
  reg.full_name = reg.instance + "." + std::string(kServiceType);
  reg.host_name = reg.instance + ".local.";
  reg.port = port;
  reg.addresses = addresses;
  auto txt = mdns::build_txt(mdns_txt_properties(discovery.device_id, name, version, discovery.public_network, discovery.vpn));
  discovery.registered = reg.full_name;
  if (reg.instance.size() > 63) return std::unexpected(NetError::discovery("instance name is longer than 63 bytes"));
  if (!txt) return std::unexpected(NetError::discovery("a TXT property is longer than 255 bytes"));
  reg.txt = std::move(*txt);
  if (!discovery.daemon->post_register(std::move(reg))) return std::unexpected(NetError::discovery("mDNS daemon is shut down"));
  return {};
}

std::expected<void, NetError> start_discovery_browser(Discovery& discovery, DiscoverySender sender) {
  if (!discovery.daemon) return std::unexpected(NetError::discovery("mDNS daemon is not running"));
  // A second browser replaces the first: the daemon feeds only the newest queue.
  discovery.daemon->stop_browser();
  auto queue = discovery.daemon->browse();
  if (!queue) return std::unexpected(NetError::discovery("mDNS daemon is shut down"));
  try {
    discovery.daemon->keep_browser(std::jthread([queue, own = discovery.device_id, sender = std::move(sender)] {
      name_this_thread("mdns-browse");
      // Announcement (service name and responder) to id, only of accepted announcements.
      std::map<std::string, Uuid> table;
      while (auto item = queue->pop()) {
        if (item->kind != BrowseItem::Kind::Resolved) {
          auto it = table.find(item->key);
          if (it == table.end()) continue;
          DiscoveryEvent ev{DiscoveryEvent::Kind::Lost, {}, it->second, item->key, item->responder};
          table.erase(it);
          // One the daemon only forgot to make room is left to the engine's own expiry.
          if (item->kind == BrowseItem::Kind::Forgotten) continue;
          if (!sender(std::move(ev))) break;
          continue;
        }
        auto peer = peer_from_resolved(item->service);
        if (!peer || peer->id == own) continue;
        // The daemon keeps no more than this; should a notice of its have been dropped, the
        // oldest-named entry goes rather than the newcomer.
        if (!table.contains(item->key) && table.size() >= kMaxInstances) table.erase(table.begin());
        // A service that names another device now no longer names the one before: the host
        // names as many devices as it has services, however often it changes their ids.
        if (auto was = table.find(item->key); was != table.end() && was->second != peer->id) {
          DiscoveryEvent gone{DiscoveryEvent::Kind::Lost, {}, was->second, item->key, item->responder};
          if (!sender(std::move(gone))) break;
        }
        table[item->key] = peer->id;
        DiscoveryEvent ev{DiscoveryEvent::Kind::Found, *peer, peer->id, item->key, item->responder, item->service.confirmed};
        if (!sender(std::move(ev))) break;
      }
    }), queue);
  } catch (const std::system_error& e) {
    IoError err;
    err.os_code = e.code().value();
    err.message = e.what();
    return std::unexpected(NetError::io(std::move(err)));
  }
  return {};
}

void stop_discovery(Discovery& discovery) {
  if (!discovery.daemon) return;
  discovery.daemon->shutdown();  // withdraws the announcement first
  discovery.daemon->stop_browser();
}

// ---- address lists ---------------------------------------------------------------------------------

std::vector<asio::ip::address> parse_ip_list(const std::vector<std::string>& texts) {
  std::vector<asio::ip::address> out;
  for (const auto& t : texts) {
    std::string_view s = t;
    auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    asio::error_code ec;
    auto v4 = asio::ip::make_address_v4(std::string(s), ec);
    if (!ec) {
      out.emplace_back(v4);
      continue;
    }
    auto v6 = asio::ip::make_address_v6(std::string(s), ec);
    if (!ec && v6.scope_id() == 0) out.emplace_back(v6);
  }
  return out;
}

std::vector<std::string> local_address_strings(std::uint16_t port, const std::vector<asio::ip::address>& addresses) {
  std::vector<asio::ip::address> list = addresses;
  if (list.empty())
    for (const auto& [a, prefix] : local_ipv4_subnets()) list.emplace_back(a);
  auto cls = [](const asio::ip::address& a) {
    if (a.is_v6()) return 2;
    auto b = a.to_v4().to_bytes();
    bool priv = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    return priv ? 0 : 1;
  };
  std::stable_sort(list.begin(), list.end(), [&](const auto& x, const auto& y) { return cls(x) < cls(y); });
  std::vector<std::string> out;
  for (const auto& a : list)
    out.push_back(a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), port) : fmt::format("{}:{}", a.to_string(), port));
  return out;
}

}  // namespace cv::net
