// Fuzz entry for the readers of the focus display state files: the saved topology text, the
// topology file around it, the focus marker and the lid backup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "display/lid_override.hpp"
#include "display/state_files.hpp"
#include "display/topology.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = cv::display::deserialize_saved_topology(text);
  if (t) {
    // What was read writes back to a text that reads as the same record, and that text is stable.
    const auto written = cv::display::serialize_saved_topology(*t);
    auto again = cv::display::deserialize_saved_topology(written);
    if (!again || *again != *t || cv::display::serialize_saved_topology(*again) != written) std::abort();
  } else if (t.error().display().empty()) {
    std::abort();
  }
  if (auto saved = cv::display::parse_topology_file(text)) {
    if (cv::display::parse_topology_file(cv::display::topology_file_text(*saved)) != saved) std::abort();
  }
  if (auto m = cv::display::parse_focus_marker(text)) {
    if (cv::display::parse_focus_marker(cv::display::focus_marker_text(*m)) != m) std::abort();
  }
  if (auto b = cv::display::parse_lid_backup(text)) {
    if (cv::display::parse_lid_backup(cv::display::lid_backup_text(*b)) != b) std::abort();
  }
  return 0;
}
