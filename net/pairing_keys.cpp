#include "net/pairing_keys.hpp"
#include "net/gnutls_init.hpp"

#include <gnutls/crypto.h>
#include <sodium.h>

#include <cstdlib>

namespace cv::net {
namespace {
// Fixed on every device: changing it breaks pairing with every installed agent.
constexpr char kConfirmSalt[] = "corvane-pair-salt1";
static_assert(sizeof(kConfirmSalt) - 1 == 18);
constexpr char kConfirmInfo[] = "confirm";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 32> out{};
  // Only fails for an unknown algorithm; SHA-256 is always there.
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), message.data(), message.size(), out.data()) < 0)
    std::abort();
  return out;
}

std::array<std::uint8_t, 32> hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  // Extract is one HMAC with the salt as key (an empty salt acts as 32 zero bytes either way).
  return hmac_sha256(salt, ikm);
}

std::vector<std::uint8_t> hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                                             std::size_t length) {
  std::vector<std::uint8_t> out;
  if (length > 255 * 32) return out;
  out.resize(length);
  gnutls_datum_t key{const_cast<std::uint8_t*>(prk.data()), static_cast<unsigned>(prk.size())};
  gnutls_datum_t inf{const_cast<std::uint8_t*>(info.data()), static_cast<unsigned>(info.size())};
  if (gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &inf, out.data(), out.size()) < 0) std::abort();
  return out;
}

ConfirmKey derive_confirm_key(std::span<const std::uint8_t> spake_secret) {
  auto prk = hkdf_sha256_extract(bytes_of({kConfirmSalt, sizeof kConfirmSalt - 1}), spake_secret);
  auto okm = hkdf_sha256_expand(prk, bytes_of(kConfirmInfo), 32);
  sodium_memzero(prk.data(), prk.size());
  ConfirmKey key;
  std::copy(okm.begin(), okm.end(), key.begin());
  sodium_memzero(okm.data(), okm.size());
  return key;
}

std::array<std::uint8_t, 32> confirm_tag(const ConfirmKey& key, char role, const Fingerprint& sender,
                                         const Fingerprint& receiver, std::string_view sender_device_id) {
  std::vector<std::uint8_t> msg;
  msg.reserve(1 + 64 + sender_device_id.size());
  msg.push_back(static_cast<std::uint8_t>(role));
  msg.insert(msg.end(), sender.begin(), sender.end());
  msg.insert(msg.end(), receiver.begin(), receiver.end());
  auto id = bytes_of(sender_device_id);
  msg.insert(msg.end(), id.begin(), id.end());
  return hmac_sha256(key, msg);
}

bool verify_confirm_tag(const ConfirmKey& key, char role, const Fingerprint& sender, const Fingerprint& receiver,
                        std::string_view sender_device_id, std::span<const std::uint8_t> tag) {
  auto want = confirm_tag(key, role, sender, receiver, sender_device_id);
  if (tag.size() != want.size()) return false;
  return sodium_memcmp(want.data(), tag.data(), want.size()) == 0;
}

}  // namespace cv::net
