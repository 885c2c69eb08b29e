#include "engine/pairing_flow.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/temp_dir_for_test.hpp"
#include "engine/net_layer.hpp"
#include "engine/pairing_requests.hpp"
#include "engine/test_support.hpp"
#include "net/testing/fake_transport.hpp"
#include "net/pairing_exchange.hpp"
#include "net/testing/pairing_test_util.hpp"
#include "net/testing/transport_test_util.hpp"
#include "net/pairing_window.hpp"
#include "net/peer_store.hpp"
#include "net/spake2.hpp"
#include "proto/frame.hpp"
#include "net/transport.hpp"
#include "net/uuid.hpp"

// g++ 12 sees asio's coroutine-frame operator new inlined down to the global one and then
// reports the frame's own operator delete as mismatched; the pair is asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace cv::engine {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using test::Harness;
using ConnectResult = std::expected<net::Connection, net::NetError>;

std::shared_ptr<const net::Identity> fresh_identity() {
  return std::make_shared<const net::Identity>(*net::generate_identity_cert());
}

const udp::endpoint kAddrA(asio::ip::make_address("192.168.1.20"), 47820);

std::vector<ui::ev::PairingResult> take_results(UiPushSubscriber& sub) {
  std::vector<ui::ev::PairingResult> out;
  while (auto item = sub.try_recv()) {
    auto* msg = std::get_if<UiPushMessage>(&*item);
    if (!msg) continue;
    auto* event = std::get_if<UiEventPtr>(msg);
    if (!event || !*event) continue;
    if (auto* r = std::get_if<ui::ev::PairingResult>(event->get())) out.push_back(*r);
  }
  return out;
}

// One engine record with pairing installed, driven by hand.
struct Node {
  Harness h;
  std::shared_ptr<const net::Identity> id = fresh_identity();
  UiPushSubscriber ui;
  std::vector<ui::ev::PairingResult> results;
  std::vector<std::shared_ptr<net::FakeLink>> links;

  explicit Node(std::string name) {
    Engine& e = h.e();
    e.identity = id;
    e.device_id = net::to_string(id->device_id);
    e.config.device.name = std::move(name);
    install_pairing(e.hooks);
    ui = e.ui_push.subscribe();
  }
  Engine& e() { return h.e(); }
  std::string device_id() const { return net::to_string(id->device_id); }
  UiReply request(ui::UiRequest r) { return h.e().hooks.ui_request(h.e(), r); }
  // A short slice of the loop, the pool's jobs, then the events they posted.
  void step() {
    h.loop_io.restart();
    h.loop_io.run_for(2ms);
    h.run_pool();
    h.handle_queued();
    for (auto& r : take_results(ui)) results.push_back(std::move(r));
  }
  // A pairing connection from `from` arriving at this engine; the dialling end is returned.
  net::Connection incoming_from(const net::Identity& from) {
    net::FakeLinkOptions o;
    o.alpn = std::string(net::kAlpnPairing);
    o.client_cert = from.cert_der;
    o.server_cert = id->cert_der;
    auto link = std::make_shared<net::FakeLink>(o);
    links.push_back(link);
    h.e().hooks.pairing_incoming(h.e(), std::move(link->server));
    return std::move(link->client);
  }
};

template <class... N>
bool drive_until(const std::function<bool()>& done, N&... nodes) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    (nodes.step(), ...);
    if (done()) return true;
  }
  return false;
}

std::string shown_code(Node& n) {
  auto reply = n.request(ui::req::StartPairing{});
  EXPECT_TRUE(reply);
  return reply ? (*reply)["code"].get<std::string>() : std::string();
}

// B's engine reaches A's engine through its endpoint: each dial is a pairing connection
// that A's engine receives.
void connect_nodes(Node& b, Node& a) {
  b.h.endpoint->connector = [&a, &b](udp::endpoint, std::string) -> asio::awaitable<ConnectResult> {
    co_return a.incoming_from(*b.id);
  };
}

ui::req::PairWith pair_with(std::string code, std::string address = "192.168.1.20") {
  ui::req::PairWith r;
  r.address = std::move(address);
  r.code = std::move(code);
  return r;
}

TEST(PairingFlow, TwoEnginesPairStoreEachOtherAndDialAtOnce) {
  Node a("Desktop-PC"), b("Laptop");
  connect_nodes(b, a);
  a.e().next_dial_at = a.h.clock.now() + 10s;
  a.e().backoff.current = 4s;
  a.e().dial_tie_break_done = true;
  const auto code = shown_code(a);
  ASSERT_EQ(code.size(), 6u);
  auto started = b.request(pair_with(code));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (nlohmann::json{{"started", true}}));

  ASSERT_TRUE(drive_until([&] { return !a.results.empty() && !b.results.empty(); }, a, b));
  ASSERT_EQ(a.results.size(), 1u);
  ASSERT_EQ(b.results.size(), 1u);
  EXPECT_EQ(a.results[0], (ui::ev::PairingResult{true, "Gekoppelt", "Laptop"}));
  EXPECT_EQ(b.results[0], (ui::ev::PairingResult{true, "Gekoppelt", "Desktop-PC"}));

  ASSERT_EQ(a.h.peers->peers.size(), 1u);
  EXPECT_EQ(a.h.peers->peers[0].id, b.device_id());
  EXPECT_EQ(a.h.peers->peers[0].name, "Laptop");
  EXPECT_EQ(a.h.peers->fingerprints[0], b.id->fingerprint);
  EXPECT_FALSE(a.h.peers->peers[0].last_ip) << "the code-showing side learns no address";
  ASSERT_EQ(b.h.peers->peers.size(), 1u);
  EXPECT_EQ(b.h.peers->peers[0].id, a.device_id());
  EXPECT_EQ(b.h.peers->fingerprints[0], a.id->fingerprint);
  EXPECT_EQ(b.h.peers->peers[0].last_ip, "192.168.1.20");
  EXPECT_EQ(b.h.peers->peers[0].last_port, 47820);

  // The window is gone, the new partner is due to be dialled now with a fresh back-off.
  EXPECT_FALSE(a.e().pairing_window);
  EXPECT_TRUE(a.e().pairing_code.empty());
  EXPECT_LE(a.e().next_dial_at, a.h.clock.now());
  EXPECT_EQ(a.e().backoff.current, a.e().backoff.initial);
  EXPECT_FALSE(a.e().dial_tie_break_done);
  EXPECT_TRUE(a.e().warnings.entries().empty());
  ASSERT_EQ(b.h.endpoint->dials.size(), 1u);
  EXPECT_EQ(b.h.endpoint->dials[0].first, kAddrA);
  EXPECT_EQ(b.h.endpoint->dials[0].second, net::kAlpnPairing);
}

TEST(PairingFlow, NoWindowRefusesThePairingConnection) {
  Node a("Desktop-PC");
  auto client = a.incoming_from(*fresh_identity());
  std::optional<net::CloseCause> cause;
  asio::co_spawn(a.h.loop_io, [&]() -> asio::awaitable<void> { cause = co_await client.closed(); }, asio::detached);
  ASSERT_TRUE(drive_until([&] { return cause.has_value(); }, a));
  EXPECT_EQ(cause->code, 1027u);
  EXPECT_EQ(cause->reason, "not pairing");

  // A cancelled window refuses the same way.
  shown_code(a);
  ASSERT_TRUE(a.request(ui::req::CancelPairing{}));
  EXPECT_EQ(*a.request(ui::req::CancelPairing{}), ui::ok_value());
  auto again = a.incoming_from(*fresh_identity());
  cause.reset();
  asio::co_spawn(a.h.loop_io, [&]() -> asio::awaitable<void> { cause = co_await again.closed(); }, asio::detached);
  ASSERT_TRUE(drive_until([&] { return cause.has_value(); }, a));
  EXPECT_EQ(cause->reason, "not pairing");
  EXPECT_TRUE(a.results.empty());
}

// Side B run by hand against the engine of side A.
struct Guess {
  std::optional<std::expected<net::PairedPartner, net::NetError>> result;
};
std::shared_ptr<Guess> guess(Node& a, const std::shared_ptr<const net::Identity>& b, std::string code) {
  auto g = std::make_shared<Guess>();
  auto conn = a.incoming_from(*b);
  asio::co_spawn(
      a.h.loop_io,
      [g, conn, b, code]() -> asio::awaitable<void> {
        g->result = co_await net::pairing_exchange_b(conn, b, "Laptop", code);
        conn.close(0, "done");
      },
      asio::detached);
  return g;
}

std::string wrong_code(const std::string& right, int i) {
  std::string c = fmt::format("{:06}", (std::stoi(right) + 1 + i) % 1000000);
  return c;
}

TEST(PairingFlow, ThreeWrongCodesLockTheWindowAndTheRightCodeWaitsForTheLockToEnd) {
  Node a("Desktop-PC");
  const auto code = shown_code(a);
  auto b = fresh_identity();
  for (int i = 0; i < 3; ++i) {
    auto g = guess(a, b, wrong_code(code, i));
    // The third wrong code is followed by the lock it starts.
    const std::size_t told = i < 2 ? i + 1 : 4;
    ASSERT_TRUE(drive_until([&] { return g->result && a.results.size() == told; }, a));
    EXPECT_EQ(a.results[i].message, "pairing failed: Falscher Code");
    EXPECT_FALSE(a.results[i].ok);
    ASSERT_FALSE(*g->result);
    EXPECT_EQ(g->result->error().display(), "pairing failed: Falscher Code");
  }
  EXPECT_EQ(a.results.back(), (ui::ev::PairingResult{false, "pairing is locked for 60 s after too many wrong codes", {}}));
  auto refused = guess(a, b, code);
  ASSERT_TRUE(drive_until([&] { return refused->result && a.results.size() == 5; }, a));
  EXPECT_EQ(a.results.back().message, "pairing is locked for 60 s after too many wrong codes");
  ASSERT_FALSE(*refused->result);
  EXPECT_EQ(refused->result->error().kind, net::NetError::Kind::Frame);
  EXPECT_TRUE(a.e().pairing_window) << "a refusal keeps the window";

  a.h.clock.advance(59s);
  auto still = guess(a, b, code);
  ASSERT_TRUE(drive_until([&] { return still->result && a.results.size() == 6; }, a));
  EXPECT_EQ(a.results.back().message, "pairing is locked for 1 s after too many wrong codes");

  a.h.clock.advance(1s);
  auto right = guess(a, b, code);
  ASSERT_TRUE(drive_until([&] { return right->result && a.results.size() == 7; }, a));
  ASSERT_TRUE(*right->result) << right->result->error().display();
  EXPECT_EQ(a.results.back(), (ui::ev::PairingResult{true, "Gekoppelt", "Laptop"}));
  EXPECT_TRUE(a.h.peers->peers.size() == 1 && a.h.peers->peers[0].id == net::to_string(b->device_id));
}

// Twenty wrong codes at once: three are checked, the rest refused while they are; the lock the
// third starts reaches the UI and the log, though the burst's first refusal said that another
// code was being checked and the refusals after it are only counted.
TEST(PairingFlow, TwentyParallelWrongCodesInOneWindowGetAtMostThreeEvaluated) {
  std::vector<ui::ev::PairingResult> results;
  std::vector<std::shared_ptr<Guess>> guesses;
  const auto all = net::testing::logged_during([&] {
  Node a("Desktop-PC");
  const auto code = shown_code(a);
  constexpr int kAttempts = 20;
  for (int i = 0; i < kAttempts; ++i) guesses.push_back(guess(a, fresh_identity(), wrong_code(code, i)));
  // The three evaluated guesses each reach the UI, and the lock; the refusals of the rest are
  // one burst, of which only the first is shown.
  ASSERT_TRUE(drive_until(
      [&] {
        if (a.results.size() < 5) return false;
        for (auto& g : guesses)
          if (!g->result) return false;
        return true;
      },
      a));
  for (int i = 0; i < 20; ++i) a.step();
  results = a.results;

  // The right code is refused while the lock holds.
  auto right = guess(a, fresh_identity(), code);
  ASSERT_TRUE(drive_until([&] { return right->result.has_value(); }, a));
  EXPECT_FALSE(*right->result);
  EXPECT_EQ(right->result->error().kind, net::NetError::Kind::Frame);
  EXPECT_EQ(a.h.peers->peers.size(), 0u);
  });
  if (HasFatalFailure()) return;
  int evaluated = 0, refusals = 0, locks = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    EXPECT_FALSE(r.ok);
    if (r.message == "pairing failed: Falscher Code") {
      ++evaluated;
    } else if (evaluated == 3 && r.message == "pairing is locked for 60 s after too many wrong codes") {
      ++locks;  // right after the third wrong code
    } else {
      EXPECT_TRUE(r.message.starts_with("pairing is locked for ") ||
                  r.message == "pairing failed: Ein anderer Code wird gerade geprüft")
          << r.message;
      ++refusals;
    }
  }
  EXPECT_EQ(evaluated, 3);
  EXPECT_EQ(locks, 1);
  EXPECT_EQ(refusals, 1);
  ASSERT_TRUE(all) << "logging could not be set up";
  EXPECT_NE(all->find("pairing code locked after too many wrong codes"), std::string::npos) << *all;
  const auto warn = all->rfind('\n', all->find("pairing code locked after too many wrong codes"));
  EXPECT_NE(all->substr(warn == std::string::npos ? 0 : warn, 80).find("WARN"), std::string::npos)
      << "the lock is a warning, not a debug line";
  int answered = 0;
  for (auto& g : guesses) {
    ASSERT_FALSE(*g->result);
    if (g->result->error().display() == "pairing failed: Falscher Code") ++answered;
    else EXPECT_EQ(g->result->error().kind, net::NetError::Kind::Frame) << "refused after SPAKE2 began";
  }
  EXPECT_EQ(answered, 3);
}

// Three guesses that are never confirmed hold every strike while they are checked: the laptop
// with the right code is refused meanwhile, told (in the log and the UI) that another code is
// being checked, not that the code is locked; once they time out, they count as wrong codes and
// lock it for 60 s.
TEST(PairingFlow, GuessesStillBeingCheckedRefuseTheRightCodeWithoutALock) {
  const auto saved = pairing_limits_a;
  pairing_limits_a = {2000ms, 2000ms};
  const auto all = net::testing::logged_during([&] {
    Node a("Desktop-PC");
    const auto code = shown_code(a);
    std::vector<net::Connection> stalls;
    auto sent = std::make_shared<int>(0);
    for (int i = 0; i < 3; ++i) {
      stalls.push_back(a.incoming_from(*fresh_identity()));
      asio::co_spawn(a.h.loop_io, [c = stalls.back(), sent]() -> asio::awaitable<void> {
        auto st = co_await c.open_bidi();
        if (!st) co_return;
        auto spake = net::Spake2::for_pairing(net::SpakeSide::B, "000000");
        proto::v1::PairSpake m;
        auto msg = spake.message();
        m.set_msg(std::string(msg.begin(), msg.end()));
        if (co_await proto::write_pair_spake(st->send, m)) ++*sent;
        auto reply = co_await proto::read_typed_frame<proto::v1::PairSpake>(st->recv, 1024);  // A's answer; never confirmed
        (void)reply;
        (void)co_await c.closed();
      }, asio::detached);
    }
    // A's answers show that it took the three guesses.
    ASSERT_TRUE(drive_until([&] { return *sent == 3; }, a));
    for (int i = 0; i < 50; ++i) a.step();
    auto right = guess(a, fresh_identity(), code);
    ASSERT_TRUE(drive_until([&] { return right->result.has_value() && !a.results.empty(); }, a));
    EXPECT_FALSE(*right->result);
    ASSERT_EQ(a.results.size(), 1u);
    EXPECT_EQ(a.results[0].message, "pairing failed: Ein anderer Code wird gerade geprüft");
    EXPECT_TRUE(a.e().pairing_window) << "nothing is locked or used";
    // The stalled guesses run out: three wrong codes, and the 60 s lock, told as it starts.
    ASSERT_TRUE(drive_until([&] { return a.results.size() == 5; }, a));
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(a.results[i].message, "pairing failed: keine Bestätigung innerhalb der Frist");
    EXPECT_EQ(a.results[4].message, "pairing is locked for 60 s after too many wrong codes");
    auto window = std::static_pointer_cast<net::PairingWindow>(a.e().pairing_window);
    ASSERT_TRUE(window);
    auto check = window->check();
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().kind, net::NetError::Kind::Locked);
    // The right code meets the lock; one burst of refusals reaches the UI once, so the log has it.
    auto locked = guess(a, fresh_identity(), code);
    ASSERT_TRUE(drive_until([&] { return locked->result.has_value(); }, a));
    EXPECT_FALSE(*locked->result);
  });
  pairing_limits_a = saved;
  if (HasFatalFailure()) return;
  ASSERT_TRUE(all) << "logging could not be set up";
  EXPECT_NE(all->find("Ein anderer Code wird gerade geprüft"), std::string::npos) << *all;
  const auto first_lock = all->find("pairing is locked for ");
  const auto in_flight = all->find("Ein anderer Code wird gerade geprüft");
  EXPECT_NE(first_lock, std::string::npos) << *all;
  EXPECT_GT(first_lock, in_flight) << "no lock is reported before the third wrong code";
  EXPECT_NE(all->find("pairing connection refused; more"), std::string::npos) << "the refusal is warned about";
}

// Strangers' connections that never send a guess, more of them than there are strikes and
// coming back as each is closed: they hold nothing, so the laptop with the code pairs; none of
// them reaches the UI, and the log has one warning for the whole burst.
TEST(PairingFlow, SilentStrangersNeitherLockThePairingNorReachTheUi) {
  const auto saved = pairing_limits_a;
  pairing_limits_a = {150ms, 150ms};
  std::vector<std::optional<net::CloseCause>> closes;
  std::vector<std::shared_ptr<Guess>> paired;
  const auto all = net::testing::logged_during([&] {
    Node a("Desktop-PC");
    const auto code = shown_code(a);
    std::vector<net::Connection> strangers;
    closes.reserve(64);
    auto connect_stranger = [&] {
      strangers.push_back(a.incoming_from(*fresh_identity()));
      closes.emplace_back();
      asio::co_spawn(a.h.loop_io,
                     [&closes, c = strangers.back(), i = closes.size() - 1]() -> asio::awaitable<void> {
                       closes[i] = co_await c.closed();
                     },
                     asio::detached);
    };
    for (int i = 0; i < 5; ++i) connect_stranger();
    // Each stranger comes back as soon as it is closed, for two rounds.
    ASSERT_TRUE(drive_until(
        [&] {
          const std::size_t before = closes.size();
          for (std::size_t i = 0; i < before; ++i)
            if (closes[i] && closes.size() < 15 && i + 5 >= before) connect_stranger();
          return closes.size() == 15;
        },
        a));
    auto right = guess(a, fresh_identity(), code);
    ASSERT_TRUE(drive_until([&] { return right->result.has_value() && !a.results.empty(); }, a));
    paired.push_back(right);
    ASSERT_TRUE(drive_until([&] {
      for (auto& c : closes)
        if (!c) return false;
      return true;
    }, a));
    EXPECT_EQ(a.results.size(), 1u);
    EXPECT_TRUE(a.results[0].ok) << a.results[0].message;
  });
  pairing_limits_a = saved;
  if (HasFatalFailure()) return;
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_TRUE(*paired[0]->result) << paired[0]->result->error().display();
  for (auto& c : closes) EXPECT_EQ(c->reason, "done");
  ASSERT_TRUE(all) << "logging could not be set up";
  std::size_t warnings = 0;
  for (auto at = all->find("pairing connection refused; more"); at != std::string::npos;
       at = all->find("pairing connection refused; more", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << *all;
  EXPECT_NE(all->find("kein Code innerhalb der Frist"), std::string::npos);
}

// Strangers on a code that has just paired: a guess that arrives after the pairing is refused as
// the code is used, and one left silent is closed at its limit. Neither is a pairing result: after
// "Gekoppelt" the UI hears nothing more of them.
TEST(PairingFlow, NoFailureReachesTheUiAfterTheCodePaired) {
  const auto saved = pairing_limits_a;
  pairing_limits_a = {1500ms, 1500ms};
  Node a("Desktop-PC");
  const auto code = shown_code(a);
  // Connected while the code is shown; their guesses come once the laptop has paired.
  auto late = a.incoming_from(*fresh_identity());
  auto silent = a.incoming_from(*fresh_identity());
  auto go = std::make_shared<bool>(false);
  auto late_done = std::make_shared<bool>(false), silent_done = std::make_shared<bool>(false);
  asio::co_spawn(a.h.loop_io, [late, go, late_done]() -> asio::awaitable<void> {
    auto st = co_await late.open_bidi();
    while (st && !*go) co_await net::testing::sleep_for(1ms);
    if (st) {
      auto spake = net::Spake2::for_pairing(net::SpakeSide::B, "000000");
      proto::v1::PairSpake m;
      auto msg = spake.message();
      m.set_msg(std::string(msg.begin(), msg.end()));
      (void)co_await proto::write_pair_spake(st->send, m);
    }
    (void)co_await late.closed();
    *late_done = true;
  }, asio::detached);
  asio::co_spawn(a.h.loop_io, [silent, silent_done]() -> asio::awaitable<void> {
    (void)co_await silent.closed();
    *silent_done = true;
  }, asio::detached);
  auto right = guess(a, fresh_identity(), code);
  ASSERT_TRUE(drive_until([&] { return right->result && !a.results.empty(); }, a));
  ASSERT_TRUE(*right->result) << right->result->error().display();
  *go = true;
  ASSERT_TRUE(drive_until([&] { return *late_done && *silent_done; }, a));
  for (int i = 0; i < 20; ++i) a.step();
  pairing_limits_a = saved;
  ASSERT_EQ(a.results.size(), 1u) << a.results.back().message;
  EXPECT_EQ(a.results[0], (ui::ev::PairingResult{true, "Gekoppelt", "Laptop"}));
}

// The code-showing side stores the partner before the other side may report success: when it
// cannot, the pairing fails on both sides, each saying why, and it keeps the partner it had.
TEST(PairingFlow, APartnerTheCodeShowingSideCannotSaveFailsThePairingOnBothSides) {
  Node a("Desktop-PC"), b("Laptop");
  connect_nodes(b, a);
  const PeerInfo former{"99999999-8888-7777-6666-555555555555", "Old", std::nullopt, std::nullopt};
  a.h.peers->peers = {former};
  a.h.peers->fail_writes = true;
  ASSERT_TRUE(b.request(pair_with(shown_code(a))));
  ASSERT_TRUE(drive_until([&] { return !a.results.empty() && !b.results.empty(); }, a, b));

  EXPECT_FALSE(a.results[0].ok);
  EXPECT_NE(a.results[0].message.find("nicht gespeichert (io: cannot write peers.toml)"), std::string::npos)
      << a.results[0].message;
  EXPECT_NE(a.results[0].message.find("bisherige Partner bleibt gekoppelt"), std::string::npos) << a.results[0].message;
  ASSERT_EQ(a.e().warnings.entries().size(), 1u);
  EXPECT_EQ(a.e().warnings.entries()[0].code, kWarningPeersSave);
  ASSERT_EQ(a.h.peers->peers.size(), 1u);
  EXPECT_EQ(a.h.peers->peers[0].id, former.id);

  EXPECT_EQ(b.results[0], (ui::ev::PairingResult{false, "pairing failed: " + std::string(net::kReasonNotStored), std::nullopt}));
  EXPECT_TRUE(b.h.peers->peers.empty());
}

// The code-entering side stores the partner once the exchange is over: one it cannot write is
// held in memory, with a warning.
TEST(PairingFlow, APartnerTheCodeEnteringSideCannotSaveIsKeptInMemoryWithAWarning) {
  Node a("Desktop-PC"), b("Laptop");
  connect_nodes(b, a);
  b.h.peers->fail_writes = true;
  ASSERT_TRUE(b.request(pair_with(shown_code(a))));
  ASSERT_TRUE(drive_until([&] { return !a.results.empty() && !b.results.empty(); }, a, b));

  ASSERT_TRUE(b.results[0].ok);
  EXPECT_EQ(b.results[0].message, "Gekoppelt, aber nicht gespeichert: io: cannot write peers.toml");
  ASSERT_EQ(b.e().warnings.entries().size(), 1u);
  EXPECT_EQ(b.e().warnings.entries()[0].code, kWarningPeersSave);
  ASSERT_EQ(b.h.peers->peers.size(), 1u) << "the partner is held in memory";
  EXPECT_EQ(b.h.peers->peers[0].id, a.device_id());

  EXPECT_EQ(a.results[0], (ui::ev::PairingResult{true, "Gekoppelt", b.e().config.device.name}));
  EXPECT_EQ(a.h.peers->peers.size(), 1u);
}

TEST(PairingFlow, ANewPartnerEndsTheSessionWithTheFormerOne) {
  for (bool same_partner : {false, true}) {
    SCOPED_TRACE(same_partner ? "paired again with the session's partner" : "a different partner");
    Node a("Desktop-PC"), b("Laptop");
    connect_nodes(b, a);
    auto old = std::make_shared<test::RecordingSession>(7);
    a.h.attach_session(old);
    a.e().session->hello.set_device_id(same_partner ? b.device_id() : "99999999-8888-7777-6666-555555555555");
    a.h.peers->peers = {PeerInfo{"99999999-8888-7777-6666-555555555555", "Old", std::nullopt, std::nullopt}};
    ASSERT_TRUE(b.request(pair_with(shown_code(a))));
    ASSERT_TRUE(drive_until([&] { return !a.results.empty() && !b.results.empty(); }, a, b));
    ASSERT_TRUE(a.results[0].ok);
    ASSERT_EQ(a.h.peers->peers.size(), 1u);
    EXPECT_EQ(a.h.peers->peers[0].id, b.device_id());
    if (same_partner) {
      EXPECT_TRUE(a.e().session);
      EXPECT_TRUE(old->closes.empty());
    } else {
      EXPECT_FALSE(a.e().session);
      ASSERT_EQ(old->closes.size(), 1u);
      EXPECT_EQ(old->closes[0], (std::pair<std::uint32_t, std::string>{0, std::string(kReasonNewPartner)}));
      ASSERT_FALSE(old->sent.empty());
      EXPECT_EQ(old->sent.back().goodbye().reason(), kReasonNewPartner);
    }
  }
}

// --- dialling the device that shows the code ------------------------------------------------

struct DialRun {
  asio::io_context io;
  std::shared_ptr<test::FakeEndpoint> endpoint =
      std::make_shared<test::FakeEndpoint>(udp::endpoint(asio::ip::make_address("192.168.1.10"), 47820));
  EventReceiver rx;
  std::vector<std::shared_ptr<net::FakeLink>> links;

  // Runs one code-entering flow to its Paired event.
  std::optional<ev::Paired> run(PairingTarget target, HostResolver resolve = nullptr,
                                PairingDialTimes times = {std::chrono::milliseconds(40), std::chrono::milliseconds(400)}) {
    auto [tx, r] = EventChannel::create();
    rx = std::move(r);
    PairingFlowB flow;
    flow.target = std::move(target);
    flow.device_name = "Laptop";
    flow.code = "123456";
    flow.events = tx;
    flow.endpoint = endpoint;
    flow.identity = fresh_identity();
    flow.times = times;
    if (resolve) flow.resolve = std::move(resolve);
    flow.local_subnets = [] {
      return std::vector<std::pair<asio::ip::address_v4, std::uint8_t>>{{asio::ip::make_address_v4("192.168.1.10"), 24}};
    };
    asio::co_spawn(io, pairing_flow_b(std::move(flow)), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(5ms);
      if (auto e = rx.try_recv()) {
        if (auto* p = std::get_if<ev::Paired>(&*e)) return std::move(*p);
      }
    }
    return std::nullopt;
  }
  // A connection that answers; nobody runs side A on it, so the exchange then fails.
  ConnectResult answer() {
    auto link = std::make_shared<net::FakeLink>();
    links.push_back(link);
    link->server.close(0, "done");
    return std::move(link->client);
  }
};

using test::ep;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

const std::string kCheckHint =
    ". Bitte prüfen: beide Geräte im selben Netzwerk, Netzwerkprofil „Privat“ (die Firewall-Regel gilt nur dafür) und "
    "die IP-Adresse des anderen Geräts (steht in der Kopplungsansicht).";

TEST(PairingDial, OneAnsweringCandidateIsDialledAtOnceAndReported) {
  DialRun d;
  d.endpoint->connector = [&](udp::endpoint, std::string) -> asio::awaitable<ConnectResult> { co_return d.answer(); };
  auto p = d.run({{ep("192.168.1.20")}, {}});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->ok);  // nobody ran the exchange on the other end
  EXPECT_EQ(p->address, ep("192.168.1.20"));
  ASSERT_EQ(d.endpoint->dials.size(), 1u);
  EXPECT_EQ(d.endpoint->dials[0].second, net::kAlpnPairing);
}

TEST(PairingDial, FailedAttemptsAreListedInTheOrderTheyEnded) {
  DialRun d;
  const auto refused = net::NetError::connect({"connection refused"});
  d.endpoint->connector = [&](udp::endpoint to, std::string) -> asio::awaitable<ConnectResult> {
    // The first candidate fails after the second.
    if (to == ep("192.168.1.20")) co_await sleep_for(150ms);
    co_return std::unexpected(refused);
  };
  auto p = d.run({{ep("192.168.1.20"), ep("fd00::7", 5000)}, {}});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->ok);
  EXPECT_FALSE(p->address);
  EXPECT_FALSE(p->partner);
  EXPECT_EQ(p->message, "Keine Verbindung möglich. Versucht: [fd00::7]:5000: " + refused.display() +
                            " | 192.168.1.20:47820: " + refused.display() + kCheckHint);
}

// A device that answers but has no place for this laptop refuses it as busy: the laptop is told
// that and to try again shortly, not to check its network, whatever its other addresses did.
TEST(PairingDial, ARefusalForWantOfAPlaceSaysTheDeviceIsBusy) {
  DialRun d;
  const auto busy = net::NetError::connection({net::QuicConnectionError::Kind::ConnectionClosed, 0x2, "connection refused: busy"});
  const auto other = net::NetError::connection({net::QuicConnectionError::Kind::ConnectionClosed, 0x2, "connection refused"});
  d.endpoint->connector = [&](udp::endpoint to, std::string) -> asio::awaitable<ConnectResult> {
    co_return std::unexpected(to == ep("192.168.1.20") ? busy : other);
  };
  auto p = d.run({{ep("192.168.1.20"), ep("fd00::7", 5000)}, {}});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->ok);
  EXPECT_TRUE(p->message.starts_with(
      "Das Gerät, das den Code zeigt, ist gerade mit anderen Verbindungen ausgelastet. Bitte in ein paar Sekunden "
      "erneut versuchen. (Versucht: "))
      << p->message;
  EXPECT_NE(p->message.find("192.168.1.20:47820: " + busy.display()), std::string::npos) << p->message;
  EXPECT_EQ(p->message.find("Netzwerkprofil"), std::string::npos) << p->message;

  // A refusal of another reason still points at the network.
  DialRun plain;
  plain.endpoint->connector = [&](udp::endpoint, std::string) -> asio::awaitable<ConnectResult> { co_return std::unexpected(other); };
  auto q = plain.run({{ep("192.168.1.20")}, {}});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->message, "Keine Verbindung möglich. Versucht: 192.168.1.20:47820: " + other.display() + kCheckHint);
}

TEST(PairingDial, TheRaceIsStaggeredAndTheFirstToAnswerWins) {
  DialRun d;
  std::vector<std::pair<udp::endpoint, std::chrono::steady_clock::time_point>> starts;
  d.endpoint->connector = [&](udp::endpoint to, std::string) -> asio::awaitable<ConnectResult> {
    starts.emplace_back(to, std::chrono::steady_clock::now());
    if (to == ep("127.0.0.1")) co_return d.answer();
    co_await sleep_for(10s);  // still connecting when the winner answers
    co_return std::unexpected(net::NetError::connect({"late"}));
  };
  // Ranked: the local subnet first, then private, then loopback; duplicates and broadcast dropped.
  // The stagger's timers are armed after `begun`, and timers never end early.
  const auto begun = std::chrono::steady_clock::now();
  auto p = d.run({{ep("127.0.0.1"), ep("10.1.2.3"), ep("192.168.1.20"), ep("255.255.255.255"), ep("10.1.2.3")}, {}},
                 nullptr, {200ms, 5s});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->address, ep("127.0.0.1"));
  EXPECT_EQ(p->message.find("Keine Verbindung"), std::string::npos) << p->message;
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].first, ep("192.168.1.20"));
  EXPECT_EQ(starts[1].first, ep("10.1.2.3"));
  EXPECT_EQ(starts[2].first, ep("127.0.0.1"));
  EXPECT_GE(starts[1].second - begun, 200ms);
  EXPECT_GE(starts[2].second - begun, 400ms);
}

TEST(PairingDial, ASilentAddressEndsWithTheConnectTimeout) {
  DialRun d;
  d.endpoint->connector = [&](udp::endpoint, std::string) -> asio::awaitable<ConnectResult> {
    co_await sleep_for(20s);
    co_return std::unexpected(net::NetError::connect({"late"}));
  };
  auto p = d.run({{ep("192.168.1.20")}, {}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->message, "Keine Verbindung möglich. Versucht: 192.168.1.20:47820: tls: connect timeout" + kCheckHint);
}

TEST(PairingDial, HostTextsAreResolvedInOrderAfterTheAddresses) {
  DialRun d;
  std::vector<std::string> asked;
  auto resolve = [&](std::string host) -> asio::awaitable<std::vector<udp::endpoint>> {
    asked.push_back(host);
    if (host == "pc:47820") co_return std::vector<udp::endpoint>{ep("192.168.1.30")};
    co_return std::vector<udp::endpoint>{};
  };
  d.endpoint->connector = [&](udp::endpoint, std::string) -> asio::awaitable<ConnectResult> {
    co_return std::unexpected(net::NetError::connect({"refused"}));
  };
  auto p = d.run({{}, {"nowhere:1", "pc:47820"}}, resolve);
  ASSERT_TRUE(p);
  EXPECT_EQ(asked, (std::vector<std::string>{"nowhere:1", "pc:47820"}));
  ASSERT_EQ(d.endpoint->dials.size(), 1u);
  EXPECT_EQ(d.endpoint->dials[0].first, ep("192.168.1.30"));

  auto none = d.run({{}, {"nowhere:1"}}, resolve);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message, "Adresse nicht auflösbar");
  EXPECT_EQ(d.run({{ep("0.0.0.0"), ep("224.0.0.251")}, {}})->message, "Adresse nicht auflösbar");
}

// --- the pairing and peer requests ------------------------------------------------------------

TEST(PairingRequests, StartPairingShowsAFreshCodeInTheStateAndReplacesTheWindow) {
  Node a("Desktop-PC");
  auto first = a.request(ui::req::StartPairing{});
  ASSERT_TRUE(first);
  const auto code = (*first)["code"].get<std::string>();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }));
  const auto left = (*first)["seconds_left"].get<std::uint64_t>();
  EXPECT_TRUE(left == 119 || left == 120) << left;
  auto state = build_core_snapshot(a.e());
  ASSERT_TRUE(state->pairing);
  EXPECT_EQ(state->pairing->code, code);
  a.h.clock.advance(30s);
  EXPECT_EQ(build_core_snapshot(a.e())->pairing->seconds_left, 90u);

  // A second window takes the place of the first: the first code no longer pairs.
  std::string second;
  do second = (*a.request(ui::req::StartPairing{}))["code"].get<std::string>();
  while (second == code);
  auto b = fresh_identity();
  auto g = guess(a, b, code);
  ASSERT_TRUE(drive_until([&] { return g->result && !a.results.empty(); }, a));
  EXPECT_EQ(a.results.back().message, "pairing failed: Falscher Code");

  ASSERT_TRUE(a.request(ui::req::CancelPairing{}));
  EXPECT_FALSE(build_core_snapshot(a.e())->pairing);
}

TEST(PairingRequests, PairWithCandidatesAndCodeChecks) {
  Node b("Laptop");
  DiscoveredDevice pc;
  pc.id = "0190a6e2-1c3d-7a4b-8c5d-6e7f80910203";
  // A forger's announcement of the same id adds places that reach nobody: this machine, nowhere and
  // a group are never dialled (an address the user types is taken as typed).
  pc.addresses = {asio::ip::make_address("127.0.0.1"),   asio::ip::make_address("192.168.1.20"),
                  asio::ip::make_address("0.0.0.0"),     asio::ip::make_address("224.0.0.251"),
                  asio::ip::make_address("fe80::1"),     asio::ip::make_address("::1")};
  pc.port = 47000;
  b.e().discovered[pc.id] = pc;
  b.e().config.network.port = 47820;

  struct Case {
    std::optional<std::string> device_id, address;
    std::vector<udp::endpoint> addresses;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {std::nullopt, "192.168.1.20", {ep("192.168.1.20")}, {}},
      {std::nullopt, "192.168.1.20:5000", {ep("192.168.1.20", 5000)}, {}},
      {std::nullopt, "laptop", {}, {"laptop:47820"}},
      {std::nullopt, "laptop:9", {}, {"laptop:9"}},
      {std::nullopt, "10.0.0.1, fe80::2;[2001:db8::1]:7  ", {ep("10.0.0.1"), ep("fe80::2"), ep("2001:db8::1", 7)}, {}},
      {std::nullopt, " ,; ", {}, {}},
      // The discovered device's own addresses come first, whatever form its id is written in.
      {"{0190A6E2-1C3D-7A4B-8C5D-6E7F80910203}", "10.0.0.9", {ep("192.168.1.20", 47000), ep("fe80::1", 47000), ep("10.0.0.9")}, {}},
      {"0190a6e2-0000-7a4b-8c5d-6e7f80910203", std::nullopt, {}, {}},
      {"no uuid", std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.value_or("-"));
    ui::req::PairWith r;
    r.device_id = c.device_id;
    r.address = c.address;
    r.code = "123456";
    auto t = pair_with_target(b.e(), r);
    EXPECT_EQ(t.addresses, c.addresses);
    EXPECT_EQ(t.hosts, c.hosts);
  }

  for (const char* code : {" 123456 ", "\u00a0000042\t"}) EXPECT_TRUE(entered_code(code)) << code;
  for (const char* code : {"12345", "1234567", "12a456", "１２３４５６", ""}) EXPECT_FALSE(entered_code(code)) << code;

  // Candidates are checked before the code.
  ui::req::PairWith nothing;
  nothing.code = "x";
  EXPECT_EQ(b.request(nothing), UiReply(std::unexpected(std::string(kNoCandidate))));
  EXPECT_EQ(b.request(pair_with("12345")), UiReply(std::unexpected(std::string(kCodeFormat))));
  EXPECT_TRUE(b.h.endpoint->dials.empty());
}

TEST(PairingRequests, UnpairAndRename) {
  const std::string partner = "0190a6e2-1c3d-7a4b-8c5d-6e7f80910203";
  Node a("Desktop-PC");
  a.h.peers->peers = {PeerInfo{partner, "Laptop", std::nullopt, std::nullopt}};

  // Not a UUID: the reader's own text.
  auto bad = a.request(ui::req::Unpair{"abc"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), net::parse_uuid("abc").error());
  EXPECT_EQ(a.request(ui::req::RenamePeer{"abc", "x"}).error(), net::parse_uuid("abc").error());

  // An unknown id: nothing removed, nothing written.
  EXPECT_EQ(*a.request(ui::req::Unpair{"99999999-8888-7777-6666-555555555555"}), ui::ok_value());
  EXPECT_EQ(a.h.peers->writes, 0);

  // Rename keeps the name as given.
  EXPECT_EQ(*a.request(ui::req::RenamePeer{partner, " Mein Laptop "}), ui::ok_value());
  EXPECT_EQ(a.h.peers->peers[0].name, " Mein Laptop ");

  auto session = std::make_shared<test::RecordingSession>(3);
  a.h.attach_session(session);
  a.e().session->hello.set_device_id(partner);
  a.e().connected_once = true;

  // A removal that cannot be written fails: the partner stays paired, the session runs on and
  // the partner is told nothing.
  a.h.peers->fail_writes = true;
  auto failed = a.request(ui::req::Unpair{partner});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "io: cannot write peers.toml");
  EXPECT_EQ(a.h.peers->peers.size(), 1u);
  EXPECT_TRUE(a.e().session);
  EXPECT_TRUE(session->sent.empty());
  EXPECT_TRUE(session->closes.empty());
  EXPECT_TRUE(a.e().connected_once);
  EXPECT_FALSE(a.request(ui::req::RenamePeer{partner, "x"}));

  a.h.peers->fail_writes = false;
  EXPECT_EQ(*a.request(ui::req::Unpair{partner}), ui::ok_value());
  EXPECT_TRUE(a.h.peers->peers.empty());
  EXPECT_FALSE(a.e().session);
  ASSERT_EQ(session->sent.size(), 1u);
  EXPECT_EQ(session->sent[0].goodbye().reason(), "unpaired");
  EXPECT_EQ(session->closes, (std::vector<std::pair<std::uint32_t, std::string>>{{0, "unpaired"}}));
  EXPECT_FALSE(a.e().connected_once);
}

// With the real store: after a failed unpair the list in memory and peers.toml agree.
TEST(PairingRequests, FailedUnpairLeavesMemoryAndFileInAgreement) {
  cv::test::TempDir dir;
  const auto path = dir.path() / "peers.toml";
  auto store = net::PeerStore::load(path);
  ASSERT_TRUE(store);
  const auto partner = *net::parse_uuid("0190a6e2-1c3d-7a4b-8c5d-6e7f80910203");
  ASSERT_TRUE(store->upsert(net::Peer::make(partner, "Laptop", net::Fingerprint{})));
  Node a("Desktop-PC");
  a.e().peers = make_peer_directory(*store);
  std::filesystem::create_directories(dir.path() / "peers.tmp" / "blocker");
  auto r = a.request(ui::req::Unpair{net::to_string(partner)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("io: ")) << r.error();
  ASSERT_EQ(a.e().peers->list().size(), 1u);
  auto on_disk = net::PeerStore::load(path);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->list(), store->list());
}

TEST(PairingFlow, TheCodeIsNeverLogged) {
  std::string code;
  const auto all = net::testing::logged_during([&] {
    Node a("Desktop-PC"), b("Laptop");
    connect_nodes(b, a);
    code = shown_code(a);
    ASSERT_TRUE(b.request(pair_with(wrong_code(code, 0))));
    ASSERT_TRUE(drive_until([&] { return !a.results.empty() && !b.results.empty(); }, a, b));
    ASSERT_TRUE(b.request(pair_with(code)));
    ASSERT_TRUE(drive_until([&] { return a.results.size() == 2 && b.results.size() == 2; }, a, b));
    EXPECT_TRUE(b.results.back().ok);
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(all) << "logging could not be set up";
  EXPECT_NE(all->find("pairing window opened"), std::string::npos) << "nothing was logged at all";
  // The code as a number of its own (a timestamp may hold the same digits inside a longer run).
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (const auto& c : {code, wrong_code(code, 0)}) {
    for (auto at = all->find(c); at != std::string::npos; at = all->find(c, at + 1)) {
      const bool alone =
          (at == 0 || !is_digit((*all)[at - 1])) && (at + c.size() >= all->size() || !is_digit((*all)[at + c.size()]));
      EXPECT_FALSE(alone) << "logged: " << all->substr(at > 60 ? at - 60 : 0, 120);
    }
  }
}

}  // namespace
}  // namespace cv::engine
