#pragma once
// The message exchange of a pairing connection (ALPN corvane-pair/1), both sides. Side A shows
// the code and accepted the connection; side B had the code typed in and dialled. On the one
// bidirectional stream that B opens:
//
//   B -> A  PairSpake     A -> B  PairSpake
//   B -> A  PairConfirm   A -> B  PairConfirm, or PairResult{false, "Falscher Code"}
//   B -> A  PairResult{true} or PairResult{false, "MAC ungültig"}
//   A finishes its side of the stream once the partner is stored; B waits for that end. When A
//   cannot store the partner it sends PairResult{false, reason} before its end instead.
//
// The tags of both confirmations are bound to both TLS certificate fingerprints and to the
// sender's device id text, so the certificates seen in the handshake are the ones stored.
// Every frame on a pairing connection is capped at 64 KiB, in both directions.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/connection.hpp"
#include "net/error.hpp"
#include "net/fingerprint.hpp"
#include "net/identity.hpp"
#include "net/pairing_window.hpp"
#include "net/uuid.hpp"

namespace cv::net {

inline constexpr std::size_t kPairingFrameLimit = 64 * 1024;
inline constexpr std::string_view kPairingOk = "Gekoppelt";
inline constexpr std::string_view kPairingCloseReason = "done";
// Side A keeps the connection this long after its exchange, so its last frame reaches B.
inline constexpr std::chrono::milliseconds kPairingLingerA{100};
// Side B waits this long, after its final PairResult, for A to end its side of the stream.
inline constexpr std::chrono::milliseconds kPairingFinalWaitB{2000};

// Side A's refusal of a wrong code (or of a fingerprint that is not the TLS one).
inline constexpr std::string_view kReasonWrongCode = "Falscher Code";
// Side B's refusal of A's confirmation.
inline constexpr std::string_view kReasonBadMac = "MAC ungültig";
inline constexpr std::string_view kReasonBadDeviceId = "ungültige Geräte-ID";
// B's outcome when A's confirmation fails its check.
inline constexpr std::string_view kPartnerConfirmInvalid = "Bestätigung des Partners ungültig";
// B's outcome for a refusal that names no reason.
inline constexpr std::string_view kRefused = "abgelehnt";
// B's outcome when A did not end the exchange cleanly after B's acceptance: A stored nothing.
inline constexpr std::string_view kPartnerDidNotFinish = "Partner hat die Kopplung nicht abgeschlossen";
// A's refusal, in place of its end, when it could not store B: B reports this as its outcome.
inline constexpr std::string_view kReasonNotStored =
    "Das andere Gerät konnte die Kopplung nicht speichern und bleibt, wie es war; dort steht der Grund";

// The device that was paired with, as each side stores it.
struct PairedPartner {
  Uuid id;
  std::string name;
  Fingerprint fingerprint{};  // the one seen in TLS
};

// The partner's device id: hyphenated, 32 bare digits, braced or "urn:uuid:"; else the
// Pairing error "ungültige Geräte-ID".
std::expected<Uuid, NetError> device_id_or_error(std::string_view text);

// Side A stores the partner through this before it ends its side of the stream; a failure
// ends A's exchange with that error and B then reports failure too.
using PairingCommit = std::function<asio::awaitable<std::expected<void, NetError>>(const PairedPartner&)>;

// Side A's limits on the partner. B writes its PairSpake as soon as its handshake is done,
// and each later frame a round trip after A's, so on a LAN each arrives within milliseconds;
// five seconds (B's own limit on its pairing handshake) leave room for lost packets and a busy
// machine. A connection silent past `guess` is closed; a guess whose confirmation does not come
// within `step` counts as a wrong code.
inline constexpr std::chrono::milliseconds kPairingGuessLimit{5000};
inline constexpr std::chrono::milliseconds kPairingStepLimit{5000};
struct PairingLimitsA {
  std::chrono::milliseconds guess = kPairingGuessLimit;  // from the handover to B's PairSpake
  std::chrono::milliseconds step = kPairingStepLimit;    // for each later frame of B
};
// Outcomes of the limits.
inline constexpr std::string_view kReasonNoGuess = "kein Code innerhalb der Frist";
inline constexpr std::string_view kReasonNoConfirm = "keine Bestätigung innerhalb der Frist";
inline constexpr std::string_view kReasonNoResult = "kein Ergebnis innerhalb der Frist";

// What side A's exchange came to, besides its result. Only a guess is a pairing attempt of
// the user's; the rest is shown once per burst at most.
enum class PairingAttemptKind {
  Ended,    // the partner went before it guessed
  Silent,   // closed: no guess within its limit
  Refused,  // the window refused it (expired, used, locked, or every strike held)
  Guess,    // its guess was checked, or counted as wrong for want of a confirmation
};
struct PairingAttempt {
  PairingAttemptKind kind = PairingAttemptKind::Ended;
  bool started_lockout = false;  // its guess, counted as wrong, locked the code
  bool used_code = false;        // its partner confirmed: this connection used the code
};

// Side A on an accepted pairing connection. The window is checked when the connection arrives;
// a strike of `window` is reserved only when B's PairSpake (its guess) has arrived, and the
// window is checked again before A's confirmation goes out. A guess that has arrived counts as a
// wrong code unless its confirmation holds, however its connection ends.
asio::awaitable<std::expected<PairedPartner, NetError>> pairing_exchange_a(Connection conn,
                                                                           std::shared_ptr<const Identity> identity,
                                                                           std::string device_name,
                                                                           std::shared_ptr<PairingWindow> window,
                                                                           PairingCommit commit,
                                                                           PairingLimitsA limits = {},
                                                                           PairingAttempt* attempt = nullptr);

// Side B on the connection that answered its dial, with the entered code (six ASCII digits).
// Success only once A has ended its side of the stream within `final_wait`.
asio::awaitable<std::expected<PairedPartner, NetError>> pairing_exchange_b(
    Connection conn, std::shared_ptr<const Identity> identity, std::string device_name, std::string code,
    std::chrono::milliseconds final_wait = kPairingFinalWaitB);

// What a side reports: ok with "Gekoppelt" and the partner, or the error's display text.
struct PairingOutcome {
  bool ok = false;
  std::string message;
  std::optional<PairedPartner> partner;
};
PairingOutcome pairing_outcome(const std::expected<PairedPartner, NetError>& result);

// Ends a pairing connection with code 0 and "done", after `linger` (side A: kPairingLingerA;
// side B: at once).
asio::awaitable<void> close_pairing_connection(const Connection& conn, std::chrono::milliseconds linger);

}  // namespace cv::net
