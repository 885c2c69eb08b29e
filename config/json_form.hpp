#pragma once
// The JSON form of the configuration that get_config and set_config carry. Objects are
// written with their members in byte order of the names; the reader is strict: it works on
// the document as written (duplicate names kept and judged), limits nesting, and keeps
// integers and floats apart.
#include "config/config.hpp"
#include "config/sections.hpp"
#include "config/value.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace cv::config {

// Deeper documents are refused while parsing; the configuration itself is four levels deep.
inline constexpr size_t kMaxJsonDepth = 64;

// Parses one JSON text into the generic tree, through nlohmann's SAX interface.
ReadResult<Value> parse_json_strict(std::string_view text, size_t max_depth = kMaxJsonDepth);

// The tree as an nlohmann value, for code that reads other members of the same document
// (a repeated member name keeps its last value there).
nlohmann::json to_nlohmann(const Value& v);
// And back, for a document that was already parsed by nlohmann: its repeated member names are
// gone by then, so only parse_json_strict can refuse those.
Value from_nlohmann(const nlohmann::json& j);

nlohmann::json config_to_json(const Config& c);

// Section writers: each inserts one member into the object under construction.
void clipboard_config_to_value(nlohmann::json& root, const ClipboardConfig& c);
void files_config_to_value(nlohmann::json& root, const FilesConfig& c);
void audio_config_to_value(nlohmann::json& root, const AudioConfig& c);
void camera_config_to_value(nlohmann::json& root, const CameraConfig& c);
void focus_config_to_value(nlohmann::json& root, const FocusConfig& c);
void layout_config_to_value(nlohmann::json& root, const LayoutConfig& c);
void update_config_to_value(nlohmann::json& root, const UpdateConfig& c);

// Reads the `config` member of a set_config request.
ReadResult<Config> deserialize_config_json(const Value& v);
ReadResult<Config> deserialize_config_json_text(std::string_view text);
ReadResult<Config> deserialize_config_json(const nlohmann::json& j);

}  // namespace cv::config
