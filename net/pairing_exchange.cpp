#include "net/pairing_exchange.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include <array>
#include <vector>

#include "base/log.hpp"
#include "net/pairing_keys.hpp"
#include "net/spake2.hpp"
#include "net/transport.hpp"
#include "proto/frame.hpp"

// g++ 12 sees asio's coroutine-frame operator new inlined down to the global one and then
// reports the frame's own operator delete as mismatched; the pair is asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace cv::net {
namespace {

constexpr std::string_view kLogTarget = "corvane_net::pairing";

namespace v1 = proto::v1;

// Wipes a key on every way out of the exchange.
template <class K>
struct Wiped {
  K value{};
  ~Wiped() { sodium_memzero(value.data(), value.size()); }
};

// Side A's sending half: unless the exchange ends it on purpose, it is reset, so that side B
// never takes a plain end of the stream for A's acceptance.
struct SendEnd {
  SendStream& stream;
  bool ended = false;
  void finish() {
    (void)stream.finish();
    ended = true;
  }
  ~SendEnd() {
    if (!ended) (void)stream.reset(0);
  }
};

// Closes the connection when a partner takes too long: every wait on it then ends, whatever
// it was waiting in. Re-armed for each step; disarmed when it goes.
class Deadline {
public:
  Deadline(asio::any_io_executor ex, Connection conn)
      : timer_(ex), conn_(std::move(conn)), fired_(std::make_shared<bool>(false)) {}
  ~Deadline() { timer_.cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  void arm(std::chrono::milliseconds limit) {
    timer_.expires_after(limit);  // cancels the wait before
    timer_.async_wait([fired = fired_, conn = conn_](const asio::error_code& ec) {
      if (ec || *fired) return;
      *fired = true;
      conn.close(0, kPairingCloseReason);
    });
  }
  void disarm() { timer_.cancel(); }
  bool fired() const { return *fired_; }

private:
  asio::steady_timer timer_;
  Connection conn_;
  std::shared_ptr<bool> fired_;
};

std::string as_text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }
std::span<const std::uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<Fingerprint> fingerprint_field(const std::string& field) {
  if (field.size() != std::tuple_size_v<Fingerprint>) return std::nullopt;
  Fingerprint fp{};
  std::copy(field.begin(), field.end(), fp.begin());
  return fp;
}

v1::PairConfirm own_confirm(const Identity& identity, std::string_view device_name, const ConfirmKey& key, char role,
                            const Fingerprint& partner_fp) {
  const std::string id_text = to_string(identity.device_id);
  auto tag = confirm_tag(key, role, identity.fingerprint, partner_fp, id_text);
  v1::PairConfirm m;
  m.set_device_id(id_text);
  m.set_name(std::string(device_name));
  m.set_cert_fingerprint(as_text(identity.fingerprint));
  m.set_mac(as_text(tag));
  return m;
}

// The partner's confirmation holds: its fingerprint field is the one seen in TLS and its tag
// verifies under our key for the partner's role.
bool confirmation_holds(const v1::PairConfirm& m, const ConfirmKey& key, char partner_role,
                        const Fingerprint& partner_tls_fp, const Fingerprint& own_fp) {
  auto claimed = fingerprint_field(m.cert_fingerprint());
  if (!claimed || sodium_memcmp(claimed->data(), partner_tls_fp.data(), claimed->size()) != 0) return false;
  return verify_confirm_tag(key, partner_role, partner_tls_fp, own_fp, m.device_id(), as_span(m.mac()));
}

v1::PairResult result_of(bool ok, std::string_view reason) {
  v1::PairResult r;
  r.set_ok(ok);
  r.set_reason(std::string(reason));
  return r;
}

NetError spake_failure(SpakeError e) { return NetError::pairing("spake: " + std::string(spake_error_text(e))); }

// The read error's own text, without the error type's prefix.
std::string read_error_text(const NetError& e) {
  if (auto* s = std::get_if<StreamError>(&e.payload)) return s->read_display();
  if (auto* io = std::get_if<IoError>(&e.payload)) return io->display();
  if (auto* c = std::get_if<QuicConnectionError>(&e.payload)) return c->display();
  return e.display();
}

template <class T>
std::expected<T, NetError> fail(NetError e) {
  return std::unexpected(std::move(e));
}

// The reason of the PairResult whose first `got` bytes are in `head`; none when what follows is
// no such frame.
template <class Recv>
asio::awaitable<std::optional<std::string>> read_rest_of_result(Recv& recv, std::array<std::byte, proto::FRAME_PREFIX_LEN> head,
                                                                std::size_t got) {
  if (got < head.size()) {
    if (auto r = co_await recv.read_exact(std::span(head).subspan(got)); !r) co_return std::nullopt;
  }
  const std::uint32_t len = proto::get_u32_le(head.data());
  if (len > kPairingFrameLimit) co_return std::nullopt;
  std::vector<std::byte> body(len);
  if (auto r = co_await recv.read_exact(body); !r) co_return std::nullopt;
  auto result = proto::decode_message<v1::PairResult>(body);
  if (!result || result->ok()) co_return std::nullopt;
  co_return result->reason();
}

}  // namespace

std::expected<Uuid, NetError> device_id_or_error(std::string_view text) {
  auto id = parse_uuid(text);
  if (!id) return std::unexpected(NetError::pairing(std::string(kReasonBadDeviceId)));
  return *id;
}

asio::awaitable<std::expected<PairedPartner, NetError>> pairing_exchange_a(Connection conn,
                                                                           std::shared_ptr<const Identity> identity,
                                                                           std::string device_name,
                                                                           std::shared_ptr<PairingWindow> window,
                                                                           PairingCommit commit, PairingLimitsA limits,
                                                                           PairingAttempt* attempt) {
  using R = std::expected<PairedPartner, NetError>;
  PairingAttempt ignored;
  PairingAttempt& out = attempt ? *attempt : ignored;
  PairingAttemptKind& reached = out.kind;
  reached = PairingAttemptKind::Refused;
  // Expired, used or locked ends here, before anything is read.
  if (auto ok = window->check(); !ok) co_return fail<PairedPartner>(ok.error());
  reached = PairingAttemptKind::Ended;

  Deadline deadline(co_await asio::this_coro::executor, conn);
  deadline.arm(limits.guess);
  // A wait that ended: the limit's own reason when the deadline closed the connection.
  auto ended = [&](std::string_view late, NetError other) {
    return fail<PairedPartner>(deadline.fired() ? NetError::pairing(std::string(late)) : std::move(other));
  };

  auto partner_fp = peer_fingerprint(conn);
  if (!partner_fp) co_return fail<PairedPartner>(partner_fp.error());

  auto stream = co_await conn.accept_bidi();
  if (!stream) {
    if (deadline.fired()) reached = PairingAttemptKind::Silent;
    co_return ended(kReasonNoGuess, stream.error());
  }
  SendEnd send_end{stream->send};

  auto theirs = co_await proto::read_typed_frame<v1::PairSpake>(stream->recv, kPairingFrameLimit);
  if (!theirs) {
    if (deadline.fired()) reached = PairingAttemptKind::Silent;
    co_return ended(kReasonNoGuess, NetError::frame(theirs.error()));
  }
  // The guess has arrived: from here on it holds a strike, so that parallel connections cannot
  // try more codes than one after another could.
  reached = PairingAttemptKind::Refused;
  auto guess = window->begin_guess();
  if (!guess) co_return fail<PairedPartner>(guess.error());
  // A real laptop: a newcomer no longer takes this connection's place.
  conn.keep_place();
  reached = PairingAttemptKind::Ended;
  deadline.arm(limits.step);

  Spake2 spake = Spake2::for_pairing(SpakeSide::A, window->code());
  v1::PairSpake ours;
  ours.set_msg(as_text(spake.message()));
  // A guess whose confirmation never comes is a wrong code, whether its time ran out or its
  // connection ended first (a stranger that stops sending and acknowledging lets it idle out):
  // else guesses that vanish would try codes without ever counting, and hold the strikes while
  // they last.
  auto unconfirmed = [&](NetError how) -> R {
    out.started_lockout = guess->failed();
    reached = PairingAttemptKind::Guess;
    CV_LOG_DEBUG(kLogTarget, "pairing guess ended unconfirmed");
    return fail<PairedPartner>(deadline.fired() ? NetError::pairing(std::string(kReasonNoConfirm)) : std::move(how));
  };
  if (auto w = co_await proto::write_pair_spake(stream->send, ours); !w) co_return unconfirmed(NetError::frame(w.error()));

  Wiped<ConfirmKey> key;
  {
    auto shared = spake.finish(as_span(theirs->msg()));
    if (!shared) {
      // No code was tried: a message that is no SPAKE2 message is refused like a locked window.
      reached = PairingAttemptKind::Refused;
      co_return fail<PairedPartner>(spake_failure(shared.error()));
    }
    key.value = derive_confirm_key(*shared);
    sodium_memzero(shared->data(), shared->size());
  }

  auto confirm = co_await proto::read_typed_frame<v1::PairConfirm>(stream->recv, kPairingFrameLimit);
  if (!confirm) co_return unconfirmed(NetError::frame(confirm.error()));
  deadline.arm(limits.step);
  reached = PairingAttemptKind::Guess;

  if (!confirmation_holds(*confirm, key.value, kRoleEntering, *partner_fp, identity->fingerprint)) {
    out.started_lockout = guess->failed();
    (void)co_await proto::write_pair_result(stream->send, result_of(false, kReasonWrongCode));
    send_end.finish();
    // Until B has the refusal: dropping the stream earlier could discard it in flight. The
    // deadline bounds this wait too.
    (void)co_await stream->send.stopped();
    CV_LOG_DEBUG(kLogTarget, "pairing code refused");
    co_return fail<PairedPartner>(NetError::pairing(std::string(kReasonWrongCode)));
  }

  // Another connection may have completed this window, or locked it, while this one ran.
  if (auto ok = window->check(); !ok) co_return fail<PairedPartner>(ok.error());

  if (auto w = co_await proto::write_pair_confirm(
          stream->send, own_confirm(*identity, device_name, key.value, kRoleShowing, *partner_fp));
      !w)
    co_return ended(kReasonNoResult, NetError::frame(w.error()));

  auto result = co_await proto::read_typed_frame<v1::PairResult>(stream->recv, kPairingFrameLimit);
  if (!result) co_return ended(kReasonNoResult, NetError::frame(result.error()));
  // Storing the partner is this device's own work, not the partner's to hold up.
  deadline.disarm();
  if (!result->ok()) co_return fail<PairedPartner>(NetError::pairing(result->reason()));

  guess->succeeded();
  out.used_code = true;
  auto partner_id = device_id_or_error(confirm->device_id());
  if (!partner_id) co_return fail<PairedPartner>(partner_id.error());
  PairedPartner partner{*partner_id, confirm->name(), *partner_fp};
  if (commit) {
    if (auto stored = co_await commit(partner); !stored) {
      // B takes the end of A's side for its sign that A stored it; a refusal in its place
      // tells B why the pairing did not come about.
      (void)co_await proto::write_pair_result(stream->send, result_of(false, kReasonNotStored));
      send_end.finish();
      deadline.arm(limits.step);
      (void)co_await stream->send.stopped();
      co_return fail<PairedPartner>(stored.error());
    }
  }
  // The end of A's side is B's sign that the partner is stored; it must reach B whole, within
  // the limit of a step.
  send_end.finish();
  deadline.arm(limits.step);
  (void)co_await stream->send.stopped();
  co_return R(std::move(partner));
}

asio::awaitable<std::expected<PairedPartner, NetError>> pairing_exchange_b(Connection conn,
                                                                           std::shared_ptr<const Identity> identity,
                                                                           std::string device_name, std::string code,
                                                                           std::chrono::milliseconds final_wait) {
  using R = std::expected<PairedPartner, NetError>;
  auto partner_fp = peer_fingerprint(conn);
  if (!partner_fp) co_return fail<PairedPartner>(partner_fp.error());

  auto stream = co_await conn.open_bidi();
  if (!stream) co_return fail<PairedPartner>(stream.error());

  Spake2 spake = Spake2::for_pairing(SpakeSide::B, code);
  v1::PairSpake ours;
  ours.set_msg(as_text(spake.message()));
  if (auto w = co_await proto::write_pair_spake(stream->send, ours); !w) co_return fail<PairedPartner>(NetError::frame(w.error()));

  auto theirs = co_await proto::read_typed_frame<v1::PairSpake>(stream->recv, kPairingFrameLimit);
  if (!theirs) co_return fail<PairedPartner>(NetError::frame(theirs.error()));

  Wiped<ConfirmKey> key;
  {
    auto shared = spake.finish(as_span(theirs->msg()));
    if (!shared) co_return fail<PairedPartner>(spake_failure(shared.error()));
    key.value = derive_confirm_key(*shared);
    sodium_memzero(shared->data(), shared->size());
  }

  if (auto w = co_await proto::write_pair_confirm(
          stream->send, own_confirm(*identity, device_name, key.value, kRoleEntering, *partner_fp));
      !w)
    co_return fail<PairedPartner>(NetError::frame(w.error()));

  // A answers with its confirmation or a refusal; the reply is read with its own limit and
  // then told apart by its content.
  std::array<std::byte, proto::FRAME_PREFIX_LEN> prefix{};
  if (auto r = co_await stream->recv.read_exact(prefix); !r)
    co_return fail<PairedPartner>(NetError::pairing("verbindung beendet: " + read_error_text(r.error())));
  const std::uint32_t len = proto::get_u32_le(prefix.data());
  if (len > kPairingFrameLimit) co_return fail<PairedPartner>(NetError::protocol("pair reply too large"));
  std::vector<std::byte> body(len);
  if (auto r = co_await stream->recv.read_exact(body); !r)
    co_return fail<PairedPartner>(NetError::pairing("verbindung beendet: " + read_error_text(r.error())));

  auto confirm = proto::decode_message<v1::PairConfirm>(body);
  if (!confirm || confirm->mac().empty()) {
    auto refusal = proto::decode_message<v1::PairResult>(body);
    if (!refusal) co_return fail<PairedPartner>(NetError::protocol(refusal.error().display()));
    // Whatever its ok flag says, a result in place of A's confirmation is a refusal.
    CV_LOG_DEBUG(kLogTarget, "pairing refused by partner");
    co_return fail<PairedPartner>(
        NetError::pairing(refusal->reason().empty() ? std::string(kRefused) : refusal->reason()));
  }

  if (!confirmation_holds(*confirm, key.value, kRoleShowing, *partner_fp, identity->fingerprint)) {
    (void)co_await proto::write_pair_result(stream->send, result_of(false, kReasonBadMac));
    co_return fail<PairedPartner>(NetError::pairing(std::string(kPartnerConfirmInvalid)));
  }
  // Checked before accepting, so that A never stores a partner that refuses it afterwards.
  auto partner_id = device_id_or_error(confirm->device_id());
  if (!partner_id) {
    (void)co_await proto::write_pair_result(stream->send, result_of(false, kReasonBadDeviceId));
    co_return fail<PairedPartner>(partner_id.error());
  }

  if (auto w = co_await proto::write_pair_result(stream->send, result_of(true, "")); !w)
    co_return fail<PairedPartner>(NetError::frame(w.error()));
  (void)stream->send.finish();

  // A ends its side only after it stored this device; anything else (a reset, more data, the
  // connection gone, or silence past the limit) means A stored nothing. A refusal in its place
  // says why.
  {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, final_wait);
    const auto wait = [&] { return timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)); };
    std::array<std::byte, proto::FRAME_PREFIX_LEN> head{};
    auto ended = co_await (stream->recv.async_read_some(head) || wait());
    const bool answered = ended.index() == 0 && std::get<0>(ended).has_value();
    if (answered && *std::get<0>(ended) == 0) co_return R(PairedPartner{*partner_id, confirm->name(), *partner_fp});
    std::string why(kPartnerDidNotFinish);
    if (answered) {
      auto refusal = co_await (read_rest_of_result(stream->recv, head, *std::get<0>(ended)) || wait());
      if (refusal.index() == 0 && std::get<0>(refusal) && !std::get<0>(refusal)->empty()) why = *std::get<0>(refusal);
    }
    CV_LOG_DEBUG(kLogTarget, "partner did not finish the pairing", "reason", why);
    co_return fail<PairedPartner>(NetError::pairing(std::move(why)));
  }
}

PairingOutcome pairing_outcome(const std::expected<PairedPartner, NetError>& result) {
  if (result) return {true, std::string(kPairingOk), *result};
  return {false, result.error().display(), std::nullopt};
}

asio::awaitable<void> close_pairing_connection(const Connection& conn, std::chrono::milliseconds linger) {
  if (linger.count() > 0) {
    asio::steady_timer t(co_await asio::this_coro::executor, linger);
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  conn.close(0, kPairingCloseReason);
}

}  // namespace cv::net
