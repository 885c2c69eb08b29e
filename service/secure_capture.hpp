#pragma once
// The client of the secure-desktop helper's capture: while the logon or lock screen or an
// elevation prompt is shown, only the helper on that desktop can capture it; it leaves each
// frame in a shared texture and tells the agent its name. A session lasts from a successful
// start to stop or to a poll that fails on the pipe. Errors are texts for the capture loop.
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "service/codec.hpp"
#include "service/helper_client.hpp"

namespace cv::service {

class SecureCapture {
public:
  explicit SecureCapture(PipeOpener open = open_helper_pipe, std::string pipe = std::string(kHelperPipe));

  // Starts capturing the output with the given desktop rectangle on a new connection, which
  // replaces any previous session's.
  std::expected<answer::SecureStarted, std::string> start(std::int32_t x, std::int32_t y, std::uint32_t w,
                                                          std::uint32_t h);
  // The frame after `generation` if one came within `wait_ms`, none otherwise.
  std::expected<std::optional<answer::SecureFrame>, std::string> poll_frame(std::uint32_t generation,
                                                                            std::uint16_t wait_ms);
  // Ends the session, if there is one.
  void stop();

private:
  PipeOpener open_;
  std::string pipe_;
  std::mutex mu_;
  std::optional<PipeClient> conn_;
};

}  // namespace cv::service
