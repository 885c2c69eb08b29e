#pragma once
// A strict reader and a small writer of DNS messages as mDNS uses them. Everything that comes
// off the network passes through the reader first: it checks every length and pointer and
// refuses oversized names, records and record sets, so nothing past it has to trust the bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv::net::mdns {

inline constexpr std::uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeAaaa = 28, kTypeSrv = 33, kTypeAny = 255;
inline constexpr std::size_t kMaxNameLength = 255;
inline constexpr std::size_t kMaxTxtLength = 2048;
inline constexpr std::size_t kMaxRecords = 64;  // questions plus records of one message

struct Question {
  std::string name;  // dotted, with the final "."
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  // without the unicast-response bit
  bool unicast_response = false;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  // The decoded data of the types mDNS browsing uses.
  std::string target;                 // PTR: the instance; SRV: the host
  std::uint16_t port = 0;             // SRV
  std::array<std::uint8_t, 16> address{};  // A: first 4 bytes; AAAA: all 16
  std::vector<std::uint8_t> rdata;    // TXT: the raw strings
};

struct Message {
  bool response = false;
  std::vector<Question> questions;
  std::vector<Record> records;  // answers, authority and additional records in order
};

std::optional<Message> parse_message(std::span<const std::uint8_t> packet);

// A query for the given names and types, as one multicast message.
std::vector<std::uint8_t> build_query(const std::vector<Question>& questions);

// DNS names compare without regard to ASCII letter case.
bool same_name(std::string_view a, std::string_view b);
bool name_ends_with(std::string_view name, std::string_view suffix);

// TXT strings as (key, value, has_value); a string of zero length is skipped.
struct TxtEntry {
  std::string key;
  std::string value;
  bool has_value = false;
};
std::optional<std::vector<TxtEntry>> parse_txt(std::span<const std::uint8_t> rdata);
// Each entry as "key=value" (or "key" alone); nothing when an entry exceeds 255 bytes.
std::optional<std::vector<std::uint8_t>> build_txt(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace cv::net::mdns
