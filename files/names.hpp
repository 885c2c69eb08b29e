#pragma once
// Names and relative paths of transferred files: the one rule every received relative path
// must pass, the repair of a local name into one that is safe on Windows, the names of part
// files and finished files, and the default receive folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/v1/files.pb.h"
#include "platform/file_access.hpp"

namespace cv::files {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxNameUnits = 255;  // UTF-16 code units of one component
inline constexpr std::uint64_t kBlockLen = 262'144;

struct SanitizeError {
  enum class Kind { Empty, Absolute, DotComponent, EmptyComponent, Nul, ForbiddenChar, TrailingDotOrSpace, Reserved, TooLong };
  Kind kind = Kind::Empty;
  char32_t ch = 0;        // ForbiddenChar
  std::string component;  // Reserved: as received
  std::string display() const;
  bool operator==(const SanitizeError&) const = default;
};

bool is_forbidden_name_char(char32_t c);
bool is_reserved_device_name(std::string_view name);
// A local name made safe to create on Windows; never empty, at most 255 UTF-16 units.
std::string sanitize_file_name(std::string_view name);
// `stem (n).ext` for a name that passed the rule, shortened at the stem so that it still does.
std::string numbered_name(std::string_view name, std::uint64_t n);

// The one rule for a relative path received from the partner ("/" between components): refused,
// never repaired. The result is `root` with the components appended.
std::expected<fs::path, SanitizeError> join_relative_path(const fs::path& root, std::string_view rel);
// The same check without a root.
std::expected<void, SanitizeError> check_relative_path(std::string_view rel);

// The target with ".part" appended; a name too long for the suffix is cut first, so that the
// part file's name is one that can be created.
fs::path part_file_name(const fs::path& target);
// The bytes already held for `entry` under `root`, rounded down to whole blocks; 0 on any doubt.
std::uint64_t resume_offset(const fs::path& root, const corvane::v1::FileEntry& entry);
// Moves the finished part file to the first free name derived from `wanted` and returns it.
std::expected<fs::path, platform::FileError> unique_target_name(platform::FileAccess& fa, const fs::path& part,
                                                                const fs::path& wanted);

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// <profile>/Downloads/Corvane, or <temp>/Corvane without a profile folder.
fs::path receive_folder(const EnvLookup& env);

// UTF-8 text and paths.
fs::path path_from_utf8(std::string_view s);
std::string path_to_utf8(const fs::path& p);  // invalid parts replaced by U+FFFD

}  // namespace cv::files
