#pragma once
// One HTTPS GET of a small document (the release check's latest.json). `http_get` blocks for
// the whole exchange and is called from blocking jobs only; it may run on several threads at
// once. Every status code is a success here: judging it is the caller's.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace cv::platform {

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

class WebClient {
public:
  // Bodies above this many bytes fail with "response too large".
  static constexpr std::size_t kMaxBody = 4194304;
  // Name resolution, connect, send and receive each.
  static constexpr long kTimeoutMs = 15000;
  static constexpr std::string_view kAcceptHeader = "Accept: application/vnd.github+json";

  virtual ~WebClient() = default;
  virtual std::expected<HttpResponse, PlatformError> http_get(const std::string& url) = 0;
};

// The host and path of an "https://" address as the clients use them: the host is everything
// up to the first "/", the path the rest ("/" when there is none). Fails with
// "only https URLs: <url>" for any other scheme or an empty host.
struct HttpsTarget {
  std::string host;
  std::string path;
};
std::expected<HttpsTarget, PlatformError> split_https_url(std::string_view url);

}  // namespace cv::platform
