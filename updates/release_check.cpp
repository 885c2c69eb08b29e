#include "updates/release_check.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "updates/hosts.hpp"
#include "updates/version.hpp"
#include "base/json_input.hpp"

namespace cv::updates {
namespace {


std::optional<std::string> string_member(const nlohmann::json& doc, const char* name) {
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

ReleaseEndpoints ReleaseEndpoints::built_in() {
  return {std::string("https://") + kUpdateHost + "/downloads/corvane/latest.json",
          std::string("https://") + kWebHost + "/apps/corvane.php#download"};
}

CheckResult read_release_answer(std::uint16_t status, std::string_view body, std::string_view own_version,
                                std::string_view download_page) {
  if (status == 403 || status == 429) return CheckResult::failed("Update-Server lehnt die Abfrage ab, später erneut");
  if (status == 404) return CheckResult::nothing_newer();
  if (status != 200) return CheckResult::failed("Update-Server antwortet mit HTTP " + std::to_string(status));

  if (auto nul = json_nul_error(body)) return CheckResult::failed("Antwort unlesbar: " + *nul);
  nlohmann::json doc;
  try {
    // Strict: one value, only JSON white space after it.
    doc = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    return CheckResult::failed(std::string("Antwort unlesbar: ") + e.what());
  }
  const std::string tag = string_member(doc, "tag_name").value_or("");
  const auto release = parse_version(tag);
  const auto own = parse_version(own_version);
  if (!release || !own) return CheckResult::failed("unbekanntes Versionsformat: " + tag);
  if (!(*release > *own)) return CheckResult::nothing_newer();

  ReleaseInfo info;
  const auto first = tag.find_first_not_of("vV");
  info.version = first == std::string::npos ? std::string() : tag.substr(first);
  // The UI opens this address: only a secure web page is taken from the document.
  auto url = string_member(doc, "html_url");
  info.url = url && url->starts_with("https://") ? std::move(*url) : std::string(download_page);
  info.notes = string_member(doc, "body").value_or("");
  return CheckResult::found(std::move(info));
}

CheckResult fetch_latest_release(platform::WebClient& web, const ReleaseEndpoints& endpoints,
                                 std::string_view own_version) {
  auto answer = web.http_get(endpoints.latest_url);
  if (!answer) return CheckResult::failed(answer.error().display());
  return read_release_answer(answer->status, answer->body, own_version, endpoints.download_page);
}

bool ReleaseCheckState::auto_check_due(bool check_automatically, Instant engine_started, Instant now) const {
  if (!check_automatically || check_running) return false;
  if (!last_check_started) return now - engine_started >= kFirstCheckAfter;
  return now - *last_check_started >= kCheckPeriod;
}

bool ReleaseCheckState::begin(Instant now) {
  if (check_running) return false;
  check_running = true;
  last_check_started = now;
  return true;
}

std::optional<ReleaseInfo> ReleaseCheckState::finish(CheckResult result, std::uint64_t wall_unix_ms) {
  check_running = false;
  if (result.error) {
    CV_LOG_INFO(kTarget, "release check failed: " + *result.error);
    check_error = std::move(result.error);
    return std::nullopt;
  }
  check_error.reset();
  last_checked_unix_ms = wall_unix_ms;
  if (!result.release) {
    available_release.reset();
    return std::nullopt;
  }
  if (available_release == result.release) return std::nullopt;
  available_release = std::move(result.release);
  CV_LOG_INFO(kTarget, "new release available", "version", available_release->version, "url",
             available_release->url);
  return available_release;
}

}  // namespace cv::updates
