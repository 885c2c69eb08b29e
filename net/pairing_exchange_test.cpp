#include "net/pairing_exchange.hpp"

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "net/testing/fake_transport.hpp"
#include "net/pairing_keys.hpp"
#include "net/testing/pairing_test_util.hpp"
#include "net/spake2.hpp"
#include "net/transport.hpp"
#include "net/testing/transport_test_util.hpp"
#include "proto/frame.hpp"

namespace cv::net {
namespace {

using namespace std::chrono_literals;
namespace v1 = proto::v1;
using Result = std::expected<PairedPartner, NetError>;

constexpr const char* kCode = "482913";
constexpr const char* kNameA = "Desktop-PC";
constexpr const char* kNameB = "Laptop";

std::shared_ptr<const Identity> id_a() {
  static const auto id = std::make_shared<const Identity>(*generate_identity_cert());
  return id;
}
std::shared_ptr<const Identity> id_b() {
  static const auto id = std::make_shared<const Identity>(*generate_identity_cert());
  return id;
}

// B dials (client), A accepts (server); each sees the other's certificate.
std::shared_ptr<FakeLink> pairing_link(std::chrono::milliseconds idle_timeout = TransportSettings{}.idle_timeout) {
  FakeLinkOptions o;
  o.settings.idle_timeout = idle_timeout;
  o.alpn = std::string(kAlpnPairing);
  o.client_cert = id_b()->cert_der;
  o.server_cert = id_a()->cert_der;
  return std::make_shared<FakeLink>(o);
}

using testing::run_async;
using testing::sleep_for;

std::string text(const Result& r) { return pairing_outcome(r).message; }
std::string str(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// --- our two sides, as the pairing tasks run them -------------------------------------

asio::awaitable<Result> side_a(Connection c, std::shared_ptr<PairingWindow> w, PairingCommit commit,
                               PairingAttempt* attempt = nullptr) {
  auto r = co_await pairing_exchange_a(c, id_a(), kNameA, w, commit, {}, attempt);
  co_await close_pairing_connection(c, kPairingLingerA);
  co_return r;
}

asio::awaitable<Result> side_b(Connection c, std::string code, std::chrono::milliseconds final_wait,
                               std::shared_ptr<bool> done, bool close = true) {
  auto r = co_await pairing_exchange_b(c, id_b(), kNameB, code, final_wait);
  if (done) *done = true;
  if (close) co_await close_pairing_connection(c, 0ms);
  co_return r;
}

struct Both {
  Result a, b;
};

Both pair_once(std::shared_ptr<PairingWindow> w, std::string code, PairingCommit commit = {},
               std::chrono::milliseconds final_wait = kPairingFinalWaitB, std::shared_ptr<bool> b_done = {}) {
  auto link = pairing_link();
  Both out;
  run_async([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (side_a(link->server, w, commit) && side_b(link->client, code, final_wait, b_done));
    out.a = std::move(a);
    out.b = std::move(b);
  });
  return out;
}

// Records what side A handed over for storing, and whether side B had already ended then.
struct CommitLog {
  std::vector<PairedPartner> stored;
  std::shared_ptr<bool> b_done = std::make_shared<bool>(false);
  bool b_done_at_commit = false;
  std::optional<NetError> fail_with;
  bool hold_until_b_done = false;
};

asio::awaitable<std::expected<void, NetError>> commit_into(std::shared_ptr<CommitLog> log, PairedPartner p) {
  log->b_done_at_commit = *log->b_done;
  if (log->hold_until_b_done)
    while (!*log->b_done) co_await sleep_for(5ms);
  if (log->fail_with) co_return std::unexpected(*log->fail_with);
  log->stored.push_back(std::move(p));
  co_return std::expected<void, NetError>{};
}

PairingCommit commit_to(std::shared_ptr<CommitLog> log) {
  return [log](const PairedPartner& p) { return commit_into(log, p); };
}

// --- scripted partners that break the rules where a test says so --------------------

asio::awaitable<std::expected<void, NetError>> write_raw(SendStream& s, std::span<const std::byte> body) {
  std::vector<std::byte> frame(proto::FRAME_PREFIX_LEN + body.size());
  proto::put_u32_le(frame.data(), static_cast<std::uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), frame.begin() + proto::FRAME_PREFIX_LEN);
  co_return co_await s.write_all(std::span<const std::byte>(frame));
}

// A PairSpake whose encoding is exactly `n` bytes (n >= 16388).
proto::Bytes spake_body_of_len(std::size_t n) {
  v1::PairSpake m;
  m.set_msg(std::string(n - 4, 'x'));  // tag byte and a three-byte length
  auto b = proto::encode_to_bytes(m);
  EXPECT_EQ(b.size(), n);
  return b;
}

v1::PairConfirm confirm_of(const Identity& self, const std::string& name, const ConfirmKey& key, char role,
                           const Fingerprint& partner_fp, std::string device_id) {
  v1::PairConfirm m;
  m.set_device_id(device_id);
  m.set_name(name);
  m.set_cert_fingerprint(str(self.fingerprint));
  m.set_mac(str(confirm_tag(key, role, self.fingerprint, partner_fp, device_id)));
  return m;
}

struct BScript {
  std::string code = kCode;
  std::optional<std::vector<std::uint8_t>> spake_msg;  // sent in place of the real message
  std::optional<std::size_t> spake_body_len;          // a PairSpake frame of this size instead
  std::function<void(v1::PairConfirm&, const ConfirmKey&)> tweak;
  bool accept = true;
  std::string refuse_reason;
  std::shared_ptr<bool> confirm_after;  // holds B's confirmation back until this is set
};

struct BSeen {
  std::optional<v1::PairConfirm> a_confirm;
  std::optional<v1::PairResult> a_result;
  bool a_finished = false;  // A ended its side cleanly after everything
  bool a_broke_off = false;
};

asio::awaitable<BSeen> scripted_b(Connection c, BScript s) {
  BSeen seen;
  auto st = co_await c.open_bidi();
  if (!st) co_return seen;
  auto spake = Spake2::for_pairing(SpakeSide::B, s.code);
  if (s.spake_body_len) {
    auto body = spake_body_of_len(*s.spake_body_len);
    (void)co_await write_raw(st->send, body);
  } else {
    v1::PairSpake m;
    m.set_msg(s.spake_msg ? str(*s.spake_msg) : str(spake.message()));
    (void)co_await proto::write_pair_spake(st->send, m);
  }
  auto theirs = co_await proto::read_typed_frame<v1::PairSpake>(st->recv);
  if (!theirs) co_return seen;
  auto shared = spake.finish(bytes(theirs->msg()));
  if (!shared) co_return seen;
  const auto key = derive_confirm_key(*shared);
  auto confirm = confirm_of(*id_b(), kNameB, key, kRoleEntering, id_a()->fingerprint, to_string(id_b()->device_id));
  if (s.tweak) s.tweak(confirm, key);
  if (s.confirm_after)
    while (!*s.confirm_after) co_await sleep_for(5ms);
  (void)co_await proto::write_pair_confirm(st->send, confirm);

  auto reply = co_await proto::read_frame_body(st->recv);
  if (!reply) co_return seen;
  if (auto m = proto::decode_message<v1::PairConfirm>(*reply); m && !m->mac().empty()) {
    seen.a_confirm = *m;
    (void)co_await proto::write_pair_result(st->send, [&] {
      v1::PairResult r;
      r.set_ok(s.accept);
      r.set_reason(s.refuse_reason);
      return r;
    }());
  } else if (auto r = proto::decode_message<v1::PairResult>(*reply)) {
    seen.a_result = *r;
  }
  (void)st->send.finish();
  std::array<std::byte, 1> probe{};
  auto end = co_await st->recv.async_read_some(probe);
  seen.a_finished = end && *end == 0;
  seen.a_broke_off = !end;
  co_return seen;
}

struct AScript {
  std::string code = kCode;
  std::optional<std::vector<std::uint8_t>> spake_msg;
  std::optional<std::size_t> spake_body_len;
  enum class Reply { Confirm, Raw, EndStream, ResetStream } reply = Reply::Confirm;
  std::function<void(v1::PairConfirm&, const ConfirmKey&)> tweak;
  proto::Bytes raw;  // the whole reply (prefix included) for Reply::Raw
  enum class After { Finish, Reset, ExtraData, HoldUntilBDone } after = After::Finish;
  std::shared_ptr<bool> b_done;
};

struct ASeen {
  std::optional<v1::PairConfirm> b_confirm;
  std::optional<v1::PairResult> b_result;
};

asio::awaitable<ASeen> scripted_a(Connection c, AScript s) {
  ASeen seen;
  auto st = co_await c.accept_bidi();
  if (!st) co_return seen;
  auto spake = Spake2::for_pairing(SpakeSide::A, s.code);
  auto theirs = co_await proto::read_typed_frame<v1::PairSpake>(st->recv);
  if (!theirs) co_return seen;
  if (s.spake_body_len) {
    (void)co_await write_raw(st->send, spake_body_of_len(*s.spake_body_len));
  } else {
    v1::PairSpake m;
    m.set_msg(s.spake_msg ? str(*s.spake_msg) : str(spake.message()));
    (void)co_await proto::write_pair_spake(st->send, m);
  }
  auto shared = spake.finish(bytes(theirs->msg()));
  if (!shared) co_return seen;
  const auto key = derive_confirm_key(*shared);
  auto b_confirm = co_await proto::read_typed_frame<v1::PairConfirm>(st->recv);
  if (!b_confirm) co_return seen;
  seen.b_confirm = *b_confirm;
  switch (s.reply) {
    case AScript::Reply::Confirm: {
      auto m = confirm_of(*id_a(), kNameA, key, kRoleShowing, id_b()->fingerprint, to_string(id_a()->device_id));
      if (s.tweak) s.tweak(m, key);
      (void)co_await proto::write_pair_confirm(st->send, m);
      break;
    }
    case AScript::Reply::Raw: (void)co_await st->send.write_all(std::span<const std::byte>(s.raw)); break;
    case AScript::Reply::EndStream: (void)st->send.finish(); co_return seen;
    case AScript::Reply::ResetStream: (void)st->send.reset(0); co_return seen;
  }
  if (auto r = co_await proto::read_typed_frame<v1::PairResult>(st->recv)) seen.b_result = *r;
  switch (s.after) {
    case AScript::After::Finish: (void)st->send.finish(); break;
    case AScript::After::Reset: (void)st->send.reset(0); break;
    case AScript::After::ExtraData: {
      const std::string extra = "more";
      (void)co_await st->send.write_all(bytes(extra));
      (void)st->send.finish();
      break;
    }
    case AScript::After::HoldUntilBDone:
      while (!*s.b_done) co_await sleep_for(5ms);
      (void)st->send.finish();
      break;
  }
  co_return seen;
}

asio::awaitable<BSeen> scripted_b_task(Connection c, BScript s) {
  auto seen = co_await scripted_b(c, std::move(s));
  co_await close_pairing_connection(c, 0ms);
  co_return seen;
}
asio::awaitable<ASeen> scripted_a_task(Connection c, AScript s) {
  auto seen = co_await scripted_a(c, std::move(s));
  co_await close_pairing_connection(c, kPairingLingerA);
  co_return seen;
}

struct AgainstB {
  Result a;
  BSeen b;
  PairingAttempt attempt;
};
AgainstB our_a_against(std::shared_ptr<PairingWindow> w, BScript script, PairingCommit commit = {}) {
  auto link = pairing_link();
  AgainstB out;
  run_async([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (side_a(link->server, w, commit, &out.attempt) && scripted_b_task(link->client, script));
    out.a = std::move(a);
    out.b = std::move(b);
  });
  return out;
}

struct AgainstA {
  Result b;
  ASeen a;
};
// B's connection is closed only once the scripted A has ended, so that what B sent last is seen
// (B's own close may overtake it, which the exchange allows).
AgainstA our_b_against(AScript script, std::chrono::milliseconds final_wait = kPairingFinalWaitB,
                       std::shared_ptr<bool> b_done = {}) {
  auto link = pairing_link();
  AgainstA out;
  run_async([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (scripted_a_task(link->server, script) &&
                            side_b(link->client, kCode, final_wait, b_done, /*close=*/false));
    link->client.close(0, kPairingCloseReason);
    out.a = std::move(a);
    out.b = std::move(b);
  });
  return out;
}

// How many wrong codes `w` holds since its last lock: the failures it still takes to lock it,
// taken from three. Leaves the window locked.
int strikes_counted(PairingWindow& w) {
  int added = 0;
  while (added < 3 && w.check()) {
    w.record_failure();
    ++added;
  }
  return 3 - added;
}

// --- both of our sides ------------------------------------------------------------------

TEST(PairingExchange, CorrectCodePairsBothSidesAndAStoresBeforeBReportsSuccess) {
  auto w = std::make_shared<PairingWindow>(kCode);
  auto log = std::make_shared<CommitLog>();
  auto r = pair_once(w, kCode, commit_to(log), kPairingFinalWaitB, log->b_done);
  ASSERT_TRUE(r.a) << r.a.error().display();
  ASSERT_TRUE(r.b) << r.b.error().display();
  EXPECT_EQ(pairing_outcome(r.a).message, "Gekoppelt");
  EXPECT_EQ(pairing_outcome(r.b).message, "Gekoppelt");

  EXPECT_EQ(r.a->id, id_b()->device_id);
  EXPECT_EQ(r.a->name, kNameB);
  EXPECT_EQ(r.a->fingerprint, id_b()->fingerprint);
  EXPECT_EQ(r.b->id, id_a()->device_id);
  EXPECT_EQ(r.b->name, kNameA);
  EXPECT_EQ(r.b->fingerprint, id_a()->fingerprint);

  ASSERT_EQ(log->stored.size(), 1u);
  EXPECT_EQ(log->stored[0].id, id_b()->device_id);
  EXPECT_FALSE(log->b_done_at_commit) << "B ended before A stored the partner";

  auto again = w->check();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "pairing failed: Code bereits verwendet");
}

TEST(PairingExchange, SecondAttemptOnAUsedWindowIsRefusedBeforeAnyFrame) {
  auto w = std::make_shared<PairingWindow>(kCode);
  ASSERT_TRUE(pair_once(w, kCode).a);
  auto r = pair_once(w, kCode);
  ASSERT_FALSE(r.a);
  EXPECT_EQ(text(r.a), "pairing failed: Code bereits verwendet");
  ASSERT_FALSE(r.b);
  EXPECT_EQ(r.b.error().kind, NetError::Kind::Frame) << text(r.b);
}

TEST(PairingExchange, ExpiredWindowIsRefusedBeforeAnyFrame) {
  ManualClock clock;
  auto w = std::make_shared<PairingWindow>(kCode, clock);
  clock.advance(kPairingWindowLife);
  auto r = pair_once(w, kCode);
  EXPECT_EQ(text(r.a), "pairing failed: Code abgelaufen");
  ASSERT_FALSE(r.b);
  EXPECT_EQ(r.b.error().kind, NetError::Kind::Frame) << text(r.b);
}

TEST(PairingExchange, WrongCodeIsRefusedOnBothSidesAndCountsOneStrike) {
  auto w = std::make_shared<PairingWindow>(kCode);
  auto log = std::make_shared<CommitLog>();
  auto r = pair_once(w, "482914", commit_to(log));
  EXPECT_EQ(text(r.a), "pairing failed: Falscher Code");
  EXPECT_EQ(text(r.b), "pairing failed: Falscher Code");
  EXPECT_TRUE(log->stored.empty());
  EXPECT_EQ(strikes_counted(*w), 1);
}

TEST(PairingExchange, ThreeWrongCodesLockTheWindowUntilTheLockRunsOut) {
  ManualClock clock;
  auto w = std::make_shared<PairingWindow>(kCode, clock);
  for (int i = 0; i < 3; ++i) {
    auto r = pair_once(w, "000000");
    EXPECT_EQ(text(r.a), "pairing failed: Falscher Code") << "attempt " << i;
    EXPECT_EQ(text(r.b), "pairing failed: Falscher Code") << "attempt " << i;
  }
  // The right code is refused at once while the lock holds, without a frame read.
  auto locked = pair_once(w, kCode);
  EXPECT_EQ(text(locked.a), "pairing is locked for 60 s after too many wrong codes");
  ASSERT_FALSE(locked.b);
  EXPECT_EQ(locked.b.error().kind, NetError::Kind::Frame);

  clock.advance(59500ms);
  EXPECT_EQ(text(pair_once(w, kCode).a), "pairing is locked for 1 s after too many wrong codes");

  clock.advance(500ms);
  auto after = pair_once(w, kCode);
  ASSERT_TRUE(after.a) << text(after.a);
  ASSERT_TRUE(after.b) << text(after.b);
}

// Each connection is its own task; all of them start before any partner speaks, so each
// guess is in flight at once. Only the three strikes the window has can be evaluated.
TEST(PairingExchange, TwentyParallelWrongCodesGetAtMostThreeEvaluated) {
  ManualClock clock;
  auto w = std::make_shared<PairingWindow>(kCode, clock);
  constexpr int kAttempts = 20;
  std::vector<std::shared_ptr<FakeLink>> links;
  for (int i = 0; i < kAttempts; ++i) links.push_back(pairing_link());
  std::vector<std::optional<Result>> a(kAttempts), b(kAttempts);

  asio::io_context ctx;
  for (int i = 0; i < kAttempts; ++i)
    asio::co_spawn(ctx, side_a(links[i]->server, w, {}), [&, i](std::exception_ptr, Result r) { a[i] = std::move(r); });
  for (int i = 0; i < kAttempts; ++i) {
    // Wrong codes that differ, as a guesser would try them.
    std::string guess = fmt::format("{:06}", 100000 + i);
    asio::co_spawn(ctx, side_b(links[i]->client, guess, kPairingFinalWaitB, {}),
                   [&, i](std::exception_ptr, Result r) { b[i] = std::move(r); });
  }
  ctx.run_for(60s);

  int evaluated = 0, refused_early = 0;
  for (int i = 0; i < kAttempts; ++i) {
    ASSERT_TRUE(a[i] && b[i]) << "attempt " << i << " did not end";
    const auto t = text(*a[i]);
    if (t == "pairing failed: Falscher Code") {
      ++evaluated;
      EXPECT_EQ(text(*b[i]), "pairing failed: Falscher Code");
    } else {
      // While three guesses are being checked the rest are told so; once they failed, the lock.
      ASSERT_TRUE(a[i]->error().kind == NetError::Kind::Locked ||
                  t == "pairing failed: Ein anderer Code wird gerade geprüft")
          << t;
      ++refused_early;
      // Refused before SPAKE2: B never saw an answer to its message.
      EXPECT_EQ(b[i]->error().kind, NetError::Kind::Frame) << text(*b[i]);
    }
  }
  EXPECT_EQ(evaluated, 3);
  EXPECT_EQ(refused_early, kAttempts - 3);
  auto c = w->check();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "pairing is locked for 60 s after too many wrong codes");
}

// --- side A's limits on partners that stall ---------------------------------------------

constexpr PairingLimitsA kShortLimits{150ms, 150ms};

struct AEnd {
  std::optional<Result> result;
  PairingAttempt attempt;
};

asio::awaitable<void> side_a_limited(Connection c, std::shared_ptr<PairingWindow> w, std::shared_ptr<AEnd> out) {
  out->result = co_await pairing_exchange_a(c, id_a(), kNameA, w, {}, kShortLimits, &out->attempt);
  co_await close_pairing_connection(c, kPairingLingerA);
}

// Strangers that stall at each point before their guess is complete; each ends when A closes.
enum class Stall { NoStream, PartialFrame, AfterSpake, BeforeResult };
asio::awaitable<void> stalling_b(Connection c, Stall how) {
  if (how != Stall::NoStream) {
    auto st = co_await c.open_bidi();
    if (!st) co_return;
    if (how == Stall::PartialFrame) {
      const std::array<std::byte, 3> part{std::byte{33}, std::byte{0}, std::byte{0}};
      (void)co_await st->send.write_all(std::span<const std::byte>(part));
    } else {
      // A real message with the right code: only the stall is wrong.
      auto spake = Spake2::for_pairing(SpakeSide::B, kCode);
      v1::PairSpake m;
      m.set_msg(str(spake.message()));
      (void)co_await proto::write_pair_spake(st->send, m);
      if (how == Stall::BeforeResult) {
        auto theirs = co_await proto::read_typed_frame<v1::PairSpake>(st->recv);
        if (!theirs) co_return;
        auto shared = spake.finish(bytes(theirs->msg()));
        if (!shared) co_return;
        const auto key = derive_confirm_key(*shared);
        (void)co_await proto::write_pair_confirm(
            st->send, confirm_of(*id_b(), kNameB, key, kRoleEntering, id_a()->fingerprint, to_string(id_b()->device_id)));
        (void)co_await proto::read_frame_body(st->recv);  // A's confirmation, left unanswered
      }
    }
    (void)co_await c.closed();
    co_return;
  }
  (void)co_await c.closed();
}

// Stalling strangers on A's window, each with what A made of its connection. Declared before the
// io_context that runs them, so that their links outlive its tasks.
struct Strangers {
  std::vector<std::shared_ptr<FakeLink>> links;
  std::vector<std::shared_ptr<AEnd>> ends;
  void add(asio::io_context& ctx, const std::shared_ptr<PairingWindow>& w, Stall how) {
    links.push_back(pairing_link());
    ends.push_back(std::make_shared<AEnd>());
    asio::co_spawn(ctx, side_a_limited(links.back()->server, w, ends.back()), asio::detached);
    asio::co_spawn(ctx, stalling_b(links.back()->client, how), asio::detached);
  }
};

// More silent strangers than there are strikes, all connected while a real device pairs: they
// hold nothing, are closed at their limit, and the window keeps all three strikes.
TEST(PairingExchangeA, SilentConnectionsHoldNoStrikeAndAreClosedAtTheirLimit) {
  ManualClock clock;
  auto w = std::make_shared<PairingWindow>(kCode, clock);
  Strangers strangers;
  asio::io_context ctx;
  for (int i = 0; i < 6; ++i) strangers.add(ctx, w, i % 2 ? Stall::NoStream : Stall::PartialFrame);
  auto real = pairing_link();
  std::optional<Result> a, b;
  asio::co_spawn(ctx, side_a(real->server, w, {}), [&](std::exception_ptr, Result r) { a = std::move(r); });
  asio::co_spawn(ctx, side_b(real->client, kCode, kPairingFinalWaitB, {}), [&](std::exception_ptr, Result r) { b = std::move(r); });
  const auto t0 = std::chrono::steady_clock::now();
  ctx.run_for(20s);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a) << text(*a);
  EXPECT_TRUE(*b) << text(*b);
  for (auto& e : strangers.ends) {
    ASSERT_TRUE(e->result) << "a silent connection was never closed";
    EXPECT_EQ(text(*e->result), "pairing failed: kein Code innerhalb der Frist");
    EXPECT_EQ(e->attempt.kind, PairingAttemptKind::Silent);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// A guess whose confirmation does not come within its limit counts as a wrong code: three such
// guesses at once lock the window as three wrong codes do. One that stalls after a right code
// only ends: it counts nothing and uses nothing.
TEST(PairingExchangeA, AGuessLeftUnconfirmedCountsAsAWrongCode) {
  ManualClock clock;
  auto w = std::make_shared<PairingWindow>(kCode, clock);
  Strangers strangers;
  asio::io_context ctx;
  for (int i = 0; i < 3; ++i) strangers.add(ctx, w, Stall::AfterSpake);
  ctx.run_for(20s);
  for (auto& e : strangers.ends) {
    ASSERT_TRUE(e->result);
    EXPECT_EQ(text(*e->result), "pairing failed: keine Bestätigung innerhalb der Frist");
    EXPECT_EQ(e->attempt.kind, PairingAttemptKind::Guess);
  }
  EXPECT_EQ(w->check().error().display(), "pairing is locked for 60 s after too many wrong codes");

  auto fresh = std::make_shared<PairingWindow>(kCode, clock);
  Strangers late;
  asio::io_context ctx2;
  late.add(ctx2, fresh, Stall::BeforeResult);
  ctx2.run_for(20s);
  const auto& end = late.ends.front();
  ASSERT_TRUE(end->result);
  EXPECT_EQ(text(*end->result), "pairing failed: kein Ergebnis innerhalb der Frist");
  EXPECT_EQ(strikes_counted(*fresh), 0);
}

// A stranger that sends its guess, reads A's answer and then sends and acknowledges nothing more:
// its connection idles out long before A's limit for the confirmation. Each such guess counts as a
// wrong code all the same, three of them lock the code, and exactly the third says it locked it.
TEST(PairingExchangeA, AGuessWhoseConnectionEndsBeforeItsConfirmationCountsAsAWrongCode) {
  ManualClock clock;
  auto w = std::make_shared<PairingWindow>(kCode, clock);
  constexpr PairingLimitsA kLongLimits{5000ms, 5000ms};
  asio::io_context ctx;
  std::vector<std::shared_ptr<FakeLink>> links;
  std::vector<std::shared_ptr<AEnd>> ends;
  for (int i = 0; i < 3; ++i) {
    links.push_back(pairing_link(200ms));
    ends.push_back(std::make_shared<AEnd>());
    asio::co_spawn(ctx, [c = links.back()->server, w, out = ends.back(), kLongLimits]() -> asio::awaitable<void> {
      out->result = co_await pairing_exchange_a(c, id_a(), kNameA, w, {}, kLongLimits, &out->attempt);
    }, asio::detached);
    asio::co_spawn(ctx, [link = links.back()]() -> asio::awaitable<void> {
      auto st = co_await link->client.open_bidi();
      if (!st) co_return;
      auto spake = Spake2::for_pairing(SpakeSide::B, "000000");
      v1::PairSpake m;
      m.set_msg(str(spake.message()));
      (void)co_await proto::write_pair_spake(st->send, m);
      (void)co_await proto::read_typed_frame<v1::PairSpake>(st->recv);
      link->set_server_silenced(true);  // gone without a word
      (void)co_await link->client.closed();
    }, asio::detached);
  }
  const auto t0 = std::chrono::steady_clock::now();
  ctx.run_for(10s);
  int started_lockout = 0;
  for (auto& e : ends) {
    ASSERT_TRUE(e->result) << "a vanished guess was never ended";
    ASSERT_FALSE(*e->result);
    EXPECT_EQ(e->result->error().kind, NetError::Kind::Frame) << text(*e->result) << ": ended by the idle timeout";
    EXPECT_EQ(e->attempt.kind, PairingAttemptKind::Guess);
    started_lockout += e->attempt.started_lockout;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "ended before A's own limit";
  EXPECT_EQ(started_lockout, 1);
  auto c = w->check();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "pairing is locked for 60 s after too many wrong codes");
}

TEST(PairingExchange, BReportsFailureWhenAStoresNothing) {
  auto w = std::make_shared<PairingWindow>(kCode);
  auto log = std::make_shared<CommitLog>();
  log->fail_with = NetError::io(IoError::of(IoError::Kind::Other, "disk full"));
  auto r = pair_once(w, kCode, commit_to(log));
  EXPECT_EQ(text(r.a), "io: disk full");
  // B is told why, not left to guess from a missing end.
  EXPECT_EQ(text(r.b), "pairing failed: " + std::string(kReasonNotStored));
  EXPECT_TRUE(log->stored.empty());
}

TEST(PairingExchange, BReportsFailureWhenAHasNotStoredWithinItsWait) {
  auto w = std::make_shared<PairingWindow>(kCode);
  auto log = std::make_shared<CommitLog>();
  log->hold_until_b_done = true;  // A's store completes only after B gave up waiting
  auto r = pair_once(w, kCode, commit_to(log), 50ms, log->b_done);
  EXPECT_EQ(text(r.b), "pairing failed: Partner hat die Kopplung nicht abgeschlossen");
}

// Two devices with the right code on one window: the one that completes first uses it; the
// other, already past its strike check, is refused before A confirms anything to it.
TEST(PairingExchange, AWindowUsedByAParallelAttemptIsRefusedBeforeAConfirms) {
  auto w = std::make_shared<PairingWindow>(kCode);
  auto log = std::make_shared<CommitLog>();
  auto first = pairing_link();
  auto second = pairing_link();
  auto first_done = std::make_shared<bool>(false);
  BScript late;
  late.confirm_after = first_done;
  Both r1;
  AgainstB r2;
  auto commit = commit_to(log);
  run_async([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [a1, b1, a2, b2] =
        co_await (side_a(first->server, w, commit) && side_b(first->client, kCode, kPairingFinalWaitB, first_done) &&
                  side_a(second->server, w, commit) && scripted_b_task(second->client, late));
    r1 = {std::move(a1), std::move(b1)};
    r2 = {std::move(a2), std::move(b2)};
  });
  ASSERT_TRUE(r1.a) << text(r1.a);
  ASSERT_TRUE(r1.b) << text(r1.b);
  EXPECT_EQ(text(r2.a), "pairing failed: Code bereits verwendet");
  EXPECT_FALSE(r2.b.a_confirm) << "A confirmed itself on a window that was already used";
  EXPECT_FALSE(r2.b.a_finished);
  EXPECT_EQ(log->stored.size(), 1u);
}

// --- our side A against a scripted side B ------------------------------------------------

TEST(PairingExchangeA, RefusesAConfirmationThatDoesNotHoldLikeAWrongCode) {
  struct Case {
    const char* what;
    std::function<void(v1::PairConfirm&, const ConfirmKey&)> tweak;
  } cases[] = {
      {"fingerprint of another certificate, tag over it",
       [](v1::PairConfirm& m, const ConfirmKey& k) {
         Fingerprint other{};
         other.fill(0x5a);
         m.set_cert_fingerprint(str(other));
         m.set_mac(str(confirm_tag(k, kRoleEntering, other, id_a()->fingerprint, m.device_id())));
       }},
      {"fingerprint of 31 bytes", [](v1::PairConfirm& m, const ConfirmKey&) { m.mutable_cert_fingerprint()->pop_back(); }},
      {"mac of 31 bytes", [](v1::PairConfirm& m, const ConfirmKey&) { m.mutable_mac()->pop_back(); }},
      {"mac of 33 bytes", [](v1::PairConfirm& m, const ConfirmKey&) { m.mutable_mac()->push_back('\0'); }},
      {"mac with one bit flipped", [](v1::PairConfirm& m, const ConfirmKey&) { (*m.mutable_mac())[17] ^= 0x04; }},
      {"device id changed after tagging", [](v1::PairConfirm& m, const ConfirmKey&) { (*m.mutable_device_id())[0] ^= 1; }},
      {"tag with A's role letter",
       [](v1::PairConfirm& m, const ConfirmKey& k) {
         m.set_mac(str(confirm_tag(k, kRoleShowing, id_b()->fingerprint, id_a()->fingerprint, m.device_id())));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = std::make_shared<PairingWindow>(kCode);
    BScript s;
    s.tweak = c.tweak;
    auto r = our_a_against(w, s);
    EXPECT_EQ(text(r.a), "pairing failed: Falscher Code");
    ASSERT_TRUE(r.b.a_result);
    EXPECT_FALSE(r.b.a_result->ok());
    EXPECT_EQ(r.b.a_result->reason(), "Falscher Code");
    EXPECT_FALSE(r.b.a_confirm);
    EXPECT_TRUE(r.b.a_finished);
    EXPECT_EQ(strikes_counted(*w), 1);
  }
}

TEST(PairingExchangeA, AcceptsADeviceIdInPlainHexForm) {
  auto w = std::make_shared<PairingWindow>(kCode);
  BScript s;
  s.tweak = [](v1::PairConfirm& m, const ConfirmKey& k) {
    m.set_device_id(to_simple_string(id_b()->device_id));
    m.set_mac(str(confirm_tag(k, kRoleEntering, id_b()->fingerprint, id_a()->fingerprint, m.device_id())));
  };
  auto r = our_a_against(w, s);
  ASSERT_TRUE(r.a) << text(r.a);
  EXPECT_EQ(r.a->id, id_b()->device_id);
  EXPECT_TRUE(r.b.a_finished);
}

TEST(PairingExchangeA, ADeviceIdThatIsNoUuidUsesTheCodeAndEndsWithoutStoring) {
  auto w = std::make_shared<PairingWindow>(kCode);
  auto log = std::make_shared<CommitLog>();
  BScript s;
  s.tweak = [](v1::PairConfirm& m, const ConfirmKey& k) {
    m.set_device_id("not-a-device-id");
    m.set_mac(str(confirm_tag(k, kRoleEntering, id_b()->fingerprint, id_a()->fingerprint, m.device_id())));
  };
  auto r = our_a_against(w, s, commit_to(log));
  EXPECT_EQ(text(r.a), "pairing failed: ungültige Geräte-ID");
  EXPECT_TRUE(log->stored.empty());
  EXPECT_FALSE(r.b.a_finished) << "A ended its side as if it had stored the partner";
  EXPECT_EQ(w->check().error().display(), "pairing failed: Code bereits verwendet");
  EXPECT_TRUE(r.attempt.used_code) << "its own failure, on the code it used, is a pairing result";
}

TEST(PairingExchangeA, BsRefusalEndsAWithBsReasonAndLeavesTheWindowOpen) {
  for (std::string reason : {"MAC ungültig", ""}) {
    SCOPED_TRACE(reason);
    auto w = std::make_shared<PairingWindow>(kCode);
    BScript s;
    s.accept = false;
    s.refuse_reason = reason;
    auto r = our_a_against(w, s);
    ASSERT_FALSE(r.a);
    EXPECT_EQ(r.a.error().kind, NetError::Kind::Pairing);
    EXPECT_EQ(r.a.error().text(), reason);
    ASSERT_TRUE(r.b.a_confirm);
    EXPECT_EQ(r.b.a_confirm->name(), kNameA);
    EXPECT_TRUE(w->check());
  }
}

TEST(PairingExchangeA, UnusableSpakeMessagesEndTheAttemptWithoutAStrike) {
  std::vector<std::uint8_t> identity(33, 0);
  identity[0] = 'B';
  identity[1] = 1;
  auto from_a = Spake2::for_pairing(SpakeSide::A, kCode).message();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> msg;
    const char* want;
  } cases[] = {
      {"32 bytes", std::vector<std::uint8_t>(from_a.begin() + 1, from_a.end()), "pairing failed: spake: wrong length"},
      {"from side A", std::vector<std::uint8_t>(from_a.begin(), from_a.end()), "pairing failed: spake: wrong side"},
      {"the identity", identity, "pairing failed: spake: corrupt message"},
  };
  auto w = std::make_shared<PairingWindow>(kCode);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BScript s;
    s.spake_msg = c.msg;
    EXPECT_EQ(text(our_a_against(w, s).a), c.want);
  }
  EXPECT_EQ(strikes_counted(*w), 0);
}

TEST(PairingExchangeA, FramesAreCappedAt64KiB) {
  struct Case {
    const char* what;
    std::optional<std::size_t> spake_len;
    std::function<void(v1::PairConfirm&, const ConfirmKey&)> tweak;
    const char* want_prefix;
  } cases[] = {
      {"PairSpake of exactly 64 KiB is read", 65536, {}, "pairing failed: spake: wrong length"},
      {"PairSpake of 64 KiB + 1", 65537, {}, "frame: frame too large: 65537 bytes"},
      {"PairConfirm above 64 KiB", std::nullopt,
       [](v1::PairConfirm& m, const ConfirmKey&) { m.set_name(std::string(70000, 'n')); }, "frame: frame too large: 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = std::make_shared<PairingWindow>(kCode);
    BScript s;
    s.spake_body_len = c.spake_len;
    s.tweak = c.tweak;
    auto r = our_a_against(w, s);
    EXPECT_TRUE(text(r.a).starts_with(c.want_prefix)) << text(r.a);
  }
}

// --- our side B against a scripted side A ------------------------------------------------

proto::Bytes frame_of(const google::protobuf::Message& m) { return *proto::encode_frame(m); }
proto::Bytes result_frame(bool ok, std::string reason) {
  v1::PairResult r;
  r.set_ok(ok);
  r.set_reason(std::move(reason));
  return frame_of(r);
}
proto::Bytes raw_frame(std::vector<std::uint8_t> body, std::optional<std::uint32_t> announced = {}) {
  proto::Bytes f(4);
  proto::put_u32_le(f.data(), announced.value_or(static_cast<std::uint32_t>(body.size())));
  for (auto b : body) f.push_back(static_cast<std::byte>(b));
  return f;
}
// A refusal whose body is exactly `n` bytes long.
proto::Bytes refusal_of_len(std::size_t n) {
  auto f = result_frame(false, std::string(n - 4, 'r'));
  EXPECT_EQ(f.size(), n + 4);
  return f;
}

TEST(PairingExchangeB, OutcomesOfAsReply) {
  using Reply = AScript::Reply;
  struct Case {
    const char* what;
    Reply reply;
    proto::Bytes raw;
    std::function<void(v1::PairConfirm&, const ConfirmKey&)> tweak;
    std::string want;  // exact, or a prefix when it ends in "…"
    std::optional<std::string> b_sends;  // the reason of B's refusal
  } cases[] = {
      {"refusal with a reason", Reply::Raw, result_frame(false, "Falscher Code"), {}, "pairing failed: Falscher Code", {}},
      {"refusal without a reason", Reply::Raw, result_frame(false, ""), {}, "pairing failed: abgelehnt", {}},
      {"ok result in place of a confirmation", Reply::Raw, result_frame(true, ""), {}, "pairing failed: abgelehnt", {}},
      {"reply of exactly 64 KiB", Reply::Raw, refusal_of_len(65536), {}, "pairing failed: rrrr…", {}},
      {"reply of 64 KiB + 1", Reply::Raw, raw_frame({}, 65537), {}, "protocol violation: pair reply too large", {}},
      {"reply that is neither message", Reply::Raw, raw_frame({0x0a, 0x05, 'a'}), {}, "protocol violation: …", {}},
      {"stream ended instead of a reply", Reply::EndStream, {}, {}, "pairing failed: verbindung beendet: early eof", {}},
      {"stream reset instead of a reply", Reply::ResetStream, {}, {}, "pairing failed: verbindung beendet: …", {}},
      {"tag that does not verify", Reply::Confirm, {},
       [](v1::PairConfirm& m, const ConfirmKey&) { (*m.mutable_mac())[0] ^= 0x80; },
       "pairing failed: Bestätigung des Partners ungültig", "MAC ungültig"},
      {"fingerprint that is not A's TLS one", Reply::Confirm, {},
       [](v1::PairConfirm& m, const ConfirmKey& k) {
         Fingerprint other{};
         m.set_cert_fingerprint(str(other));
         m.set_mac(str(confirm_tag(k, kRoleShowing, other, id_b()->fingerprint, m.device_id())));
       },
       "pairing failed: Bestätigung des Partners ungültig", "MAC ungültig"},
      {"device id that is no UUID", Reply::Confirm, {},
       [](v1::PairConfirm& m, const ConfirmKey& k) {
         m.set_device_id("{not-a-uuid}");
         m.set_mac(str(confirm_tag(k, kRoleShowing, id_a()->fingerprint, id_b()->fingerprint, m.device_id())));
       },
       "pairing failed: ungültige Geräte-ID", "ungültige Geräte-ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AScript s;
    s.reply = c.reply;
    s.raw = c.raw;
    s.tweak = c.tweak;
    auto r = our_b_against(s);
    ASSERT_FALSE(r.b);
    const auto got = text(r.b);
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - std::string("…").size()))) << got;
      EXPECT_NE(got, "protocol violation: pair reply too large");
    } else {
      EXPECT_EQ(got, c.want);
    }
    if (c.b_sends) {
      ASSERT_TRUE(r.a.b_result);
      EXPECT_FALSE(r.a.b_result->ok());
      EXPECT_EQ(r.a.b_result->reason(), *c.b_sends);
    } else {
      EXPECT_FALSE(r.a.b_result) << "B answered a reply it should not have";
    }
  }
}

TEST(PairingExchangeB, SucceedsOnlyOnceAEndsItsSideCleanly) {
  using After = AScript::After;
  struct Case {
    const char* what;
    After after;
    bool ok;
  } cases[] = {
      {"A finishes", After::Finish, true},
      {"A resets", After::Reset, false},
      {"A sends more data", After::ExtraData, false},
      {"A stays silent past B's wait", After::HoldUntilBDone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AScript s;
    s.after = c.after;
    s.b_done = std::make_shared<bool>(false);
    auto r = our_b_against(s, 50ms, s.b_done);
    ASSERT_TRUE(r.a.b_result);
    EXPECT_TRUE(r.a.b_result->ok());
    EXPECT_TRUE(r.a.b_result->reason().empty());
    if (c.ok) {
      ASSERT_TRUE(r.b) << text(r.b);
      EXPECT_EQ(r.b->id, id_a()->device_id);
    } else {
      EXPECT_EQ(text(r.b), "pairing failed: Partner hat die Kopplung nicht abgeschlossen");
    }
  }
}

TEST(PairingExchangeB, AcceptsAPlainHexDeviceIdOfA) {
  AScript s;
  s.tweak = [](v1::PairConfirm& m, const ConfirmKey& k) {
    m.set_device_id(to_simple_string(id_a()->device_id));
    m.set_mac(str(confirm_tag(k, kRoleShowing, id_a()->fingerprint, id_b()->fingerprint, m.device_id())));
  };
  auto r = our_b_against(s);
  ASSERT_TRUE(r.b) << text(r.b);
  EXPECT_EQ(r.b->id, id_a()->device_id);
}

TEST(PairingExchangeB, UnusableSpakeMessageAndOversizedFrame) {
  auto from_b = Spake2::for_pairing(SpakeSide::B, kCode).message();
  {
    AScript s;
    s.spake_msg = std::vector<std::uint8_t>(from_b.begin(), from_b.end());
    EXPECT_EQ(text(our_b_against(s).b), "pairing failed: spake: wrong side");
  }
  {
    AScript s;
    s.spake_body_len = 65537;
    EXPECT_EQ(text(our_b_against(s).b), "frame: frame too large: 65537 bytes");
  }
}

TEST(PairingExchangeB, SendsItsConfirmationWithOwnIdNameAndFingerprint) {
  AScript s;
  auto r = our_b_against(s);
  ASSERT_TRUE(r.a.b_confirm);
  EXPECT_EQ(r.a.b_confirm->device_id(), to_string(id_b()->device_id));
  EXPECT_EQ(r.a.b_confirm->name(), kNameB);
  EXPECT_EQ(r.a.b_confirm->cert_fingerprint(), str(id_b()->fingerprint));
  EXPECT_EQ(r.a.b_confirm->mac().size(), 32u);
}

TEST(PairingExchange, DeviceIdParseTakesTheFourForms) {
  const std::string hyph = to_string(id_a()->device_id);
  for (const std::string& t : {hyph, to_simple_string(id_a()->device_id), "{" + hyph + "}", "urn:uuid:" + hyph}) {
    auto id = device_id_or_error(t);
    ASSERT_TRUE(id) << t;
    EXPECT_EQ(*id, id_a()->device_id);
  }
  EXPECT_EQ(device_id_or_error("0190a6e2-7b3c-7def-8123-456789abcdeg").error().display(),
            "pairing failed: ungültige Geräte-ID");
}

// --- the code never reaches a log ----------------------------------------------------

TEST(PairingExchange, TheCodeIsNeverLoggedAtAnyLevel) {
  const auto all = testing::logged_during([] {
    auto w = std::make_shared<PairingWindow>(kCode);
    pair_once(w, "271828");  // wrong code: refusal path
    pair_once(w, kCode);     // success path
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(all) << "logging could not be set up";
  EXPECT_NE(all->find("pairing code refused"), std::string::npos) << "nothing was logged at all";
  EXPECT_EQ(all->find(kCode), std::string::npos);
  EXPECT_EQ(all->find("271828"), std::string::npos);
}

#if !defined(_WIN32)
// Side B played by python-spake2 with python's hmac: its SPAKE2 message, its key, its
// confirmation tag and its check of ours all come from the independent implementation; this
// coroutine only carries them in frames.
constexpr const char* kPythonB = R"PY(
import sys, hmac, hashlib
from spake2 import SPAKE2_B
rl = lambda: sys.stdin.readline().strip()
pw = bytes.fromhex(rl()); ida = bytes.fromhex(rl()); idb = bytes.fromhex(rl())
s = SPAKE2_B(pw, idA=ida, idB=idb)
print(s.start().hex())
key = s.finish(bytes.fromhex(rl()))
prk = hmac.new(b"corvane-pair-salt1", key, hashlib.sha256).digest()
ck = hmac.new(prk, b"confirm\x01", hashlib.sha256).digest()
fb, fa, dev = (bytes.fromhex(x) for x in rl().split(","))
print(hmac.new(ck, b"B" + fb + fa + dev, hashlib.sha256).hexdigest())
mac, deva = (bytes.fromhex(x) for x in rl().split(","))
want = hmac.new(ck, b"A" + fa + fb + deva, hashlib.sha256).digest()
print("ok" if hmac.compare_digest(mac, want) else "bad")
)PY";

std::string hex_text(std::string_view s) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// What python's side B saw: A's refusal reason, or whether A's confirmation held for python.
asio::awaitable<std::string> python_side_b(Connection conn, testing::PythonChild& py, std::string code) {
  auto stream = co_await conn.open_bidi();
  if (!stream) co_return "no stream";
  py.send(hex_text(code));
  py.send(hex_text(kSpakeIdShowing));
  py.send(hex_text(kSpakeIdEntering));
  v1::PairSpake mine;
  mine.set_msg(str(*hex_decode(py.line().value_or(""))));
  if (!co_await proto::write_pair_spake(stream->send, mine)) co_return "write failed";
  auto theirs = co_await proto::read_typed_frame<v1::PairSpake>(stream->recv, kPairingFrameLimit);
  if (!theirs) co_return "no spake from A";
  py.send(hex_text(theirs->msg()));
  const std::string own_id = to_string(id_b()->device_id);
  py.send(hex_encode(id_b()->fingerprint) + "," + hex_encode(id_a()->fingerprint) + "," + hex_text(own_id));
  v1::PairConfirm confirm;
  confirm.set_device_id(own_id);
  confirm.set_name("python");
  confirm.set_cert_fingerprint(str(id_b()->fingerprint));
  confirm.set_mac(str(*hex_decode(py.line().value_or(""))));
  if (!co_await proto::write_pair_confirm(stream->send, confirm)) co_return "write failed";
  auto frame = co_await proto::read_frame_body(stream->recv, kPairingFrameLimit);
  if (!frame) co_return "no reply from A";
  auto a_confirm = proto::decode_message<v1::PairConfirm>(*frame);
  if (!a_confirm || a_confirm->mac().empty()) {
    auto refusal = proto::decode_message<v1::PairResult>(*frame);
    co_return "refused: " + (refusal ? refusal->reason() : std::string("?"));
  }
  py.send(hex_text(a_confirm->mac()) + "," + hex_text(a_confirm->device_id()));
  const std::string verdict = py.line().value_or("");
  v1::PairResult result;
  result.set_ok(verdict == "ok");
  (void)co_await proto::write_pair_result(stream->send, result);
  (void)stream->send.finish();
  std::array<std::byte, 1> probe{};
  (void)co_await stream->recv.async_read_some(probe);  // A's end, once it stored python's side
  co_return "A confirmed, python says " + verdict;
}

TEST(PairingExchangePython, OurSideAAgainstPythonSideB) {
  if (!testing::python_has_spake2()) GTEST_SKIP() << "python3-spake2 is not installed";
  for (bool right_code : {true, false}) {
    SCOPED_TRACE(right_code ? "right code" : "wrong code");
    auto py = testing::PythonChild::start(kPythonB);
    ASSERT_TRUE(py);
    auto w = std::make_shared<PairingWindow>(kCode);
    auto log = std::make_shared<CommitLog>();
    auto link = pairing_link();
    Result a;
    std::string b;
    run_async([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto [ra, rb] = co_await (side_a(link->server, w, commit_to(log)) &&
                                python_side_b(link->client, *py, right_code ? kCode : "482931"));
      a = std::move(ra);
      b = std::move(rb);
    });
    if (right_code) {
      EXPECT_EQ(b, "A confirmed, python says ok");
      ASSERT_TRUE(a) << text(a);
      EXPECT_EQ(a->id, id_b()->device_id);
      EXPECT_EQ(a->name, "python");
      EXPECT_EQ(log->stored.size(), 1u);
    } else {
      EXPECT_EQ(b, "refused: Falscher Code");
      EXPECT_EQ(text(a), "pairing failed: Falscher Code");
      EXPECT_TRUE(log->stored.empty());
      EXPECT_EQ(strikes_counted(*w), 1);
    }
  }
}
#endif

}  // namespace
}  // namespace cv::net

namespace cv::net {
namespace {

// --- over real QUIC on loopback ----------------------------------------------------------

struct QuicRun {
  std::optional<Result> a, b;
  std::optional<std::string> alpn_seen_by_a;
  std::string setup_error;
};

asio::awaitable<void> quic_pair(std::shared_ptr<PairingWindow> w, std::string code, QuicRun& out) {
  auto server_cfg = server_crypto_config(*id_a());
  auto client_cfg = client_crypto_config(*id_b(), kAlpnPairing);
  if (!server_cfg || !client_cfg) {
    out.setup_error = "configuration refused";
    co_return;
  }
  const asio::ip::udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  auto server = Endpoint::bind(any, *server_cfg);
  auto client = Endpoint::bind(any, std::nullopt);
  if (!server || !client) {
    out.setup_error = "bind failed";
    co_return;
  }
  auto addr = server->local_address();
  if (!addr) {
    out.setup_error = addr.error().display();
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  auto [accepted, dialled] = co_await (server->accept() && client->connect(*addr, *client_cfg));
  if (!accepted || !dialled) {
    out.setup_error = dialled ? "nothing accepted" : dialled.error().display();
    co_return;
  }
  if (auto alpn = connection_alpn(*accepted)) out.alpn_seen_by_a = std::string(alpn->begin(), alpn->end());
  auto [a, b] = co_await (side_a(*accepted, w, {}) && side_b(*dialled, code, kPairingFinalWaitB, {}));
  out.a = std::move(a);
  out.b = std::move(b);
  server->close(0, "done");
  client->close(0, "done");
}

TEST(PairingExchangeQuic, BothSidesOverLoopback) {
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {{kCode, "Gekoppelt"}, {"482914", "pairing failed: Falscher Code"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto w = std::make_shared<PairingWindow>(kCode);
    QuicRun out;
    run_async([&]() { return quic_pair(w, c.code, out); });
    ASSERT_TRUE(out.setup_error.empty()) << out.setup_error;
    ASSERT_TRUE(out.a && out.b);
    EXPECT_EQ(out.alpn_seen_by_a.value_or(""), kAlpnPairing);
    EXPECT_EQ(text(*out.a), c.want);
    EXPECT_EQ(text(*out.b), c.want);
    if (*out.a) {
      EXPECT_EQ((*out.a)->fingerprint, id_b()->fingerprint);
      EXPECT_EQ((*out.b)->fingerprint, id_a()->fingerprint);
    }
  }
}

}  // namespace
}  // namespace cv::net
