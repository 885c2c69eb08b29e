// Fuzz entry for the editor of the outside driver's settings file: any text the file may hold
// is read and patched without a crash; a patch of a file whose three elements are well formed
// keeps what it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "display/vdd_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)cv::display::read_monitor_count(text);
  (void)cv::display::element_text(text, "gpu", "friendlyname");
  if (cv::display::mask_xml_comments(text).size() != text.size()) std::abort();
  const auto base = cv::display::parse_vdd_resolutions(text);
  const auto modes = cv::display::build_mode_list({2560, 1440, 144}, base);
  auto patched = cv::display::patch_vdd_settings(text, modes, std::string_view("GPU & <Co>"), 1);
  if (!patched) return 0;
  // Well formed here: each element once, closed, and none inside another.
  const auto masked = cv::display::mask_xml_comments(text);
  auto once = [&](std::string_view tag) {
    const auto at = masked.find(tag);
    return at != std::string::npos && masked.find(tag, at + 1) == std::string::npos;
  };
  for (std::string_view tag : {"<resolutions>", "<monitors>", "<gpu>", "<count>", "<friendlyname>", "<count/>",
                               "<friendlyname/>", "<count />", "<friendlyname />"}) {
    if (tag.find('/') != std::string_view::npos ? masked.find(tag) != std::string::npos : !once(tag)) return 0;
  }
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::string_view name : {"resolutions", "monitors", "gpu"}) {
    auto r = cv::display::find_element(masked, name, 0, masked.size());
    if (!r) return 0;
    ranges.push_back(*r);
  }
  // An inner element that opens inside its outer one closes there too: a file whose
  // <friendlyname> opens in <gpu> and closes after </gpu> is no tree, and no edit of it can keep
  // the promises below.
  for (auto [outer, inner] : {std::pair<std::string_view, std::string_view>{"monitors", "count"},
                              std::pair<std::string_view, std::string_view>{"gpu", "friendlyname"}}) {
    auto o = cv::display::find_element(masked, outer, 0, masked.size());
    auto r = cv::display::find_element(masked, inner, 0, masked.size());
    if (!o || !r) return 0;
    const auto open_at = r->first - inner.size() - 2;
    if (open_at >= o->first && open_at < o->second && r->second > o->second) return 0;
  }
  std::ranges::sort(ranges);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second + 16) return 0;
  }
  // The file now lists exactly the requested modes, one monitor and the GPU's name.
  if (cv::display::parse_vdd_resolutions(*patched) != cv::display::sanitize_modes(modes)) std::abort();
  if (cv::display::read_monitor_count(*patched) != 1u) std::abort();
  if (cv::display::element_text(*patched, "gpu", "friendlyname") != "GPU & <Co>") std::abort();
  return 0;
}
