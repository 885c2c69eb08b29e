#include "platform-sim/secret_store_sim.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace cv::platform::sim {
namespace {

// Mixed into every seal like the DPAPI optional entropy: a blob sealed for another purpose
// with the same key does not open here.
constexpr char kEntropy[] = "corvane.device.identity.v1.pk";
static_assert(sizeof(kEntropy) - 1 == 29);

constexpr std::int64_t kInvalidData = static_cast<std::int32_t>(0x8007000D);

std::int64_t hresult_from_errno(int e) {
  return e > 0 ? static_cast<std::int32_t>(0x80070000u | (static_cast<unsigned>(e) & 0xffff)) : e;
}

PlatformError os_error(const char* operation, int e) {
  return PlatformError::os(hresult_from_errno(e), std::string(operation) + ": " + std::strerror(e));
}

// The secretbox key for one blob: the scope key hashed with the entropy text.
void blob_key(const Bytes& scope_key, unsigned char out[crypto_secretbox_KEYBYTES]) {
  crypto_generichash(out, crypto_secretbox_KEYBYTES, reinterpret_cast<const unsigned char*>(kEntropy),
                     sizeof(kEntropy) - 1, scope_key.data(), scope_key.size());
}

bool read_exact(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

SealedSecretStore::SealedSecretStore(std::filesystem::path key_dir, bool local_machine)
    : key_dir_(std::move(key_dir)), local_machine_(local_machine) {}

std::expected<Bytes, PlatformError> SealedSecretStore::key(const char* operation, bool create) const {
  if (sodium_init() < 0) return std::unexpected(PlatformError::other("libsodium could not be initialised"));
  const auto path = key_dir_ / (local_machine_ ? "machine.key" : "user.key");
  Bytes k(crypto_secretbox_KEYBYTES);
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      bool ok = read_exact(fd, k.data(), k.size());
      ::close(fd);
      if (!ok) return std::unexpected(PlatformError::os(kInvalidData, std::string(operation) + ": key file is damaged"));
      return k;
    }
    if (errno != ENOENT) return std::unexpected(os_error(operation, errno));
    // Without a key nothing was ever sealed for this scope, so unprotect need not create one.
    if (!create) return std::unexpected(PlatformError::os(kInvalidData, std::string(operation) + ": The data is invalid."));
    std::error_code ec;
    std::filesystem::create_directories(key_dir_, ec);
    if (ec) return std::unexpected(os_error(operation, ec.value()));
    // O_EXCL: when two stores race to create the key, one wins and the other reads its key.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(os_error(operation, errno));
    }
    randombytes_buf(k.data(), k.size());
    bool ok = ::write(fd, k.data(), k.size()) == static_cast<ssize_t>(k.size()) && ::fsync(fd) == 0;
    int e = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(path.c_str());
      return std::unexpected(os_error(operation, e));
    }
    return k;
  }
  return std::unexpected(PlatformError::os(kInvalidData, std::string(operation) + ": key file vanished"));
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
  const auto invalid = [] { return PlatformError::os(kInvalidData, "CryptUnprotectData: The data is invalid."); };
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
