#include "files/source.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "files/case_table.hpp"
#include "files/names.hpp"
#include "files/texts.hpp"

namespace cv::files {
namespace {

namespace fs = std::filesystem;

std::string shown(const fs::path& p) { return path_to_utf8(p); }

std::string error_text(const std::error_code& ec) { return ec.message(); }

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

void walk(platform::FileAccess& fa, const fs::path& path, const std::string& rel, bool is_dir, SourceSelection& out,
          const std::atomic<bool>* stop) {
  if (stopped(stop)) return;
  if (is_dir) {
    SourceFile f;
    f.path = path;
    f.entry.set_rel_path(rel);
    f.entry.set_is_dir(true);
    if (auto t = fa.last_write_unix_ms(path)) f.entry.set_mtime_unix_ms(*t);
    out.files.push_back(std::move(f));
    auto listing = fa.list_dir(path);
    if (!listing) {
      out.notes.push_back(fmt::format("{}{} ({})", text::kFolderNotReadable, shown(path), listing.error().text));
      return;
    }
    // An entry that could not be read is left out; the rest of the folder is still sent.
    for (const auto& e : listing->unreadable) {
      out.notes.push_back(fmt::format("{}{} ({})", text::kEntryNotReadableIn, shown(path), e.text));
    }
    std::vector<std::pair<std::string, fs::path>> children;
    children.reserve(listing->entries.size());
    for (auto& child : listing->entries) children.emplace_back(path_to_utf8(child.filename()), std::move(child));
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, child] : children) {
      auto link = fa.is_link(child);
      std::error_code sec;
      const auto st = fs::symlink_status(child, sec);
      if (!link || sec) {
        const std::string why = link ? error_text(sec) : link.error().text;
        out.notes.push_back(fmt::format("{}{} ({})", text::kNotReadable, shown(child), why));
        continue;
      }
      if (*link) {
        out.notes.push_back(fmt::format("{}{}", text::kLinkSkipped, shown(child)));
        continue;
      }
      if (stopped(stop)) return;
      walk(fa, child, rel + "/" + sanitize_file_name(name), fs::is_directory(st), out, stop);
    }
    return;
  }
  auto opened = fa.open(path, platform::OpenMode::ReadShared);
  if (!opened) {
    out.notes.push_back(fmt::format("{}{} ({})", text::kFileNotReadable, shown(path), opened.error().text));
    return;
  }
  (*opened)->close();
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  SourceFile f;
  f.path = path;
  f.entry.set_rel_path(rel);
  f.entry.set_size(ec ? 0 : size);
  if (auto t = fa.last_write_unix_ms(path)) f.entry.set_mtime_unix_ms(*t);
  out.files.push_back(std::move(f));
}

// The last component, or for a root the whole path with its separators made harmless.
std::string display_name(const fs::path& p) {
  fs::path name = p.filename();
  if (name.empty() && p.has_relative_path()) name = p.parent_path().filename();  // "dir/"
  if (!name.empty() && name != "." && name != "..") return path_to_utf8(name);
  std::string whole = path_to_utf8(p);
  for (auto& c : whole) {
    if (c == '/' || c == ':' || c == '\\') c = '_';
  }
  return whole;
}

}  // namespace

std::expected<SourceSelection, std::string> collect_source_files(platform::FileAccess& fa, const std::vector<fs::path>& paths,
                                                                 const std::atomic<bool>* stop) {
  SourceSelection out;
  std::set<std::string> used;
  // Per name, the number the next entry of that name tries first: the numbers below it are
  // taken, so many entries of one name are numbered in one pass instead of each counting up
  // from 1 again.
  std::unordered_map<std::string, std::uint64_t> next_number;
  for (const auto& path : paths) {
    if (stopped(stop)) return std::unexpected(std::string(text::kCollectionStopped));
    // The file system reads a path only up to a NUL: "dir\0" would list "dir" as children of
    // itself, and the walk would never end.
    if (path.native().find(fs::path::value_type{0}) != fs::path::string_type::npos)
      return std::unexpected(std::string(text::kNulInPath));
    auto link = fa.is_link(path);
    if (!link) return std::unexpected(link.error().text);
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec) return std::unexpected(ec.message());
    std::string top = sanitize_file_name(display_name(path));
    std::string key = lower_utf8(top);
    if (used.contains(key)) {
      auto& next = next_number.try_emplace(key, 1).first->second;
      for (std::uint64_t n = next;; ++n) {
        std::string candidate = numbered_name(top, n);
        std::string candidate_key = lower_utf8(candidate);
        if (!used.contains(candidate_key)) {
          next = n + 1;
          top = std::move(candidate);
          key = std::move(candidate_key);
          break;
        }
      }
    }
    used.insert(std::move(key));
    if (*link) {
      out.notes.push_back(fmt::format("{}{}", text::kLinkSkipped, shown(path)));
      continue;
    }
    walk(fa, path, top, fs::is_directory(st), out, stop);
  }
  if (stopped(stop)) return std::unexpected(std::string(text::kCollectionStopped));
  return out;
}

std::string transfer_display_name(const std::vector<corvane::v1::FileEntry>& entries) {
  std::vector<const corvane::v1::FileEntry*> top;
  for (const auto& e : entries) {
    if (e.rel_path().find('/') == std::string::npos) top.push_back(&e);
  }
  if (top.size() == 1) return top[0]->rel_path();
  if (top.size() >= 2) return fmt::format("{}{}{}{}", top[0]->rel_path(), text::kAnd, top.size() - 1, text::kMore);
  if (!entries.empty()) return entries.front().rel_path();
  return std::string(text::kFilesName);
}

}  // namespace cv::files
