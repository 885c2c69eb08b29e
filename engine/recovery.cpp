#include "engine/recovery.hpp"

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "platform/audio.hpp"

namespace cv::engine {

namespace {
std::optional<std::string> text_at(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

void restore_silenced_speakers(const std::filesystem::path& file, platform::EndpointVolume* volume) {
  auto text = read_file(file);
  if (!text) return;  // nothing to repair, or unreadable: the file stays as it is
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded()) {
    std::vector<nlohmann::json> entries;
    if (doc.is_object() && doc.contains("devices") && doc["devices"].is_array()) {
      for (const auto& d : doc["devices"]) entries.push_back(d);
    } else {
      entries.push_back(doc);
    }
    for (const auto& entry : entries) {
      auto id = text_at(entry, "id");
      if (!id || !entry.contains("prev") || !entry["prev"].is_boolean()) continue;
      std::optional<float> vol;
      if (entry.contains("volume") && entry["volume"].is_number()) vol = entry["volume"].get<float>();
      if (volume) (void)volume->set_volume(*id, vol, entry["prev"].get<bool>());
    }
  }
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

void restore_default_mics(const std::filesystem::path& file, platform::VirtualAudio* audio) {
  auto text = read_file(file);
  if (!text) return;
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded() && audio) (void)audio->restore_default_mics(text_at(doc, "console"), text_at(doc, "communications"));
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

}  // namespace cv::engine
