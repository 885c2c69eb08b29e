#pragma once
// A device is the SHA-256 of its certificate's DER; its text form is 64 lower-case hex digits.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv::net {

using Fingerprint = std::array<std::uint8_t, 32>;

Fingerprint sha256_fingerprint(std::span<const std::uint8_t> cert_der);

// Two lower-case hex digits per byte, no separators.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Either case is read; odd length or any non-hex character gives nothing; "" gives {}.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace cv::net
