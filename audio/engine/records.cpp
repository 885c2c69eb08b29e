#include "audio/engine/records.hpp"

#include <cmath>

#include <nlohmann/json.hpp>
#include "base/json_input.hpp"
#include "base/utf8.hpp"

namespace cv::audio {

namespace {
std::optional<std::string> text_at(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An id no endpoint has: nothing could be restored to it, and it is not written back.
std::optional<std::string> id_at(const nlohmann::json& j, const char* key) {
  auto id = text_at(j, key);
  if (id && (id->size() > kMaxRecordIdBytes || has_control_char(*id))) return std::nullopt;
  return id;
}
}  // namespace

std::string speaker_record_json(const std::vector<platform::EndpointLevel>& levels) {
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& l : levels) {
    nlohmann::json d;
    d["id"] = l.id;
    d["prev"] = l.muted;
    if (l.volume && std::isfinite(*l.volume)) d["volume"] = *l.volume;
    else d["volume"] = nullptr;
    devices.push_back(std::move(d));
  }
  return nlohmann::json{{"devices", std::move(devices)}}.dump();
}

std::expected<std::vector<platform::EndpointLevel>, std::string> parse_speaker_record(std::string_view text) {
  if (json_nul_error(text)) return std::unexpected("not a JSON object");
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("not a JSON object");
  std::vector<nlohmann::json> entries;
  if (auto it = doc.find("devices"); it != doc.end() && it->is_array()) {
    for (const auto& d : *it) entries.push_back(d);
  } else {
    entries.push_back(doc);
  }
  std::vector<platform::EndpointLevel> out;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    if (out.size() == kMaxSpeakerEntries) break;
    auto id = id_at(e, "id");
    auto prev = e.find("prev");
    if (!id || prev == e.end() || !prev->is_boolean()) continue;
    platform::EndpointLevel l{*id, std::nullopt, prev->get<bool>()};
    if (auto v = e.find("volume"); v != e.end() && v->is_number()) l.volume = v->get<float>();
    out.push_back(std::move(l));
  }
  return out;
}

std::string mic_record_json(const platform::MicDefaults& d) {
  nlohmann::json j;
  j["communications"] = d.communications ? nlohmann::json(*d.communications) : nlohmann::json(nullptr);
  j["console"] = d.console ? nlohmann::json(*d.console) : nlohmann::json(nullptr);
  return j.dump();
}

std::expected<platform::MicDefaults, std::string> parse_mic_record(std::string_view text) {
  if (json_nul_error(text)) return std::unexpected("not a JSON object");
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("not a JSON object");
  return platform::MicDefaults{id_at(doc, "console"), id_at(doc, "communications")};
}

std::filesystem::path keep_aside(const std::filesystem::path& file) {
  auto aside = file;
  aside += ".bad";
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  return aside;
}

}  // namespace cv::audio
