#include "net/uuid.hpp"

#include <sodium.h>
#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "net/fingerprint.hpp"

namespace cv::net {
namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<Uuid, std::string> parse_digits(std::string_view s, bool hyphenated) {
  Uuid id;
  size_t pos = 0;
  for (int byte = 0; byte < 16; ++byte) {
    if (hyphenated && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
      if (s[pos] != '-') return std::unexpected(fmt::format("invalid group separator at position {}", pos + 1));
      ++pos;
    }
    int hi = hex_digit(s[pos]), lo = hex_digit(s[pos + 1]);
    if (hi < 0 || lo < 0) {
      size_t bad = hi < 0 ? pos : pos + 1;
      return std::unexpected(fmt::format("invalid character at position {}", bad + 1));
    }
    id.bytes[byte] = static_cast<std::uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  return id;
}
}  // namespace

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
    if (s.size() != 36) return std::unexpected(fmt::format("invalid length: expected 36 characters after urn:uuid:, found {}", s.size()));
    return parse_digits(s, true);
  }
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return parse_digits(s.substr(1, 36), true);
  if (s.size() == 36) return parse_digits(s, true);
  if (s.size() == 32) return parse_digits(s, false);
  return std::unexpected(fmt::format("invalid length: expected 32 or 36 characters, found {}", s.size()));
}

std::string to_simple_string(const Uuid& id) { return hex_encode(id.bytes); }

std::string to_string(const Uuid& id) {
  const std::string h = to_simple_string(id);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

Uuid new_uuid_v7() {
  static std::mutex mu;
  static std::uint64_t last_ms = 0;
  static std::uint16_t counter = 0;  // the 12 bits of rand_a, used as a counter

  if (sodium_init() < 0) std::abort();  // no secure random source: nothing safe to fall back on
  Uuid id;
  randombytes_buf(id.bytes.data(), id.bytes.size());
  std::uint64_t ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  {
    std::lock_guard lk(mu);
    if (ms > last_ms) {
      last_ms = ms;
      counter = static_cast<std::uint16_t>((id.bytes[6] << 8 | id.bytes[7]) & 0x07ff);  // random start, room to count
    } else {
      ms = last_ms;  // a clock step back or the same millisecond: keep order by counting
      if (++counter > 0x0fff) {
        ++last_ms;
        ms = last_ms;
        counter = 0;
      }
    }
    for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    id.bytes[6] = static_cast<std::uint8_t>(0x70 | (counter >> 8));
    id.bytes[7] = static_cast<std::uint8_t>(counter & 0xff);
  }
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (id.bytes[8] & 0x3f));
  return id;
}

}  // namespace cv::net
