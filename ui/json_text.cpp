#include "ui/json_text.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace cv::ui {

namespace {
template <class F>
void append_shortest(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const auto start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", value);
  // fmt drops the fraction of whole numbers; JSON readers of the other side tell floats
  // from integers by it.
  if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
}
}  // namespace

void append_json_f32(std::string& out, float value) { append_shortest(out, value); }

std::string shortest_f64(double value) {
  std::string out;
  append_shortest(out, value);
  return out;
}

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace cv::ui
