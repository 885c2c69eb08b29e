#pragma once
// SPAKE2 over the Ed25519 group, built on libsodium's group operations so that it matches the
// construction of python-spake2 0.8 with its default Ed25519 parameters byte for byte:
//
//   M, N  = the group elements that library derives from the seeds "M" and "N"
//   w     = HKDF-SHA256(salt "", password, info "SPAKE2 pw", 48 bytes) read big-endian, mod L
//   A: X* = x*G + w*M        B: Y* = y*G + w*N        (x, y fresh random scalars)
//   A: K  = x*(Y* - w*N)     B: K  = y*(X* - w*M)
//   key   = SHA256(SHA256(pw) | SHA256(idA) | SHA256(idB) | X* | Y* | K)
//
// Each message on the wire is the sender's side letter ('A' or 'B') followed by the 32-byte
// compressed element. An element is taken only when it is canonically encoded, on the curve,
// in the prime-order subgroup and not of small order (which refuses the identity).
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace cv::net {

enum class SpakeSide : std::uint8_t { A = 'A', B = 'B' };

// The identities of the two roles of a pairing, the same on both devices.
inline constexpr std::string_view kSpakeIdShowing = "corvane-shows-code";    // side A
inline constexpr std::string_view kSpakeIdEntering = "corvane-enters-code";  // side B

inline constexpr std::size_t kSpakeElementLen = 32;
inline constexpr std::size_t kSpakeMessageLen = 1 + kSpakeElementLen;

using SpakeMessage = std::array<std::uint8_t, kSpakeMessageLen>;
using SpakeKey = std::array<std::uint8_t, 32>;

enum class SpakeError {
  WrongSide,        // the first byte is not the partner's side letter
  WrongLength,      // not exactly 33 bytes
  CorruptMessage,   // no usable group element (or our own element reflected back)
  AlreadyFinished,  // finish was called before on this exchange
};
// "wrong side", "wrong length", "corrupt message", "already finished"
std::string_view spake_error_text(SpakeError e);

// One side of one exchange. Its secret scalar is drawn fresh from the system's secure random
// source when it is made and wiped when it is finished or destroyed; make a new one for every
// attempt.
class Spake2 {
public:
  Spake2(SpakeSide side, std::string_view password, std::string_view id_a, std::string_view id_b);
  // The pairing's exchange: fixed identities, the code's six ASCII digits as the password.
  static Spake2 for_pairing(SpakeSide side, std::string_view code) {
    return Spake2(side, code, kSpakeIdShowing, kSpakeIdEntering);
  }
  ~Spake2();
  Spake2(Spake2&& o) noexcept;
  Spake2& operator=(Spake2&&) = delete;
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;

  SpakeSide side() const { return side_; }
  // The message to send: the side letter and this side's blinded element.
  const SpakeMessage& message() const { return outbound_; }

  // The shared key from the partner's message. Callable once; the caller wipes the key after use.
  std::expected<SpakeKey, SpakeError> finish(std::span<const std::uint8_t> inbound);

private:
  void wipe();

  SpakeSide side_;
  bool finished_ = false;
  std::array<std::uint8_t, 32> secret_{};      // x or y
  std::array<std::uint8_t, 32> unblind_{};     // w*N for A, w*M for B
  std::array<std::uint8_t, 32> pw_hash_{};     // SHA256(password)
  std::array<std::uint8_t, 32> id_a_hash_{};
  std::array<std::uint8_t, 32> id_b_hash_{};
  SpakeMessage outbound_{};
};

// The fixed elements M and N in their compressed form (exposed for the cross-check with
// python-spake2's parameters).
const std::array<std::uint8_t, 32>& spake_element_m();
const std::array<std::uint8_t, 32>& spake_element_n();

}  // namespace cv::net
