#include "platform/web_client.hpp"

namespace cv::platform {

std::expected<HttpsTarget, PlatformError> split_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return std::unexpected(PlatformError::other("only https URLs: " + std::string(url)));
  const std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  HttpsTarget t;
  t.host = std::string(rest.substr(0, slash));
  t.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  if (t.host.empty()) return std::unexpected(PlatformError::other("only https URLs: " + std::string(url)));
  return t;
}

}  // namespace cv::platform
