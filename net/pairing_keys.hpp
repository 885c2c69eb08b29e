#pragma once
// The confirmation key derived from the SPAKE2 result and the tags that bind it to both
// certificates and the sender's device id.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "net/fingerprint.hpp"

namespace cv::net {

using ConfirmKey = std::array<std::uint8_t, 32>;
inline constexpr char kRoleShowing = 'A';   // tag sent by the code-showing side
inline constexpr char kRoleEntering = 'B';  // tag sent by the code-entering side

// HMAC-SHA-256 and HKDF-SHA-256 (RFC 2104, RFC 5869).
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
std::array<std::uint8_t, 32> hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
// `length` at most 255 * 32.
std::vector<std::uint8_t> hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                                             std::size_t length);

ConfirmKey derive_confirm_key(std::span<const std::uint8_t> spake_secret);

std::array<std::uint8_t, 32> confirm_tag(const ConfirmKey& key, char role, const Fingerprint& sender,
                                         const Fingerprint& receiver, std::string_view sender_device_id);
// False for a tag that is not 32 bytes; the comparison takes the same time wherever it differs.
bool verify_confirm_tag(const ConfirmKey& key, char role, const Fingerprint& sender, const Fingerprint& receiver,
                        std::string_view sender_device_id, std::span<const std::uint8_t> tag);

}  // namespace cv::net
