#include "app/shell/host_protocol.hpp"
#include "base/json_input.hpp"

namespace cv::app {

using nlohmann::json;

std::expected<HostCall, std::string> parse_host_call(std::string_view text) {
  if (json_nul_error(text)) return std::unexpected("not JSON");
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::unexpected("not JSON");
  if (!v.is_object()) return std::unexpected("not an object");
  auto t = v.find("t");
  if (t == v.end() || !t->is_string() || *t != "call") return std::unexpected("not a call");
  auto id = v.find("id");
  if (id == v.end() || !id->is_number_unsigned()) return std::unexpected("id is not an unsigned integer");
  auto cmd = v.find("cmd");
  if (cmd == v.end() || !cmd->is_string()) return std::unexpected("cmd is not a text");
  HostCall c;
  c.id = id->get<std::uint64_t>();
  c.cmd = cmd->get<std::string>();
  if (auto a = v.find("args"); a != v.end()) {
    if (!a->is_object()) return std::unexpected("args is not an object");
    c.args = std::move(*a);
  }
  return c;
}

nlohmann::ordered_json to_ordered(const json& v) {
  if (v.is_object()) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_ordered(it.value());
    return o;
  }
  if (v.is_array()) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& e : v) a.push_back(to_ordered(e));
    return a;
  }
  // Scalars keep their type: written through text, the only way between the two kinds.
  return nlohmann::ordered_json::parse(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string host_reply_ok(std::uint64_t id, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json r = {{"t", "reply"}, {"id", id}, {"ok", true}};
  r["data"] = data;
  return r.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string host_reply_ok(std::uint64_t id, const json& data) { return host_reply_ok(id, to_ordered(data)); }

std::string host_reply_error(std::uint64_t id, std::string_view error) {
  return json{{"t", "reply"}, {"id", id}, {"ok", false}, {"error", std::string(error)}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

std::string host_event(std::string_view name, const json& payload) {
  return json{{"t", "event"}, {"name", std::string(name)}, {"payload", payload}}.dump(-1, ' ', false,
                                                                                     json::error_handler_t::replace);
}

std::string label_of_fragment(std::string_view fragment) {
  if (fragment.starts_with('#')) fragment.remove_prefix(1);
  auto is = [&](std::string_view word) {
    if (!fragment.starts_with(word)) return false;
    const auto rest = fragment.substr(word.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?';
  };
  if (is("/flyout")) return "flyout";
  if (is("/osd")) return "osd";
  return "main";
}

}  // namespace cv::app
