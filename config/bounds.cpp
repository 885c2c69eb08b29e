#include "config/bounds.hpp"

#include "base/utf8.hpp"
#include "config/field_table.hpp"

#include <fmt/format.h>

namespace cv::config {

std::size_t text_length(std::string_view s, TextUnit unit) {
  if (unit == TextUnit::Bytes) return s.size();
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence_length(s, i, bad);
    if (len == 0) {
      i += bad;
      units += 1;  // taken as one replacement character
      continue;
    }
    units += len == 4 ? 2 : 1;  // beyond the BMP a character is a surrogate pair
    i += len;
  }
  return units;
}

std::string BoundBreach::message() const {
  // A byte bound is told as characters: for the texts it holds (ids, hosts, choices) the two
  // are the same.
  switch (kind) {
    case Kind::TooLong: return fmt::format("Die Einstellung „{}“ ist zu lang (höchstens {} Zeichen)", setting, limit);
    case Kind::TooMany: return fmt::format("Die Einstellung „{}“ hat zu viele Einträge (höchstens {})", setting, limit);
    case Kind::EntryTooLong:
      return fmt::format("Ein Eintrag der Einstellung „{}“ ist zu lang (höchstens {} Zeichen)", setting, limit);
    case Kind::ControlChar: return fmt::format("Die Einstellung „{}“ enthält ein Steuerzeichen", setting);
    case Kind::EntryControlChar: return fmt::format("Ein Eintrag der Einstellung „{}“ enthält ein Steuerzeichen", setting);
    case Kind::BadEntryName:
      return fmt::format("Ein Eintrag der Einstellung „{}“ hat einen leeren Namen oder ein Steuerzeichen im Namen", setting);
  }
  return {};
}

std::optional<BoundBreach> first_bound_breach(const Config& c) {
  return record_bound_breach(record_table<Config>(), &c, "");
}

std::vector<BoundCut> enforce_bounds(Config& c) {
  std::vector<BoundCut> cuts;
  enforce_record_bounds(record_table<Config>(), &c, "", cuts);
  return cuts;
}

std::optional<BoundBreach> placements_breach(const std::vector<PlacementConfig>& placements) {
  for (const auto& f : record_table<LayoutConfig>().fields) {
    if (f.name == "placement") return f.bound_breach(f, &placements, "layout.placement");
  }
  return std::nullopt;
}

}  // namespace cv::config
