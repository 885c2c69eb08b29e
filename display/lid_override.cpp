#include "display/lid_override.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/kept_file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace cv::display {

namespace {
constexpr std::string_view kPowerLog = "corvane_platform_windows::power";
using platform::PlatformError;

bool lid_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view lid_trim(std::string_view s) {
  while (!s.empty() && lid_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && lid_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint32_t> lid_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One copy, the last one set aside: a backup that is unreadable at every start leaves no more.
std::filesystem::path unreadable_backup_name(const std::filesystem::path& backup) {
  auto aside = backup;
  aside.replace_extension("json.unreadable");
  return aside;
}

PlatformError backup_file_error(const std::error_code& ec) { return PlatformError::other("lid backup file: " + ec.message()); }

// The backup written as its own temporary sibling, then renamed over the file.
std::expected<void, PlatformError> write_backup(const std::filesystem::path& path, const LidBackup& b) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(backup_file_error(ec));
  }
  auto tmp = path;
  tmp.replace_extension("json.tmp");
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    const auto text = lid_backup_text(b);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.flush();
    if (!f) return std::unexpected(backup_file_error(std::make_error_code(std::errc::io_error)));
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) return std::unexpected(backup_file_error(ec));
  return {};
}

}  // namespace

std::string guid_text(const Guid& g) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.data1, g.data2,
                     g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                     g.data4[7]);
}

std::string lid_backup_text(const LidBackup& b) {
  return fmt::format("{{\"scheme\":\"{}\",\"ac\":{},\"dc\":{}}}\n", guid_text(b.scheme), b.ac, b.dc);
}

std::optional<std::string> backup_field_text(std::string_view text, std::string_view key) {
  const std::string quoted = fmt::format("\"{}\"", key);
  auto at = text.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  auto colon = text.find(':', at + quoted.size());
  if (colon == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(colon + 1);
  while (!rest.empty() && lid_space(rest.front())) rest.remove_prefix(1);
  auto end = rest.find_first_of(",}");
  auto value = lid_trim(rest.substr(0, end));
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return std::string(value);
}

std::optional<LidBackup> parse_lid_backup(std::string_view text) {
  auto scheme = backup_field_text(text, "scheme");
  auto ac = backup_field_text(text, "ac");
  auto dc = backup_field_text(text, "dc");
  if (!scheme || !ac || !dc) return std::nullopt;
  std::string hex;
  for (char c : *scheme) {
    if (c != '-' && c != '{' && c != '}') hex.push_back(c);
  }
  if (hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int v = hex_value(hex[i]);
    if (v < 0) return std::nullopt;
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | v);
  }
  LidBackup b;
  b.scheme.data1 = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
  b.scheme.data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  b.scheme.data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) b.scheme.data4[i] = bytes[8 + i];
  auto a = lid_u32(*ac);
  auto d = lid_u32(*dc);
  if (!a || !d) return std::nullopt;
  b.ac = *a;
  b.dc = *d;
  return b;
}

std::optional<LidBackup> read_lid_backup(const std::filesystem::path& path) {
  auto text = read_file_capped(path, kMaxLidBackupBytes, /*text=*/true);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_lid_backup(*text);
}

std::filesystem::path lid_backup_path(const std::optional<std::string>& local_app_data,
                                      const std::filesystem::path& temp_dir) {
  std::filesystem::path base = local_app_data ? std::filesystem::path(*local_app_data) : temp_dir;
  return base / "velmora" / "Corvane" / "lid-backup.json";
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, PlatformError> read_lid_action(PowerSchemes& s,
                                                                                     const Guid& scheme) {
  auto ac = s.read_lid(scheme, true);
  if (!ac) return std::unexpected(ac.error());
  auto dc = s.read_lid(scheme, false);
  if (!dc) return std::unexpected(dc.error());
  return std::pair{*ac, *dc};
}

std::expected<void, PlatformError> write_lid_action(PowerSchemes& s, const Guid& scheme, std::uint32_t ac,
                                                    std::uint32_t dc) {
  if (auto r = s.write_lid(scheme, true, ac); !r) return r;
  return s.write_lid(scheme, false, dc);
}

std::expected<void, PlatformError> restore_lid_action_from_backup(PowerSchemes& s,
                                                                  const std::filesystem::path& backup) {
  std::error_code ec;
  if (auto b = read_lid_backup(backup)) {
    if (auto w = write_lid_action(s, b->scheme, b->ac, b->dc); !w) return w;
    // The values only take effect once the active scheme is applied again; until that is
    // known to have happened the backup stays, so a later switch-off or start tries again.
    auto active = s.active_scheme();
    if (!active) return std::unexpected(active.error());
    if (auto r = s.set_active_scheme(*active); !r) return r;
    std::filesystem::remove(backup, ec);
    if (ec) return std::unexpected(backup_file_error(ec));
    return {};
  }
  if (!std::filesystem::exists(backup, ec)) return {};
  // What it held may be the user's own lid action: kept for the user, never deleted.
  const auto aside = unreadable_backup_name(backup);
  CV_LOG_WARN(kPowerLog, fmt::format("setting aside unreadable lid backup {} as {}", backup.string(), aside.string()));
  std::filesystem::rename(backup, aside, ec);
  if (ec) return std::unexpected(backup_file_error(ec));
  return {};
}

std::expected<void, PlatformError> set_lid_action(PowerSchemes& s, const std::filesystem::path& backup, bool on) {
  if (!on) return restore_lid_action_from_backup(s, backup);
  auto active = s.active_scheme();
  if (!active) return std::unexpected(active.error());
  auto existing = read_lid_backup(backup);
  if (existing && !(existing->scheme == *active)) {
    if (auto r = restore_lid_action_from_backup(s, backup); !r) return r;
    existing.reset();
  }
  std::error_code ec;
  if (!existing && std::filesystem::exists(backup, ec)) {
    // A backup we cannot read would hold no values to restore: keep its bytes aside for the
    // user and back up what is in effect now, so the next switch-off has something to restore.
    const auto aside = unreadable_backup_name(backup);
    CV_LOG_WARN(kPowerLog, fmt::format("setting aside unreadable lid backup {} as {}", backup.string(), aside.string()));
    std::filesystem::rename(backup, aside, ec);
    if (ec) return std::unexpected(backup_file_error(ec));
  }
  if (!existing) {
    auto now = read_lid_action(s, *active);
    if (!now) return std::unexpected(now.error());
    if (auto w = write_backup(backup, LidBackup{*active, now->first, now->second}); !w) return w;
  }
  if (auto w = write_lid_action(s, *active, 0, 0); !w) return w;
  return s.set_active_scheme(*active);
}

}  // namespace cv::display
