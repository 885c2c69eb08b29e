#pragma once
// A display topology as the system reported it (its active paths and modes), with the names by
// which each monitor is found again; its compact JSON form; and its re-mapping onto the
// monitors that are present when it is put back.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace cv::display {

struct Luid {
  std::int32_t high = 0;
  std::uint32_t low = 0;
  bool operator==(const Luid&) const = default;
  auto operator<=>(const Luid&) const = default;
};
// "Luid { high: 0, low: 91734 }".
std::string luid_debug(const Luid& l);

struct TargetIdentity {
  std::string adapter_path;
  std::string device_path;
  std::string friendly_name;
  std::uint16_t edid_manufacture_id = 0;
  std::uint16_t edid_product_code = 0;
  std::uint32_t connector_instance = 0;
  bool operator==(const TargetIdentity&) const = default;
};

struct SavedSource {
  Luid adapter;
  std::uint32_t id = 0;
  std::optional<std::uint32_t> mode_idx;
  std::optional<std::uint32_t> clone_group;
  std::uint32_t status_flags = 0;
  bool operator==(const SavedSource&) const = default;
};

struct SavedTarget {
  Luid adapter;
  std::uint32_t id = 0;
  std::optional<std::uint32_t> mode_idx;
  std::optional<std::uint32_t> desktop_idx;
  std::int32_t output_technology = 0;
  std::int32_t rotation = 0;
  std::int32_t scaling = 0;
  std::uint32_t refresh_num = 0;
  std::uint32_t refresh_den = 0;
  std::int32_t scanline_ordering = 0;
  bool target_available = false;
  std::uint32_t status_flags = 0;
  TargetIdentity identity;
  bool operator==(const SavedTarget&) const = default;
};

struct SavedPath {
  SavedSource source;
  SavedTarget target;
  std::uint32_t flags = 0;
  bool operator==(const SavedPath&) const = default;
};

struct SourceMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t pixel_format = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const SourceMode&) const = default;
};
struct TargetMode {
  std::uint64_t pixel_rate = 0;
  std::array<std::uint32_t, 2> h_sync{};
  std::array<std::uint32_t, 2> v_sync{};
  std::array<std::uint32_t, 2> active{};
  std::array<std::uint32_t, 2> total{};
  std::uint32_t signal_flags = 0;
  std::int32_t scanline_ordering = 0;
  bool operator==(const TargetMode&) const = default;
};
struct DesktopImage {
  std::array<std::int32_t, 2> path_source_size{};
  std::array<std::int32_t, 4> region{};
  std::array<std::int32_t, 4> clip{};
  bool operator==(const DesktopImage&) const = default;
};
using ModeBody = std::variant<SourceMode, TargetMode, DesktopImage>;

inline constexpr std::int32_t kModeSource = 1;
inline constexpr std::int32_t kModeTarget = 2;
inline constexpr std::int32_t kModeDesktop = 3;

struct SavedMode {
  std::int32_t info_type = kModeSource;
  std::uint32_t id = 0;
  Luid adapter;
  ModeBody body;
  bool operator==(const SavedMode&) const = default;
};

struct SavedTopology {
  std::uint32_t version = 1;
  bool virtual_aware = false;
  std::vector<SavedPath> paths;
  std::vector<SavedMode> modes;
  bool operator==(const SavedTopology&) const = default;
};

struct TopologyError {
  enum class Kind { Json, UnsupportedVersion, Invalid };
  Kind kind = Kind::Json;
  std::string message;      // Json: the reader's message; Invalid: the validation message
  std::uint32_t version = 0;  // UnsupportedVersion
  std::string display() const;
};

// Compact JSON, keys in declaration order, absent indices as null.
std::string serialize_saved_topology(const SavedTopology& t);
// The strict reader: unknown keys skipped, a key twice or a missing field refused, every
// number checked against its field's width; then version 1 and the validation.
std::expected<SavedTopology, TopologyError> deserialize_saved_topology(std::string_view text);
// At least one path; every present mode index inside `modes` and naming a mode of its kind.
std::optional<std::string> validate_saved_topology(const SavedTopology& t);

// Output technologies the facility tells apart.
inline constexpr std::int32_t kTechLvds = 6;
inline constexpr std::int32_t kTechDisplayPortEmbedded = 11;
inline constexpr std::int32_t kTechUdiEmbedded = 13;
inline constexpr std::int32_t kTechIndirectWired = 16;
inline constexpr std::int32_t kTechIndirectVirtual = 17;
inline constexpr std::int32_t kTechInternal = static_cast<std::int32_t>(0x80000000u);
bool is_internal_technology(std::int32_t t);
bool is_indirect_technology(std::int32_t t);

// A display target the system reports now.
struct LiveTarget {
  TargetIdentity identity;
  Luid adapter;
  std::uint32_t id = 0;
  std::int32_t output_technology = 0;
  bool available = false;
};

struct LuidHash {
  std::size_t operator()(const Luid& l) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t(std::uint32_t(l.high)) << 32) | l.low);
  }
};
struct TargetKey {
  Luid adapter;
  std::uint32_t id = 0;
  bool operator==(const TargetKey&) const = default;
};
struct TargetKeyHash {
  std::size_t operator()(const TargetKey& k) const noexcept { return LuidHash{}(k.adapter) * 31 + k.id; }
};

struct TopologyRemap {
  std::vector<std::size_t> missing;  // saved path indices without a monitor, ascending
  std::unordered_map<Luid, Luid, LuidHash> adapters;
  std::unordered_map<TargetKey, TargetKey, TargetKeyHash> targets;
};

// Pairs every saved path with at most one available live target, surest match first.
TopologyRemap remap_saved_adapters(const SavedTopology& saved, const std::vector<LiveTarget>& live);
// The paths that found a monitor, moved onto it, with exactly the modes they use, renumbered.
SavedTopology match_saved_targets(const SavedTopology& saved, const TopologyRemap& remap);

}  // namespace cv::display
