#include "updates/packages.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "updates/version.hpp"

namespace cv::updates {
namespace fs = std::filesystem;
namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The file name as text; bytes that are no valid name characters become replacement marks.
std::string name_text(const fs::path& p) {
#ifdef _WIN32
  const std::wstring w = p.filename().wstring();
  return cv::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
#else
  // Only the ASCII prefix, suffix and version digits matter for the match; other bytes pass.
  return p.filename().string();
#endif
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool inside(const fs::path& p, const fs::path& folder) {
  const fs::path rel = p.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::string own_installer_name(std::string_view package_version) {
  return "Corvane-Setup-" + std::string(package_version) + ".exe";
}

std::optional<fs::path> scan_update_packages(const std::optional<fs::path>& installer_dir, const fs::path& updates_dir,
                                             std::string_view package_version) {
  const std::string name = own_installer_name(package_version);
  std::optional<fs::path> own;
  if (installer_dir && is_file(*installer_dir / name)) {
    own = *installer_dir / name;
  } else if (is_file(updates_dir / name)) {
    own = updates_dir / name;
  }
  if (own) CV_LOG_INFO(kTarget, "installer for the partner update available", "path", own->string());
  const bool keep_same = !own || inside(*own, updates_dir);
  const auto mine = parse_version(package_version);

  std::error_code ec;
  fs::directory_iterator it(updates_dir, ec);
  if (ec) return own;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string lower = ascii_lower(name_text(it->path()));
    constexpr std::string_view kPrefix = "corvane-setup-";
    constexpr std::string_view kSuffix = ".exe";
    if (lower.size() < kPrefix.size() + kSuffix.size() || !lower.starts_with(kPrefix) || !lower.ends_with(kSuffix))
      continue;
    const auto version =
        parse_version(std::string_view(lower).substr(kPrefix.size(), lower.size() - kPrefix.size() - kSuffix.size()));
    if (!version || !mine) continue;
    const bool remove = *version < *mine || (*version == *mine && !keep_same);
    if (!remove) continue;
    std::error_code rm;
    fs::remove(updates_dir / it->path().filename(), rm);
    if (rm) {
      CV_LOG_DEBUG(kTarget, "cannot remove old update package: " + rm.message(), "file", lower);
    } else {
      CV_LOG_INFO(kTarget, "old update package removed", "file", lower);
    }
  }
  return own;
}

std::string hex_lower(const Sha256& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

}  // namespace cv::updates
