#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "base/version.hpp"
#include "platform-sim/web_client_curl.hpp"

namespace cv::platform::sim {
namespace {

constexpr int kMaxRedirects = 10;

struct Body {
  std::string bytes;
  bool too_large = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->bytes.size() + n > WebClient::kMaxBody) {
    body->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  body->bytes.append(data, n);
  return n;
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    if (h) curl_easy_cleanup(h);
  }
};

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

class CurlWebClient final : public WebClient {
public:
  explicit CurlWebClient(CurlWebClientOptions o) : o_(std::move(o)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::expected<HttpResponse, PlatformError> http_get(const std::string& url) override {
    std::string current = url;
    // Redirects are followed here, one by one, so that every address is held to https.
    for (int hop = 0;; ++hop) {
      auto target = split_https_url(current);
      if (!target) return std::unexpected(target.error());
      Body body;
      long status = 0;
      std::string next;
      if (auto r = get_once("https://" + target->host + target->path, body, status, next); !r)
        return std::unexpected(r.error());
      if (is_redirect(status) && !next.empty()) {
        if (hop >= kMaxRedirects) return std::unexpected(PlatformError::other("too many redirects: " + url));
        current = next;
        continue;
      }
      HttpResponse out;
      out.status = status < 0 || status > 65535 ? 0 : static_cast<std::uint16_t>(status);
      out.body = std::move(body.bytes);
      return out;
    }
  }

private:
  std::expected<void, PlatformError> get_once(const std::string& url, Body& body, long& status, std::string& next) {
    Easy e;
    if (!e.h) return std::unexpected(PlatformError::other("curl_easy_init failed"));
    char err[CURL_ERROR_SIZE] = {};
    e.headers = curl_slist_append(nullptr, std::string(kAcceptHeader).c_str());
    for (const auto& [host, to] : o_.connect_to) e.connect_to = curl_slist_append(e.connect_to, (host + ":443:" + to).c_str());
    curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(e.h, CURLOPT_USERAGENT, o_.user_agent.c_str());
    curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
    if (e.connect_to) curl_easy_setopt(e.h, CURLOPT_CONNECT_TO, e.connect_to);
    if (o_.ca_file) curl_easy_setopt(e.h, CURLOPT_CAINFO, o_.ca_file->c_str());
    // Resolve and connect together, then no byte for as long: the Windows client's per-step bounds.
    curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, kTimeoutMs / 1000);
    curl_easy_setopt(e.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBody));
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(e.h);
    if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(PlatformError::other("response too large"));
    if (rc != CURLE_OK) {
      const std::string why = err[0] != '\0' ? std::string(err) : std::string(curl_easy_strerror(rc));
      return std::unexpected(PlatformError::other("curl_easy_perform: " + why));
    }
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    if (curl_easy_getinfo(e.h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) next = location;
    return {};
  }

  CurlWebClientOptions o_;
};

}  // namespace

CurlWebClientOptions web_client_options_from_env() {
  CurlWebClientOptions o;
  o.user_agent = "Corvane/" + std::string(version_text());
  if (const char* ca = std::getenv("CV_SIM_WEB_CA"); ca && *ca) o.ca_file = ca;
  if (const char* map = std::getenv("CV_SIM_WEB_CONNECT_TO"); map && *map) {
    std::string_view rest = map;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      if (const auto eq = item.find('='); eq != std::string_view::npos)
        o.connect_to[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return o;
}

std::unique_ptr<WebClient> make_curl_web_client(CurlWebClientOptions options) {
  return std::make_unique<CurlWebClient>(std::move(options));
}

}  // namespace cv::platform::sim
