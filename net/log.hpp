#pragma once
// The network layer's log targets. Each is the default logger under the target's name, so it
// follows whatever sinks and level the program set up; tests may register their own first.
#include <spdlog/spdlog.h>

#include <memory>

namespace cv::net {

std::shared_ptr<spdlog::logger> socket_log();  // corvane_net::socket
std::shared_ptr<spdlog::logger> quic_log();    // corvane_net::quic

}  // namespace cv::net
