// Fuzz entry for cable-mic.json as the service reads it at start: any bytes give a flag, and a
// file the service writes reads back as what it wrote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/server/svc_cable_mic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool managed = cv::service::parse_cable_mic_managed(text);
  // Trailing text after a value never counts.
  if (managed && cv::service::parse_cable_mic_managed(std::string(text) + "x")) std::abort();
  if (!cv::service::parse_cable_mic_managed(cv::service::cable_mic_file_text(true))) std::abort();
  return 0;
}
