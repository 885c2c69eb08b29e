// Fuzz entry for transfers.json as the agent reads it at start: a history that loads is one
// that writes back and loads again the same.
#include <cstdlib>
#include <string_view>

#include "files/history.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = cv::files::history_from_json(text);
  if (!list) {
    if (list.error().empty()) std::abort();
    return 0;
  }
  for (auto& t : *list) t.speed_bps = 0;  // never written
  auto again = cv::files::history_from_json(cv::files::history_to_json(*list));
  if (!again || *again != *list) std::abort();
  return 0;
}
