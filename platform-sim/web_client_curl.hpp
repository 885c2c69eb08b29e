#pragma once
// The Linux stand-in of the HTTPS client, on libcurl: https only (redirects too), the same
// header, time-outs and body cap as the Windows client. A CA file and a host-to-address map
// given at construction let tests reach a local server under the real host name.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/web_client.hpp"

namespace cv::platform::sim {

struct CurlWebClientOptions {
  std::string user_agent;
  std::optional<std::string> ca_file;              // none: the system's CA store
  std::map<std::string, std::string> connect_to;  // host -> "address:port" to connect to instead
};

std::unique_ptr<WebClient> make_curl_web_client(CurlWebClientOptions options);

// The stand-in platform's options: user agent "Corvane/" + the own version; a test agent gets a
// CA file from CV_SIM_WEB_CA and host mappings from CV_SIM_WEB_CONNECT_TO
// ("host=address:port", several separated by ",").
CurlWebClientOptions web_client_options_from_env();

}  // namespace cv::platform::sim
