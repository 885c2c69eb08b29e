#include "base/kept_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "base/atomic_file.hpp"

namespace cv {
namespace fs = std::filesystem;

std::expected<std::string, std::error_code> read_file_capped(const fs::path& path, std::uint64_t cap, bool text) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  // Only a file that does not exist is absent: a path through a file, or a folder that may not
  // be looked into, is an error, so that what could not be read this time is never replaced.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  if (st.type() == fs::file_type::not_found) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  // A folder or a pipe in place of the file must not be read: one throws, the other blocks.
  if (st.type() == fs::file_type::directory) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (st.type() != fs::file_type::regular) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec);
  if (size > cap) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  // (A stream opens a path of any name; the narrow form of a Windows path cannot hold every one.)
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!fs::exists(path, ec)) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  char buf[16384];
  while (in) {
    in.read(buf, sizeof buf);
    out.append(buf, static_cast<std::size_t>(in.gcount()));
    // A file that grew past its cap since it was measured is refused all the same.
    if (out.size() > cap) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  if (text && out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
  return out;
}

namespace {

// Whether `name` is one of the chain's names for `base`: "<base>.<tag>" or "<base>.<tag>-<suffix>",
// the suffix made of what a number or a UTC stamp holds.
bool in_chain(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem)) return false;
  const std::string_view rest = name.substr(stem.size());
  if (rest.empty()) return true;
  if (rest.front() != '-' || rest.size() == 1) return false;
  return std::ranges::all_of(rest.substr(1), [](char c) { return (c >= '0' && c <= '9') || c == 'T' || c == 'Z' || c == '-'; });
}

// A name as UTF-8 bytes: the narrow form of a Windows path is in the ANSI code page, and
// converting a name it cannot hold throws (a folder may hold any name).
std::string utf8_name(const fs::path& p) {
  const std::u8string u = p.filename().u8string();
  return std::string(u.begin(), u.end());
}
fs::path from_utf8(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

bool taken(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

}  // namespace

std::expected<fs::path, std::error_code> next_kept_name(const fs::path& path, const KeptChain& chain) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string stem = utf8_name(path) + "." + chain.tag;

  // The copies there are, oldest first.
  struct Copy {
    fs::path path;
    fs::file_time_type kept;
  };
  std::vector<Copy> copies;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!in_chain(utf8_name(it->path()), stem)) continue;
    std::error_code tec;
    auto t = fs::last_write_time(it->path(), tec);
    copies.push_back({it->path(), tec ? fs::file_time_type::min() : t});
  }
  if (ec) return std::unexpected(ec);
  std::ranges::sort(copies, [](const Copy& a, const Copy& b) {
    return a.kept != b.kept ? a.kept < b.kept : utf8_name(a.path) < utf8_name(b.path);
  });
  // Room for the new one: the oldest go.
  for (std::size_t i = 0; copies.size() - i >= kKeptCopies; ++i) {
    std::error_code rec;
    fs::remove_all(copies[i].path, rec);
    if (rec) return std::unexpected(rec);
  }

  const std::string first = chain.stamp ? stem + "-" + *chain.stamp : stem;
  fs::path candidate = folder / from_utf8(first);
  for (std::size_t n = chain.stamp ? 2 : 1; taken(candidate); ++n) {
    // Within the bound, the names of removed copies and the unused ones leave a free name among
    // the first kKeptCopies + 1.
    if (n > kKeptCopies + 1) return std::unexpected(std::make_error_code(std::errc::file_exists));
    candidate = folder / from_utf8(fmt::format("{}-{}", first, n));
  }
  return candidate;
}

namespace {
// A copy's time is when it was kept, so that the chain gives up the copies kept longest ago.
void mark_kept_now(const fs::path& p) {
  std::error_code ec;
  fs::last_write_time(p, fs::file_time_type::clock::now(), ec);
}
}  // namespace

std::expected<fs::path, std::error_code> move_aside(const fs::path& path, const KeptChain& chain) {
  auto target = next_kept_name(path, chain);
  if (!target) return target;
  std::error_code ec;
  fs::rename(path, *target, ec);
  if (ec) return std::unexpected(ec);
  mark_kept_now(*target);
  return target;
}

std::expected<fs::path, std::error_code> replace_keeping_original(const fs::path& path, std::string_view bytes,
                                                                  const KeptChain& chain) {
  return replace_keeping_original(path, atomic_temp_path(path), bytes, chain);
}

std::expected<fs::path, std::error_code> replace_keeping_original(const fs::path& path, const fs::path& temp,
                                                                  std::string_view bytes, const KeptChain& chain) {
  if (auto w = write_file_flushed(temp, bytes); !w) return std::unexpected(w.error());
  const auto drop_temp = [&] {
    std::error_code ignored;
    fs::remove(temp, ignored);
  };
  auto aside = next_kept_name(path, chain);
  if (!aside) {
    drop_temp();
    return aside;
  }
  std::error_code ec;
  // A second name for the original costs no space, and the original never leaves its place.
  fs::create_hard_link(path, *aside, ec);
  if (!ec) {
    if (auto r = rename_over(temp, path); !r) {
      std::error_code ignored;
      fs::remove(*aside, ignored);
      drop_temp();
      return std::unexpected(r.error());
    }
    mark_kept_now(*aside);
    return aside;
  }
  // Where links cannot be made (a folder in the file's place, a file system without them) the
  // original moves, and comes back when its replacement cannot take its place.
  fs::rename(path, *aside, ec);
  if (ec) {
    drop_temp();
    return std::unexpected(ec);
  }
  if (auto r = rename_over(temp, path); !r) {
    std::error_code ignored;
    fs::rename(*aside, path, ignored);
    drop_temp();
    return std::unexpected(r.error());
  }
  mark_kept_now(*aside);
  return aside;
}

}  // namespace cv
