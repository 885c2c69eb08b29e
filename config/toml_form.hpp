#pragma once
// config.toml as text: the writer that produces the one documented layout, and the bridge
// from toml++'s value tree to the generic tree the record readers work on.
#include "config/config.hpp"
#include "config/field_table.hpp"
#include "config/sections.hpp"
#include "config/value.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace toml {
inline namespace v3 {
class node;
class table;
}  // namespace v3
}  // namespace toml

namespace cv::config {

// Renders the whole record; fails only for a layout revision above 9223372036854775807,
// which no TOML integer can hold.
std::expected<std::string, std::string> serialize_config_toml(const Config& c);

// Reads the record from a parsed document's root table.
ReadResult<Config> deserialize_config_toml(const toml::table& root);

// The generic tree of a toml++ node: tables keep toml++'s byte order of keys, date-times
// become their TOML text.
Value toml_to_value(const toml::node& n);

// The value forms of the writer (toml_string_literal, toml_key, toml_float) are declared in
// field_table.hpp.

}  // namespace cv::config
