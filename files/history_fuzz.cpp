// Fuzz entry for transfers.json as the agent reads it at start: a history that loads is one
// that writes back and loads again the same, and the reading entry by entry keeps exactly the
// entries the whole reading would, leaving out only what it could not read.
#include <cstdlib>
#include <string_view>

#include "files/history.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = cv::files::read_history_json(text);
  auto list = cv::files::history_from_json(text);
  if (list && (!read || read->left_out != 0 || read->list != *list)) std::abort();
  if (read) {
    if ((read->left_out == 0) != read->first_fault.empty()) std::abort();
    // What was kept writes back as a history that reads whole.
    auto kept = read->list;
    for (auto& t : kept) {
      t.speed_bps = 0;  // never written
      cv::files::bound_history_texts(t);
      if (t.name.size() > cv::files::kMaxHistoryNameBytes || (t.path && t.path->size() > cv::files::kMaxHistoryPathBytes))
        std::abort();
    }
    auto again = cv::files::history_from_json(cv::files::history_to_json(kept));
    if (!again || *again != kept) std::abort();
  }
  if (!list) {
    if (list.error().empty()) std::abort();
    return 0;
  }
  for (auto& t : *list) t.speed_bps = 0;  // never written
  auto again = cv::files::history_from_json(cv::files::history_to_json(*list));
  if (!again || *again != *list) std::abort();
  return 0;
}
