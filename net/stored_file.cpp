#include "net/stored_file.hpp"

#include <fmt/format.h>

#include "base/kept_file.hpp"

namespace cv::net {
namespace fs = std::filesystem;

IoError io_error_from(const std::error_code& ec, std::string_view what) {
  IoError e;
  e.kind = ec == std::errc::no_such_file_or_directory ? IoError::Kind::NotFound : IoError::Kind::Other;
  if (ec == std::errc::file_too_large) e.kind = IoError::Kind::InvalidData;
  e.os_code = ec.value();
  e.message = fmt::format("{}: {} (os error {})", what, ec.message(), ec.value());
  return e;
}

bool is_too_large(const IoError& e) {
  return e.kind == IoError::Kind::InvalidData && e.os_code == static_cast<int>(std::errc::file_too_large);
}

std::expected<std::optional<std::string>, IoError> read_stored_file(const fs::path& path, std::uint64_t cap) {
  auto bytes = read_file_capped(path, cap);
  if (bytes) return std::optional<std::string>{std::move(*bytes)};
  const auto ec = bytes.error();
  if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
  if (ec == std::errc::file_too_large) {
    IoError e = io_error_from(ec, fmt::format("{} is larger than {} bytes", path.string(), cap));
    e.message = fmt::format("{} is larger than {} bytes, more than this agent ever writes", path.string(), cap);
    return std::unexpected(std::move(e));
  }
  return std::unexpected(io_error_from(ec, fmt::format("cannot read {}", path.string())));
}

std::expected<fs::path, IoError> move_damaged_aside(const fs::path& path) {
  auto moved = move_aside(path, KeptChain{"damaged", std::nullopt});
  if (!moved) return std::unexpected(io_error_from(moved.error(), fmt::format("cannot move {} aside", path.string())));
  return *moved;
}

}  // namespace cv::net
