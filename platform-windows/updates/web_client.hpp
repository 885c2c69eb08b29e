#pragma once
// The HTTPS client of the Windows agent on WinHTTP: one GET to port 443 over TLS, the system's
// automatic proxy, WinHTTP's own redirect handling and certificate checks.
#include <memory>
#include <string>

#include "platform/web_client.hpp"

namespace cv::platform::win {

// `user_agent` is sent as the WinHTTP session's agent name ("Corvane/" and the own version).
std::unique_ptr<WebClient> make_win_web_client(std::string user_agent);

}  // namespace cv::platform::win
