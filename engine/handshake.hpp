#pragma once
// The Hello exchange that opens every session connection, for both roles, and its checks:
// the partner speaks protocol major version 1 and is the device this side pinned.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/session_handle.hpp"
#include "net/error.hpp"

namespace cv::engine {

inline constexpr auto kHelloLimit = std::chrono::seconds(5);

// The accepting side's last word before it answers the partner's Hello: none goes on, a
// refusal closes the connection with its code and reason. Runs within the Hello limit.
struct Refusal {
  std::uint32_t code = 0;
  std::string reason;
};
using AdmitHook = std::function<asio::awaitable<std::optional<Refusal>>()>;

// Exchanges Hellos over the control and input streams (the dialling side opens both, control
// first, and writes the input preface), checks them and starts the running session. Closes the
// connection only for a version (1062) or device id (1027) mismatch, or as `admit` refuses.
asio::awaitable<std::expected<std::shared_ptr<SessionHandle>, net::NetError>> session_handshake(
    ConnectedPeer peer, corvane::v1::Control local_hello, std::uint64_t session_id, SessionContext ctx,
    std::chrono::steady_clock::duration limit = kHelloLimit, AdmitHook admit = {});

}  // namespace cv::engine
