#pragma once
// The outside driver's settings file vdd_settings.xml: its default text and the small text-level
// editing that changes exactly the monitor count, the render GPU's name and the mode list while
// every other byte of the file stays. Comments are blanked before any search, so text inside a
// comment never matches. Not a general XML parser.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/display_control.hpp"

namespace cv::display {

using platform::Mode;

inline constexpr std::string_view kVddSettingsFile = "vdd_settings.xml";
inline constexpr std::string_view kDefaultVddDir = "C:\\VirtualDisplayDriver";

struct VddSettingsError {
  enum class Kind { NoRoot, NoValidMode, Damaged };
  Kind kind = Kind::NoRoot;
  std::string display() const;
};

const std::string& default_vdd_settings_text();

std::string mask_xml_comments(std::string_view text);
// The content range of the first <name>…</name> within [start, end) of `text`.
std::optional<std::pair<std::size_t, std::size_t>> find_element(std::string_view text, std::string_view name,
                                                                std::size_t start, std::size_t end);
std::optional<std::string> element_text(std::string_view text, std::string_view outer, std::string_view inner);
std::string escape_xml_text(std::string_view text);
std::string unescape_xml_text(std::string_view text);
std::optional<std::uint32_t> read_monitor_count(std::string_view text);
std::vector<Mode> parse_vdd_resolutions(std::string_view text);
std::vector<Mode> sanitize_modes(const std::vector<Mode>& modes);
std::vector<Mode> build_mode_list(Mode requested, const std::vector<Mode>& base);
std::string set_element_text(std::string_view text, std::optional<std::string_view> outer, std::string_view inner,
                             std::string_view value);
std::string insert_before_root_end(std::string_view text, std::string_view block);
std::expected<std::string, VddSettingsError> patch_vdd_settings(std::string_view text, const std::vector<Mode>& modes,
                                                                std::optional<std::string_view> gpu,
                                                                std::uint32_t count);

// The folder's value as the registry gave it (trimmed; empty or missing: the default folder).
std::string vdd_dir_from_value(std::optional<std::string_view> value);
// None when unreadable, not UTF-8 (a leading BOM is dropped).
std::optional<std::string> read_vdd_settings_file(const std::filesystem::path& folder);
std::string default_vdd_settings(const std::filesystem::path& folder);

// Whether the agent may write through `folder`: it must exist (it is never created), must not
// be a reparse point and must be owned by the administrators or the system. The answer's error
// names what is wrong.
using SettingsFolderCheck = std::function<std::expected<void, std::string>(const std::filesystem::path& folder)>;
std::expected<void, platform::PlatformError> write_vdd_settings_file(const std::filesystem::path& folder,
                                                                     std::string_view text,
                                                                     const SettingsFolderCheck& check);

}  // namespace cv::display
