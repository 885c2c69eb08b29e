#pragma once
// The lid close action override: 0 (do nothing) on mains and battery in the active power scheme
// while focus mode runs, the user's values kept in lid-backup.json first so that they come back
// even after a crash (at the next start, or from the setup tool on removal).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace cv::display {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};
// "{381B4222-F694-41F0-9685-FF5BB260DF2E}".
std::string guid_text(const Guid& g);

struct LidBackup {
  Guid scheme;
  std::uint32_t ac = 0;
  std::uint32_t dc = 0;
  bool operator==(const LidBackup&) const = default;
};

// {"scheme":"{…}","ac":N,"dc":N} and a line feed.
std::string lid_backup_text(const LidBackup& b);
// The lenient reader: each key looked for on its own, any layout, braces and case of the GUID free.
std::optional<LidBackup> parse_lid_backup(std::string_view text);
std::optional<std::string> backup_field_text(std::string_view text, std::string_view key);
// The backup is a scheme id and two numbers (some 70 bytes); a larger file reads as unreadable.
inline constexpr std::uint64_t kMaxLidBackupBytes = 4 * 1024;
// None when the file is absent, larger than its cap or unreadable. An unreadable backup is set
// aside as "lid-backup.json.unreadable" by the operations below, never deleted.
std::optional<LidBackup> read_lid_backup(const std::filesystem::path& path);
// %LOCALAPPDATA%\velmora\Corvane\lid-backup.json (the temporary folder without the variable).
std::filesystem::path lid_backup_path(const std::optional<std::string>& local_app_data,
                                      const std::filesystem::path& temp_dir);

// The power scheme store, as the system's power calls reach it.
class PowerSchemes {
public:
  virtual ~PowerSchemes() = default;
  virtual std::expected<Guid, platform::PlatformError> active_scheme() = 0;
  virtual std::expected<void, platform::PlatformError> set_active_scheme(const Guid& scheme) = 0;
  virtual std::expected<std::uint32_t, platform::PlatformError> read_lid(const Guid& scheme, bool ac) = 0;
  virtual std::expected<void, platform::PlatformError> write_lid(const Guid& scheme, bool ac, std::uint32_t value) = 0;
};

std::expected<std::pair<std::uint32_t, std::uint32_t>, platform::PlatformError> read_lid_action(PowerSchemes& s,
                                                                                               const Guid& scheme);
std::expected<void, platform::PlatformError> write_lid_action(PowerSchemes& s, const Guid& scheme, std::uint32_t ac,
                                                              std::uint32_t dc);

// Switches the override on (true) or off (false).
std::expected<void, platform::PlatformError> set_lid_action(PowerSchemes& s, const std::filesystem::path& backup,
                                                            bool on);
// The switch-off, shared by set_lid_action(false) and the restore at start.
std::expected<void, platform::PlatformError> restore_lid_action_from_backup(PowerSchemes& s,
                                                                            const std::filesystem::path& backup);

}  // namespace cv::display
