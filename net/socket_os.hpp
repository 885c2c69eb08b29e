#pragma once
// What each platform's socket file gives the shared socket code (net/socket.cpp).
#include <string>

namespace cv::net {

// Whether a system error code says the send or receive would have to wait.
bool socket_would_block(int e);
// A system error code as text: its message and "(os error N)".
std::string socket_error_text(int e);

}  // namespace cv::net
