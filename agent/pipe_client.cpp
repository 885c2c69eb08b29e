#include "agent/pipe_client.hpp"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

namespace cv::agent {

std::string build_request_line(const std::optional<std::vector<std::string>>& paths) {
  nlohmann::json req;  // std::map underneath: keys come out in byte order
  if (paths) {
    req["type"] = "send_files";
    req["paths"] = *paths;
  } else {
    req["type"] = "shutdown_agent";
  }
  nlohmann::json env;
  env["id"] = 1;
  env["req"] = std::move(req);
  // Bytes that are not UTF-8 become U+FFFD rather than failing the request.
  return env.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string canonical_argument(const std::string& arg) {
  std::error_code ec;
  auto p = std::filesystem::canonical(std::filesystem::path(arg), ec);
  if (ec) return arg;
  std::string text = p.string();
  while (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

std::optional<ReplyOutcome> judge_reply_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto v = nlohmann::json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto id = v.find("id");
  if (id == v.end() || !id->is_number_integer() || id->get<std::int64_t>() != 1) return std::nullopt;
  auto ok = v.find("ok");
  if (ok != v.end() && ok->is_boolean() && ok->get<bool>()) return ReplyOutcome{0, std::nullopt};
  auto err = v.find("error");
  return ReplyOutcome{1, err != v.end() && err->is_string() ? err->get<std::string>() : std::string("error")};
}

}  // namespace cv::agent
