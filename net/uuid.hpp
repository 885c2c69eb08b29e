#pragma once
// Device ids: UUIDs written as 36 lower-case characters (8-4-4-4-12); readers also take
// 32 bare digits, braces and the "urn:uuid:" prefix, digits of either case.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace cv::net {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  auto operator<=>(const Uuid&) const = default;
  bool is_nil() const { return *this == Uuid{}; }
};

// The parser's reason on failure.
std::expected<Uuid, std::string> parse_uuid(std::string_view text);
// Hyphenated lower-case form.
std::string to_string(const Uuid& id);
// 32 lower-case hex digits without hyphens.
std::string to_simple_string(const Uuid& id);
// A new version-7 id: Unix milliseconds, then a per-process counter and random bits, so ids
// made later (also within one millisecond) sort after earlier ones.
Uuid new_uuid_v7();

}  // namespace cv::net
