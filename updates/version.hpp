#pragma once
// How a version text is read and compared, for the release check and the partner update.
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cv::updates {

// Log target of the update module.
inline constexpr std::string_view kTarget = "corvane_core::engine::update";

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "v1.4.0-rc2" reads as 1.4.0; "2" as 2.0.0; "1.x.5" as 1.0.5; none when the major number is
// not a number.
std::optional<Version> parse_version(std::string_view text);

// True when both are versions and `a` is strictly greater.
bool is_newer(std::string_view a, std::string_view b);

// The two texts differ but name the same three numbers (the same release built twice).
bool same_version_other_build(std::string_view a, std::string_view b);

// The package version of a version text: the part before its first "-" ("1.4.0-a1b2c3d" gives
// "1.4.0").
std::string_view package_version(std::string_view own_version);

}  // namespace cv::updates
