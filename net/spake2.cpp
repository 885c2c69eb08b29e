#include "net/spake2.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace cv::net {
namespace {

using Element = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

// python-spake2's ParamsEd25519: arbitrary_element(b"M") and arbitrary_element(b"N"). Nobody
// knows their discrete logarithms; both sides must use exactly these.
constexpr Element kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
                        0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Element kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
                        0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};
// The neutral element (0, 1).
constexpr Element kIdentity = {1};

void ensure_sodium() {
  // Without a working secure random source no secret may be drawn.
  if (sodium_init() < 0) std::abort();
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

void hmac(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts,
          std::uint8_t* out) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (auto p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

// The password scalar: 48 bytes of HKDF-SHA256 (empty salt, info "SPAKE2 pw") as a big-endian
// number, reduced modulo the group order.
Scalar password_scalar(std::string_view password) {
  static constexpr std::string_view kInfo = "SPAKE2 pw";
  // An empty salt is 32 zero bytes (HMAC pads a short key with zeros): given as such, since
  // libsodium takes its key as a pointer that may not be null, even for no bytes.
  static constexpr std::uint8_t kNoSalt[32] = {};
  std::uint8_t prk[32];
  hmac(kNoSalt, {bytes_of(password)}, prk);
  std::uint8_t okm[64];
  const std::uint8_t one = 1, two = 2;
  hmac(prk, {bytes_of(kInfo), {&one, 1}}, okm);
  hmac(prk, {{okm, 32}, bytes_of(kInfo), {&two, 1}}, okm + 32);
  std::uint8_t wide[64] = {};
  for (int i = 0; i < 48; ++i) wide[i] = okm[47 - i];  // little-endian for libsodium
  Scalar w{};
  crypto_core_ed25519_scalar_reduce(w.data(), wide);
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(okm, sizeof okm);
  sodium_memzero(wide, sizeof wide);
  return w;
}

// s*P for a point of the prime-order subgroup; a zero scalar gives the identity (libsodium
// refuses to produce it).
Element mul(const Scalar& s, const Element& p) {
  Element out{};
  if (sodium_is_zero(s.data(), s.size())) return kIdentity;
  if (crypto_scalarmult_ed25519_noclamp(out.data(), s.data(), p.data()) != 0) std::abort();  // p is fixed and valid
  return out;
}

}  // namespace

std::string_view spake_error_text(SpakeError e) {
  switch (e) {
    case SpakeError::WrongSide: return "wrong side";
    case SpakeError::WrongLength: return "wrong length";
    case SpakeError::CorruptMessage: return "corrupt message";
    case SpakeError::AlreadyFinished: return "already finished";
  }
  return "corrupt message";
}

const std::array<std::uint8_t, 32>& spake_element_m() { return kM; }
const std::array<std::uint8_t, 32>& spake_element_n() { return kN; }

Spake2::Spake2(SpakeSide side, std::string_view password, std::string_view id_a, std::string_view id_b)
    : side_(side) {
  ensure_sodium();
  pw_hash_ = sha256(bytes_of(password));
  id_a_hash_ = sha256(bytes_of(id_a));
  id_b_hash_ = sha256(bytes_of(id_b));

  Scalar w = password_scalar(password);
  Element blind = mul(w, side == SpakeSide::A ? kM : kN);
  unblind_ = mul(w, side == SpakeSide::A ? kN : kM);
  sodium_memzero(w.data(), w.size());

  crypto_core_ed25519_scalar_random(secret_.data());  // uniform in [1, L)
  Element xg{};
  if (crypto_scalarmult_ed25519_base_noclamp(xg.data(), secret_.data()) != 0) std::abort();
  outbound_[0] = static_cast<std::uint8_t>(side);
  if (crypto_core_ed25519_add(outbound_.data() + 1, xg.data(), blind.data()) != 0) std::abort();
  sodium_memzero(xg.data(), xg.size());
  sodium_memzero(blind.data(), blind.size());
}

Spake2::Spake2(Spake2&& o) noexcept
    : side_(o.side_),
      finished_(o.finished_),
      secret_(o.secret_),
      unblind_(o.unblind_),
      pw_hash_(o.pw_hash_),
      id_a_hash_(o.id_a_hash_),
      id_b_hash_(o.id_b_hash_),
      outbound_(o.outbound_) {
  o.wipe();
  o.finished_ = true;
}

Spake2::~Spake2() { wipe(); }

void Spake2::wipe() {
  sodium_memzero(secret_.data(), secret_.size());
  sodium_memzero(unblind_.data(), unblind_.size());
  sodium_memzero(pw_hash_.data(), pw_hash_.size());
}

std::expected<SpakeKey, SpakeError> Spake2::finish(std::span<const std::uint8_t> inbound) {
  if (finished_) return std::unexpected(SpakeError::AlreadyFinished);
  finished_ = true;
  struct WipeOnExit {
    Spake2* self;
    ~WipeOnExit() { self->wipe(); }
  } wipe_on_exit{this};

  if (inbound.size() != kSpakeMessageLen) return std::unexpected(SpakeError::WrongLength);
  const std::uint8_t partner = side_ == SpakeSide::A ? 'B' : 'A';
  if (inbound[0] != partner) return std::unexpected(SpakeError::WrongSide);
  Element in{};
  std::copy(inbound.begin() + 1, inbound.end(), in.begin());
  // Canonical, on the curve, in the prime-order subgroup, not of small order.
  if (crypto_core_ed25519_is_valid_point(in.data()) != 1) return std::unexpected(SpakeError::CorruptMessage);
  if (sodium_memcmp(in.data(), outbound_.data() + 1, in.size()) == 0) return std::unexpected(SpakeError::CorruptMessage);

  Element unblinded{}, k{};
  if (crypto_core_ed25519_sub(unblinded.data(), in.data(), unblind_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), secret_.data(), unblinded.data()) != 0) {
    // The partner's element minus its blinding is the identity: no secret of its own.
    sodium_memzero(unblinded.data(), unblinded.size());
    return std::unexpected(SpakeError::CorruptMessage);
  }
  const std::uint8_t* x_msg = side_ == SpakeSide::A ? outbound_.data() + 1 : in.data();
  const std::uint8_t* y_msg = side_ == SpakeSide::A ? in.data() : outbound_.data() + 1;

  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, pw_hash_.data(), pw_hash_.size());
  crypto_hash_sha256_update(&st, id_a_hash_.data(), id_a_hash_.size());
  crypto_hash_sha256_update(&st, id_b_hash_.data(), id_b_hash_.size());
  crypto_hash_sha256_update(&st, x_msg, kSpakeElementLen);
  crypto_hash_sha256_update(&st, y_msg, kSpakeElementLen);
  crypto_hash_sha256_update(&st, k.data(), k.size());
  SpakeKey key{};
  crypto_hash_sha256_final(&st, key.data());
  sodium_memzero(&st, sizeof st);
  sodium_memzero(k.data(), k.size());
  sodium_memzero(unblinded.data(), unblinded.size());
  return key;
}

}  // namespace cv::net
