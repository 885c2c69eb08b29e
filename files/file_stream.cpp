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
  const fs::path rel = dir.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::unexpected(VerifyError::protocol(text::kOutsideFolder));
  // The deepest level that exists must resolve inside the root.
  const auto check_inside = [&](const fs::path& deepest) -> std::expected<void, VerifyError> {
    auto real = fa.canonical(deepest);
    if (!real) return std::unexpected(VerifyError::protocol(text::kFolderUnresolvable));
    if (!starts_with_path(*real, *resolved)) return std::unexpected(VerifyError::protocol(text::kOutsideFolder));
    return {};
  };
  // Level by level from the root down, holding only the level at hand: a received path may
  // have tens of thousands of them, and every level's own path is as long as the path so far.
  fs::path at = root;
  bool existed = false;   // a level below the root was there already
  bool creating = false;  // a level was missing: it and every level below it are made
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    at /= part;
    if (!creating) {
      // Every level that exists must be a plain folder: a link there could lead anywhere.
      auto link = fa.is_link(at);
      if (link) {
        if (*link) return std::unexpected(VerifyError::protocol(text::kOutsideFolder));
        if (!fs::is_directory(at, ec)) return std::unexpected(VerifyError::io(fmt::format("{}: not a folder", path_to_utf8(at))));
        existed = true;
        continue;
      }
      if (link.error().kind != platform::FileError::Kind::NotFound) return std::unexpected(io_of(link.error()));
      if (existed) {
        if (auto r = check_inside(at.parent_path()); !r) return r;
      }
      creating = true;
    }
    // create_directory never follows a link that appeared meanwhile: it then fails as existing.
    if (!fs::create_directory(at, ec) && ec) return std::unexpected(VerifyError::io(ec.message()));
    auto link = fa.is_link(at);
    if (!link) return std::unexpected(io_of(link.error()));
    if (*link) return std::unexpected(VerifyError::protocol(text::kOutsideFolder));
  }
  if (existed && !creating) return check_inside(at);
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
