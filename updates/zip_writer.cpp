#include "updates/zip_writer.hpp"

#include <array>

namespace cv::updates {

namespace {

constexpr std::uint64_t k4GiB = 1ull << 32;
constexpr std::uint16_t kVersion = 20;      // made by and needed to extract: 2.0, stored entries
constexpr std::uint16_t kUtf8Name = 0x0800;  // general purpose flag bit 11
constexpr std::uint16_t kDate1980 = 33;      // 1980-01-01 in the DOS date form; time 0

// Eight tables, so that the loop takes eight bytes at a time.
struct CrcTables {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  CrcTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (std::size_t n = 1; n < 8; ++n)
      for (std::uint32_t i = 0; i < 256; ++i) t[n][i] = (t[n - 1][i] >> 8) ^ t[0][t[n - 1][i] & 0xFF];
  }
};
const CrcTables& tables() {
  static const CrcTables t;
  return t;
}

void u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::uint32_t crc32(std::string_view data, std::uint32_t crc) {
  const auto& t = tables().t;
  std::uint32_t c = ~crc;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  while (n >= 8) {
    const std::uint32_t lo = c ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                  static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^ t[2][p[5]] ^
        t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::expected<void, std::string> ZipWriter::put(std::string_view bytes) {
  if (auto r = sink_(bytes); !r) return r;
  offset_ += bytes.size();
  return {};
}

std::expected<void, std::string> ZipWriter::write_entry(std::string_view name, std::string_view data) {
  if (data.size() >= k4GiB) return std::unexpected(std::string("entry too large"));
  if (offset_ >= k4GiB) return std::unexpected(std::string("archive too large"));
  Row row{std::string(name), crc32(data), static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(offset_)};
  std::string h;
  u32(h, 0x04034B50);
  u16(h, kVersion);
  u16(h, kUtf8Name);
  u16(h, 0);  // stored
  u16(h, 0);  // time
  u16(h, kDate1980);
  u32(h, row.crc);
  u32(h, row.size);
  u32(h, row.size);
  u16(h, static_cast<std::uint16_t>(name.size()));
  u16(h, 0);  // no extra field
  h += name;
  if (auto r = put(h); !r) return r;
  if (auto r = put(data); !r) return r;
  rows_.push_back(std::move(row));
  return {};
}

std::expected<void, std::string> ZipWriter::finish() {
  const std::uint64_t start = offset_;
  for (const auto& row : rows_) {
    std::string h;
    u32(h, 0x02014B50);
    u16(h, kVersion);  // made by
    u16(h, kVersion);  // needed
    u16(h, kUtf8Name);
    u16(h, 0);
    u16(h, 0);
    u16(h, kDate1980);
    u32(h, row.crc);
    u32(h, row.size);
    u32(h, row.size);
    u16(h, static_cast<std::uint16_t>(row.name.size()));
    u16(h, 0);  // extra
    u16(h, 0);  // comment
    u16(h, 0);  // disk
    u16(h, 0);  // internal attributes
    u32(h, 0);  // external attributes
    u32(h, row.local_offset);
    h += row.name;
    if (auto r = put(h); !r) return r;
  }
  std::string end;
  u32(end, 0x06054B50);
  u16(end, 0);
  u16(end, 0);
  u16(end, static_cast<std::uint16_t>(rows_.size()));
  u16(end, static_cast<std::uint16_t>(rows_.size()));
  u32(end, static_cast<std::uint32_t>(offset_ - start));
  u32(end, static_cast<std::uint32_t>(start));
  u16(end, 0);
  return put(end);
}

}  // namespace cv::updates
