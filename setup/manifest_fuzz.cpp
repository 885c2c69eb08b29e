// Fuzz entry for installed.json: any bytes give a manifest or an error, and a manifest that
// was read writes out as text that reads back as the same record, byte-identical again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "setup/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = cv::setup::parse_manifest(text);
  if (!m) return 0;
  const std::string written = cv::setup::render_manifest(*m);
  auto back = cv::setup::parse_manifest(written);
  if (!back) std::abort();
  // Invalid UTF-8 in a text is refused by the reader, so the record survives unchanged.
  if (!(*back == *m)) std::abort();
  if (cv::setup::render_manifest(*back) != written) std::abort();
  return 0;
}
