#include "display/json_text.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "base/json_input.hpp"

namespace cv::display {

namespace {
// nlohmann reports "... at line 1, column 5: ..."; we say " at line 1 column 5" at the end.
std::string parse_error_text(const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  // Drop the library's "[json.exception.parse_error.101] " prefix.
  if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
  return what;
}
}  // namespace

std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text) {
  if (auto nul = json_nul_error(text)) return std::unexpected(*nul);
  std::vector<std::set<std::string>> keys;  // one set per open object
  std::string duplicate;
  bool too_deep = false;
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (depth > 64) too_deep = true;
    if (ev == E::object_start) keys.emplace_back();
    if (ev == E::object_end && !keys.empty()) keys.pop_back();
    if (ev == E::key && !keys.empty() && duplicate.empty()) {
      auto k = parsed.get<std::string>();
      if (!keys.back().insert(k).second) duplicate = k;
    }
    return !too_deep;
  };
  try {
    auto j = nlohmann::json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (too_deep) return std::unexpected(std::string("nesting too deep"));
    if (!duplicate.empty()) return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
    return j;
  } catch (const nlohmann::json::parse_error& e) {
    if (too_deep) return std::unexpected(std::string("nesting too deep"));
    return std::unexpected(parse_error_text(e));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace cv::display
