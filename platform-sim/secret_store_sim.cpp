#include "platform-sim/secret_store_sim.hpp"

#include <sodium.h>

#include <string>

#include "platform-sim/secret_store_key.hpp"

namespace cv::platform::sim {
namespace {

// Mixed into every seal like the DPAPI optional entropy: a blob sealed for another purpose
// with the same key does not open here.
constexpr char kEntropy[] = "corvane.device.identity.v1.pk";
static_assert(sizeof(kEntropy) - 1 == 29);
static_assert(kScopeKeyBytes == crypto_secretbox_KEYBYTES);

// The secretbox key for one blob: the scope key hashed with the entropy text.
void blob_key(const Bytes& scope_key, unsigned char out[crypto_secretbox_KEYBYTES]) {
  crypto_generichash(out, crypto_secretbox_KEYBYTES, reinterpret_cast<const unsigned char*>(kEntropy),
                     sizeof(kEntropy) - 1, scope_key.data(), scope_key.size());
}

}  // namespace

SealedSecretStore::SealedSecretStore(std::filesystem::path key_dir, bool local_machine)
    : key_dir_(std::move(key_dir)), local_machine_(local_machine) {}

std::expected<Bytes, PlatformError> SealedSecretStore::key(const char* operation, bool create) const {
  if (sodium_init() < 0) return std::unexpected(PlatformError::other("libsodium could not be initialised"));
  return scope_key_file(key_dir_, key_dir_ / (local_machine_ ? "machine.key" : "user.key"), operation, create);
}

std::expected<Bytes, PlatformError> SealedSecretStore::protect(const Bytes& data) const {
  auto k = key("CryptProtectData", true);
  if (!k) return std::unexpected(k.error());
  unsigned char bk[crypto_secretbox_KEYBYTES];
  blob_key(*k, bk);
  Bytes blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + data.size());
  randombytes_buf(blob.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(blob.data() + crypto_secretbox_NONCEBYTES, data.data(), data.size(), blob.data(), bk);
  sodium_memzero(bk, sizeof bk);
  sodium_memzero(k->data(), k->size());
  return blob;
}

std::expected<Bytes, PlatformError> SealedSecretStore::unprotect(const Bytes& blob) const {
  if (blob.empty()) return std::unexpected(PlatformError::other("DPAPI blob is empty"));
  const auto invalid = [] { return PlatformError::os(kKeyInvalidData, "CryptUnprotectData: The data is invalid."); };
  if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::unexpected(invalid());
  auto k = key("CryptUnprotectData", false);
  if (!k) return std::unexpected(k.error());
  unsigned char bk[crypto_secretbox_KEYBYTES];
  blob_key(*k, bk);
  sodium_memzero(k->data(), k->size());
  Bytes out(blob.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES);
  int rc = crypto_secretbox_open_easy(out.data(), blob.data() + crypto_secretbox_NONCEBYTES,
                                      blob.size() - crypto_secretbox_NONCEBYTES, blob.data(), bk);
  sodium_memzero(bk, sizeof bk);
  if (rc != 0) return std::unexpected(invalid());
  return out;
}

}  // namespace cv::platform::sim
