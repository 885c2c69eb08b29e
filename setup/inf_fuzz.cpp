// Fuzz entry for INF files: any bytes decode and parse; the hardware ids are unique ignoring
// ASCII case, non-empty, valid UTF-8, and the inspect report is JSON that names them all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "setup/inf.hpp"
#include "setup/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = cv::setup::decode_inf_text(bytes);
  if (!cv::is_valid_utf8(text)) std::abort();
  const auto info = cv::setup::parse_inf(text);
  for (std::size_t i = 0; i < info.hwids.size(); ++i) {
    if (info.hwids[i].empty()) std::abort();
    for (std::size_t k = 0; k < i; ++k)
      if (cv::setup::ascii_iequal(info.hwids[i], info.hwids[k])) std::abort();
  }
  const auto report = nlohmann::json::parse(cv::setup::inf_report_json(info));
  if (report["hwids"].size() != info.hwids.size()) std::abort();
  if (info.class_guid) (void)cv::setup::parse_guid_text(*info.class_guid);
  return 0;
}
