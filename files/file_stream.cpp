#include "files/file_stream.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace cv::files {
namespace {
constexpr std::string_view kWireTarget = "corvane_files::wire";
namespace fs = std::filesystem;

// Whether `p` lies at or below `root`, component by component.
bool starts_with_path(const fs::path& p, const fs::path& root) {
  auto a = p.begin();
  for (auto b = root.begin(); b != root.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}
}  // namespace

std::array<std::byte, kPrefaceLen> encode_preface(Preface p) {
  std::array<std::byte, kPrefaceLen> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::byte>((p.transfer_id >> (8 * i)) & 0xFF);
  proto::put_u32_le(b.data() + 8, p.index);
  return b;
}

Preface decode_preface(std::span<const std::byte, kPrefaceLen> b) {
  Preface p;
  for (int i = 0; i < 8; ++i) p.transfer_id |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  p.index = proto::get_u32_le(b.data() + 8);
  return p;
}

std::expected<std::size_t, platform::FileError> read_full(platform::OpenFile& f, std::byte* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = f.read(std::span<std::byte>(buf + got, n - got));
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

std::optional<std::int64_t> filetime_of_unix_ms(std::int64_t ms) {
  if (ms <= 0) return std::nullopt;
  std::int64_t t = 0;
  if (__builtin_mul_overflow(ms, std::int64_t{10'000}, &t)) return std::nullopt;
  if (__builtin_add_overflow(t, std::int64_t{116'444'736'000'000'000}, &t)) return std::nullopt;
  return t;
}

std::expected<void, VerifyError> make_folders_inside(platform::FileAccess& fa, const fs::path& root, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(root, ec);  // the receive folder itself may lie anywhere
  auto resolved = fa.canonical(root);
  if (!resolved) return std::unexpected(VerifyError::protocol(text::kFolderUnresolvable));
  // The levels below the root, deepest last.
  std::vector<fs::path> levels;
  fs::path at = root;
  const fs::path rel = dir.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::unexpected(VerifyError::protocol(text::kOutsideFolder));
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    at /= part;
    levels.push_back(at);
  }
  // Every level that exists must be a plain folder: a link there could lead anywhere.
  std::size_t first_missing = levels.size();
  for (std::size_t i = 0; i < levels.size(); ++i) {
    auto link = fa.is_link(levels[i]);
    if (!link) {
      if (link.error().kind == platform::FileError::Kind::NotFound) {
        first_missing = i;
        break;
      }
      return std::unexpected(io_of(link.error()));
    }
    if (*link) return std::unexpected(VerifyError::protocol(text::kOutsideFolder));
    if (!fs::is_directory(levels[i], ec)) return std::unexpected(VerifyError::io(fmt::format("{}: not a folder", path_to_utf8(levels[i]))));
  }
  if (first_missing > 0) {
    auto deepest = fa.canonical(levels[first_missing - 1]);
    if (!deepest) return std::unexpected(VerifyError::protocol(text::kFolderUnresolvable));
    if (!starts_with_path(*deepest, *resolved)) return std::unexpected(VerifyError::protocol(text::kOutsideFolder));
  }
  for (std::size_t i = first_missing; i < levels.size(); ++i) {
    // create_directory never follows a link that appeared meanwhile: it then fails as existing.
    if (!fs::create_directory(levels[i], ec) && ec) return std::unexpected(VerifyError::io(ec.message()));
    auto link = fa.is_link(levels[i]);
    if (!link) return std::unexpected(io_of(link.error()));
    if (*link) return std::unexpected(VerifyError::protocol(text::kOutsideFolder));
  }
  return {};
}

std::expected<fs::path, platform::FileError> finish_received_file(platform::FileAccess& fa, platform::OpenFile& file,
                                                                  const fs::path& part, const fs::path& target,
                                                                  std::optional<std::int64_t> filetime) {
  if (filetime) {
    if (auto r = file.set_last_write_time(*filetime); !r) {
      CV_LOG_WARN(kWireTarget, "mtime konnte nicht gesetzt werden: " + r.error().text);
    }
  }
  if (auto r = file.close(); !r) return std::unexpected(std::move(r.error()));
  return unique_target_name(fa, part, target);
}

void discard_part_file(const fs::path& part) {
  std::error_code ec;
  if (!fs::remove(part, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    CV_LOG_WARN(kWireTarget, fmt::format("konnte {} nicht entfernen: {}", path_to_utf8(part), ec.message()));
  }
}

}  // namespace cv::files
