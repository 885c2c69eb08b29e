#pragma once
// This device's long-lived identity: a device id and a self-signed Ed25519 certificate with
// its private key, kept in identity.bin sealed by the platform secret store. A device *is* the
// SHA-256 of its certificate DER; partners pin that fingerprint.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/error.hpp"
#include "net/fingerprint.hpp"
#include "net/stored_file.hpp"
#include "net/uuid.hpp"
#include "platform/secret_store.hpp"

namespace cv::net {

struct Identity {
  std::vector<std::uint8_t> cert_der;  // X.509 v3, self-signed, Ed25519
  std::vector<std::uint8_t> key_der;   // PKCS#8 v2 (RFC 5958) with the public key, 83 bytes
  Uuid device_id;
  Fingerprint fingerprint{};           // always sha256_fingerprint(cert_der)
};

// A new device id, key pair and certificate; writes nothing.
std::expected<Identity, NetError> generate_identity_cert();

// Seals the compact JSON record with `store` and replaces `path` atomically.
std::expected<void, NetError> save_identity(const Identity& identity, const std::filesystem::path& path,
                                            const platform::SecretStore& store);

// The largest identity.bin a start reads: the sealed record is some 1.5 KiB (a certificate and
// a key in hex); anything past this cap is no file this agent wrote.
inline constexpr std::uint64_t kMaxIdentityFileBytes = 64 * 1024;

// Loads `path`, or creates and saves a new identity when the file does not exist. A file that
// exists but cannot be read is an error and stays untouched. A file that was read but cannot
// be opened or parsed, or is larger than kMaxIdentityFileBytes, is kept aside (see SetAside)
// once a new identity has been written in its place; when that write fails nothing is moved
// and the error is returned. When `set_aside` is given it tells the caller, so the user can be
// warned that the partner has to pair again.
std::expected<Identity, NetError> load_or_create_identity(const std::filesystem::path& path,
                                                          const platform::SecretStore& store,
                                                          std::optional<SetAside>* set_aside = nullptr);

// Reads the stored record without any recovery: the first fault is the error.
std::expected<Identity, NetError> parse_identity_file(const std::vector<std::uint8_t>& file_bytes,
                                                      const platform::SecretStore& store);

// The compact JSON record {"device_id":…,"cert_hex":…,"key_hex":…} (before sealing).
std::string identity_json(const Identity& identity);

// First 8 bytes as hex in groups of four joined by "-" (19 characters for a fingerprint).
std::string fingerprint_short(std::span<const std::uint8_t> bytes);

}  // namespace cv::net
