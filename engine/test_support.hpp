#pragma once
// Test doubles for the engine's network ports, and a harness that runs the loop on an
// io_context the test drives, with a manual clock and a blocking pool that runs only when told.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/version.hpp"
#include "engine/engine.hpp"
#include "engine/features.hpp"
#include "engine/loop.hpp"
#include "net/net_thread.hpp"
#include "platform-sim/call_log.hpp"

namespace cv::engine::test {

using platform::sim::CallLog;

class FakeEndpoint final : public EndpointPort {
public:
  explicit FakeEndpoint(asio::ip::udp::endpoint addr, std::shared_ptr<CallLog> log = nullptr)
      : addr_(addr), log_(std::move(log)) {
    auto [tx, rx] = UnboundedMpsc<net::Connection>::create();
    incoming_tx_ = std::move(tx);
    incoming_rx_ = std::move(rx);
  }
  std::expected<asio::ip::udp::endpoint, net::NetError> local_addr() const override { return addr_; }
  asio::awaitable<std::optional<net::Connection>> accept() override { co_return co_await incoming_rx_.recv(); }
  // A connection arriving from outside, as accept() hands it on.
  void push_incoming(net::Connection c) { incoming_tx_.send(std::move(c)); }
  // Dials through `connector` when a test set one; otherwise nobody answers.
  asio::awaitable<std::expected<net::Connection, net::NetError>> connect(asio::ip::udp::endpoint remote,
                                                                        std::string_view alpn) override {
    dials.emplace_back(remote, std::string(alpn));
    if (connector) {
      std::string wanted(alpn);  // a named local: g++ 12 destroys temporaries of a co_await twice
      co_return co_await connector(remote, std::move(wanted));
    }
    co_return std::unexpected(net::NetError::connect({"no route to the partner"}));
  }
  std::function<asio::awaitable<std::expected<net::Connection, net::NetError>>(asio::ip::udp::endpoint, std::string)>
      connector;
  std::vector<std::pair<asio::ip::udp::endpoint, std::string>> dials;
  asio::awaitable<std::expected<void, net::NetError>> rebind(asio::ip::udp::endpoint addr) override {
    rebinds.push_back(addr);
    addr_ = addr;
    co_return std::expected<void, net::NetError>{};
  }
  void close(std::uint32_t code, std::string_view reason) override {
    if (log_) log_->add(fmt::format("endpoint.close {} {}", code, reason));
    closed = true;
    incoming_rx_.close();
    incoming_tx_ = {};
  }
  std::vector<asio::ip::udp::endpoint> rebinds;
  bool closed = false;

private:
  asio::ip::udp::endpoint addr_;
  std::shared_ptr<CallLog> log_;
  UnboundedMpsc<net::Connection>::Sender incoming_tx_;
  UnboundedMpsc<net::Connection>::Receiver incoming_rx_;
};

// Peers in memory. With `fail_writes` set every change fails as a file write would: the
// change stays in memory, except a removal, which is undone.
class FakePeers final : public PeerDirectory {
public:
  std::vector<PeerInfo> peers;
  std::vector<std::array<std::uint8_t, 32>> fingerprints;  // beside `peers`, for those stored by pairing
  // While set, every change fails as a file write would: it stays in memory, except a
  // removal, which is undone.
  bool fail_writes = false;
  int writes = 0;
  std::vector<PeerInfo> list() const override {
    std::lock_guard lk(mu_);
    return peers;
  }
  std::optional<PeerInfo> get(std::string_view id) const override {
    std::lock_guard lk(mu_);
    for (const auto& p : peers) {
      if (p.id == id) return p;
    }
    return std::nullopt;
  }
  std::optional<PeerInfo> find_by_fingerprint(const net::Fingerprint& fingerprint) const override {
    const std::string hex = net::hex_encode(fingerprint);
    std::lock_guard lk(mu_);
    for (const auto& p : peers) {
      if (p.fingerprint == hex) return p;
    }
    return std::nullopt;
  }
  std::expected<void, net::NetError> replace_partner(std::string_view id, std::string name,
                                                     const std::array<std::uint8_t, 32>& fingerprint,
                                                     bool undo_on_failure = false) override {
    std::lock_guard lk(mu_);
    auto result = written();
    if (!result && undo_on_failure) return result;
    peers = {PeerInfo{std::string(id), std::move(name), std::nullopt, std::nullopt, net::hex_encode(fingerprint)}};
    fingerprints = {fingerprint};
    return result;
  }
  std::expected<void, net::NetError> set_last_address(std::string_view id, std::string ip, std::uint16_t port) override {
    return change(id, [&](PeerInfo& p) {
      p.last_ip = std::move(ip);
      p.last_port = port;
    });
  }
  std::expected<void, net::NetError> rename(std::string_view id, std::string name) override {
    return change(id, [&](PeerInfo& p) {
      p.name = std::move(name);
      p.renamed = true;
    });
  }
  std::expected<void, net::NetError> take_own_name(std::string_view id, std::string name) override {
    {
      std::lock_guard lk(mu_);
      auto it = std::ranges::find_if(peers, [&](const PeerInfo& p) { return p.id == id; });
      if (it == peers.end() || it->renamed || it->name == name) return {};
    }
    return change(id, [&](PeerInfo& p) { p.name = std::move(name); });
  }
  std::expected<bool, net::NetError> remove(std::string_view id) override {
    std::lock_guard lk(mu_);
    auto kept = peers;
    if (std::erase_if(kept, [&](const PeerInfo& p) { return p.id == id; }) == 0) return false;
    if (auto w = written(); !w) return std::unexpected(w.error());
    peers = std::move(kept);
    return true;
  }

private:
  std::expected<void, net::NetError> written() {
    ++writes;
    if (fail_writes) return std::unexpected(net::NetError::io(IoError::of(IoError::Kind::Other, "cannot write peers.toml")));
    return {};
  }
  template <class F>
  std::expected<void, net::NetError> change(std::string_view id, F f) {
    std::lock_guard lk(mu_);
    for (auto& p : peers) {
      if (p.id == id) {
        f(p);
        return written();
      }
    }
    return std::unexpected(net::NetError::config("unknown peer"));
  }
  mutable std::mutex mu_;
};

class FakeDiscovery final : public DiscoveryPort {
public:
  struct Announcement {
    std::string name;
    std::uint16_t port;
    std::string version;
    std::vector<asio::ip::address> addresses;
    bool public_network;
    std::optional<std::string> vpn;
  };
  explicit FakeDiscovery(std::shared_ptr<CallLog> log = nullptr) : log_(std::move(log)) {}
  std::expected<void, net::NetError> announce(const std::string& device_name, std::uint16_t port, std::string_view version,
                                              const std::vector<asio::ip::address>& addresses, bool public_network,
                                              const std::optional<std::string>& vpn_name) override {
    announcements.push_back({device_name, port, std::string(version), addresses, public_network, vpn_name});
    return {};
  }
  void stop() override {
    if (log_) log_->add("discovery.stop");
  }
  std::vector<Announcement> announcements;

private:
  std::shared_ptr<CallLog> log_;
};

// A session that records what the engine sends and closes.
class RecordingSession final : public SessionLink {
public:
  explicit RecordingSession(std::uint64_t id, std::shared_ptr<CallLog> log = nullptr) : id_(id), log_(std::move(log)) {}
  std::uint64_t id() const override { return id_; }
  void send_control(corvane::v1::Control msg) override {
    if (log_) log_->add(fmt::format("session.send {}", static_cast<int>(msg.msg_case())));
    sent.push_back(std::move(msg));
  }
  void send_input_event(corvane::v1::InputEvent event) override { inputs.push_back(std::move(event)); }
  void queue_input(corvane::v1::InputEvent event) override { inputs.push_back(std::move(event)); }
  void close(std::uint32_t code, std::string_view reason) override {
    if (log_) log_->add(fmt::format("session.close {} {}", code, reason));
    closes.emplace_back(code, std::string(reason));
  }
  std::vector<corvane::v1::Control> sent;
  std::vector<corvane::v1::InputEvent> inputs;
  std::vector<std::pair<std::uint32_t, std::string>> closes;

private:
  std::uint64_t id_;
  std::shared_ptr<CallLog> log_;
};

// A feature that records every call the engine makes of it (as "feature.<call> ..."), with
// answers a test can set.
class RecordingFeature final : public Feature {
public:
  explicit RecordingFeature(std::shared_ptr<CallLog> log, std::string name = "probe")
      : log_(std::move(log)), name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  void capabilities(const FeatureHost&, std::vector<std::string>& out) const override {
    out.insert(out.end(), offered.begin(), offered.end());
  }
  void start(FeatureHost&) override { add("start"); }
  void session_started(FeatureHost&) override { add("session_started"); }
  void session_ended(FeatureHost&, std::string_view reason) override { add(fmt::format("session_ended {}", reason)); }
  bool control(FeatureHost&, const corvane::v1::Control& msg) override {
    add(fmt::format("control {}", static_cast<int>(msg.msg_case())));
    return takes_controls;
  }
  bool event(FeatureHost&, FeatureEvent&) override {
    add("event");
    return true;
  }
  void tick(FeatureHost&, TickStep step, std::uint64_t) override {
    if (log_ticks) add(fmt::format("tick {}", static_cast<int>(step)));
  }
  void shutdown(FeatureHost&, ShutdownStep step) override { add(fmt::format("shutdown {}", static_cast<int>(step))); }
  std::optional<UiReply> ui_request(FeatureHost&, const ui::UiRequest& r) override {
    if (!takes_ping || !std::holds_alternative<ui::req::Ping>(r)) return std::nullopt;
    add("ui_request");
    return UiReply(nlohmann::json("feature pong"));
  }
  void settings_applied(FeatureHost&, const config::Config&) override { add("settings_applied"); }
  void snapshot(const FeatureHost&, ui::AppState& s) const override { s.location = snapshot_location; }
  bool busy(const FeatureHost&) const override { return is_busy; }

  std::vector<std::string> offered;
  bool takes_controls = false;
  bool takes_ping = false;
  bool log_ticks = false;
  bool is_busy = false;
  std::string snapshot_location = "local";

private:
  void add(std::string what) {
    if (log_) log_->add(fmt::format("feature.{}", what));
  }
  std::shared_ptr<CallLog> log_;
  std::string name_;
};

// A request the engine passes to the UI request service unchanged.
inline ui::UiRequest ping_request() { return ui::UiRequest(ui::req::Ping{}); }

// An engine record with fakes, a manual clock and two io_contexts the test runs by hand: one
// for the loop, one standing in for the blocking pool.
struct Harness {
  ManualClock clock;
  asio::io_context loop_io{1};
  asio::io_context pool_io{1};
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeEndpoint> endpoint =
      std::make_shared<FakeEndpoint>(asio::ip::udp::endpoint(asio::ip::make_address("192.168.1.10"), 47820), log);
  std::shared_ptr<FakePeers> peers = std::make_shared<FakePeers>();
  std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>(log);
  std::unique_ptr<Engine> engine;
  EventReceiver rx;
  EventSender tx;

  Harness() {
    engine = std::make_unique<Engine>();
    auto [t, r] = EventChannel::create();
    tx = t;
    rx = std::move(r);
    Engine& e = *engine;
    e.clock = &clock;
    e.executor = loop_io.get_executor();
    e.blocking = pool_io.get_executor();
    e.events = std::move(t);
    e.endpoint = endpoint;
    e.bound_addr = asio::ip::udp::endpoint(asio::ip::make_address("192.168.1.10"), 47820);
    e.peers = peers;
    e.device_id = "11111111-2222-3333-4444-555555555555";
    e.version = std::string(version_text());
    e.next_dial_at = clock.now();
    e.last_publish = clock.now();
    e.started_at = clock.now();
    e.host = make_feature_host(e);
  }

  // Adds a feature after those installed before it.
  template <class F>
  std::shared_ptr<F> install(std::shared_ptr<F> feature) {
    engine->features.push_back(feature);
    return feature;
  }

  // Connections end on the net thread, which posts their last completions into these
  // contexts: it must be done with them before they go away.
  ~Harness() {
    engine.reset();
    for (int i = 0; i < 2; ++i) {
      std::promise<void> idle;
      net::detail::net_post([&idle] { idle.set_value(); });
      idle.get_future().wait();
    }
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  Engine& e() { return *engine; }

  // Moves the record into a running loop; afterwards only events reach it.
  void start_loop() { asio::co_spawn(loop_io, engine_loop(std::move(engine), std::move(rx)), asio::detached); }
  // Handles everything queued on the loop (not the pool).
  void run() {
    loop_io.restart();
    loop_io.poll();
  }
  // Runs the blocking jobs that were posted, then what they posted back.
  void run_pool() {
    pool_io.restart();
    pool_io.poll();
  }
  // Takes the events the engine (or its jobs) posted, when no loop runs.
  std::vector<EngineEvent> drain() {
    std::vector<EngineEvent> out;
    while (auto ev = rx.try_recv()) out.push_back(std::move(*ev));
    return out;
  }
  // Drains and handles every queued event on the record directly.
  void handle_queued() {
    for (auto& ev : drain()) handle_engine_event(*engine, std::move(ev));
  }
  void attach_session(std::shared_ptr<SessionLink> link) {
    SessionSlot s;
    s.link = std::move(link);
    s.last_heard = clock.now();
    engine->session = std::move(s);
    engine->phase = Phase::Connected;
  }
};

// An address of the LAN on the default port, as tests write it.
inline asio::ip::udp::endpoint ep(const char* ip, std::uint16_t port = 47820) {
  return {asio::ip::make_address(ip), port};
}

}  // namespace cv::engine::test
