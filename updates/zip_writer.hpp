#pragma once
// The diagnostics bundle's ZIP writer: stored entries only, written in one pass, the central
// directory at the end. Every entry carries version 20, the UTF-8 name flag and the date
// 1980-01-01 00:00, so the same files give the same bytes and every tool reads the names alike.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::updates {

// The IEEE 802.3 CRC-32 that ZIP uses, continued from `crc` (0 for a fresh one).
std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0);

class ZipWriter {
public:
  // Takes the archive's bytes in order; an error text ends the archive.
  using Sink = std::function<std::expected<void, std::string>(std::string_view bytes)>;
  explicit ZipWriter(Sink sink) : sink_(std::move(sink)) {}

  // One local header and the data; "entry too large" for 4 GiB or more of data, "archive too
  // large" when the entry would start at 4 GiB or later.
  std::expected<void, std::string> write_entry(std::string_view name, std::string_view data);
  // The central directory and the end record.
  std::expected<void, std::string> finish();

  std::uint64_t offset() const { return offset_; }

private:
  struct Row {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    std::uint32_t local_offset = 0;
  };
  std::expected<void, std::string> put(std::string_view bytes);

  Sink sink_;
  std::vector<Row> rows_;
  std::uint64_t offset_ = 0;
};

}  // namespace cv::updates
