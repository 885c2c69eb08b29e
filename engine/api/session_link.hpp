#pragma once
// A running session as the engine and its features hold it. Sending never waits and never
// fails; once the session's writer has ended, messages are dropped.
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "corvane/v1/control.pb.h"
#include "corvane/v1/input.pb.h"

namespace cv::engine {

class SessionLink {
public:
  virtual ~SessionLink() = default;
  virtual std::uint64_t id() const = 0;
  virtual void send_control(corvane::v1::Control msg) = 0;
  // Stamps `event.ts_us` from the process clock at the call, then queues it on the input stream.
  virtual void send_input_event(corvane::v1::InputEvent event) = 0;
  // Queues a complete event unchanged (the injector's replies keep their own stamps).
  virtual void queue_input(corvane::v1::InputEvent event) = 0;
  virtual void close(std::uint32_t code, std::string_view reason) = 0;
  // Queues Goodbye with `reason` and closes the connection with code 0 and `reason` once the
  // partner has the Goodbye, or after a short bounded wait. Never waits itself.
  virtual void close_after_goodbye(std::string_view reason) {
    corvane::v1::Control bye;
    bye.mutable_goodbye()->set_reason(std::string(reason));
    send_control(std::move(bye));
    close(0, reason);
  }
  // Completes once the close that close_after_goodbye started has happened.
  virtual asio::awaitable<void> goodbye_done() { co_return; }
};

}  // namespace cv::engine
