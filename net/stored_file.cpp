#include "net/stored_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace cv::net {
namespace fs = std::filesystem;

IoError io_error_from(const std::error_code& ec, std::string_view what) {
  IoError e;
  e.kind = ec == std::errc::no_such_file_or_directory ? IoError::Kind::NotFound : IoError::Kind::Other;
  e.os_code = ec.value();
  e.message = fmt::format("{}: {} (os error {})", what, ec.message(), ec.value());
  return e;
}

std::expected<std::optional<std::string>, IoError> read_stored_file(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(io_error_from(ec, fmt::format("cannot read metadata of {}", path.string())));
  }
  if (!fs::exists(st)) return std::optional<std::string>{};
  if (fs::is_directory(st)) {
    return std::unexpected(io_error_from(std::make_error_code(std::errc::is_a_directory),
                                         fmt::format("cannot read {}", path.string())));
  }
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.string().c_str(), "rb"), &std::fclose);
  if (!f) {
    int e = errno ? errno : EIO;
    // Gone between the two calls: still just absent.
    if (e == ENOENT) return std::optional<std::string>{};
    return std::unexpected(io_error_from({e, std::generic_category()}, fmt::format("cannot open {}", path.string())));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) {
    return std::unexpected(io_error_from(std::make_error_code(std::errc::io_error), fmt::format("cannot read {}", path.string())));
  }
  return std::optional<std::string>{std::move(out)};
}

std::expected<fs::path, IoError> move_damaged_aside(const fs::path& path) {
  fs::path target = path;
  target += ".damaged";
  std::error_code ec;
  for (int n = 1; fs::exists(target, ec) || ec; ++n) {
    if (ec) return std::unexpected(io_error_from(ec, fmt::format("cannot check {}", target.string())));
    if (n > 1000) return std::unexpected(io_error_from(std::make_error_code(std::errc::file_exists), "too many damaged copies"));
    target = path;
    target += fmt::format(".damaged-{}", n);
  }
  fs::rename(path, target, ec);
  if (ec) return std::unexpected(io_error_from(ec, fmt::format("cannot move {} aside", path.string())));
  return target;
}

}  // namespace cv::net
