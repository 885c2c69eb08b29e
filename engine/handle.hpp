#pragma once
// The cloneable handle through which the agent body and the UI request service use the
// engine: requests with a reply, the shutdown request and warnings from outside the loop.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/channel.hpp"
#include "engine/events.hpp"
#include "engine/ui_push.hpp"

namespace cv::engine {

// The answer to a request that the engine could not take or did not answer.
inline constexpr std::string_view kEngineStopped = "engine stopped";

struct EngineHandle {
  asio::ip::udp::endpoint local_addr;
  EventSender events;
  UiPush ui_push;
  std::shared_ptr<Notify> shutdown_signal;
  std::shared_ptr<std::atomic<bool>> restart_requested;
  std::shared_ptr<std::atomic<bool>> restart_elevated;
  std::string device_id;
};

// Posts the request and waits for its reply; "engine stopped" when the engine is gone or
// ends without answering. No time limit of its own.
asio::awaitable<UiReply> engine_request(const EngineHandle& h, ui::UiRequest request);

// Asks the engine loop to end; nothing happens when it already has.
void request_shutdown(const EngineHandle& h);

// Adds a warning from outside the loop; a code that is present keeps its first message.
void post_warning(const EngineHandle& h, std::string code, std::string message);

}  // namespace cv::engine
