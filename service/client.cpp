#include "service/client.hpp"

#include <array>

namespace cv::service {

IoError codec_io_error(const CodecError& e) { return IoError::of(IoError::Kind::InvalidData, e.display()); }

std::expected<void, IoError> helper_pipe_write(PipeClient& client, std::span<const std::uint8_t> bytes,
                                               Deadline deadline) {
  while (!bytes.empty()) {
    auto n = client.transport().write_some(bytes, deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::of(IoError::Kind::WriteZero));
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return {};
}

std::expected<ServiceResponse, IoError> helper_pipe_request(PipeClient& client, const ServiceRequest& request,
                                                            std::chrono::nanoseconds timeout) {
  const Deadline deadline = Clock::now() + timeout;
  const Bytes frame = encode_request_frame(request);
  if (auto w = helper_pipe_write(client, frame, deadline); !w) return std::unexpected(w.error());

  Bytes& buf = client.receive_buffer();
  for (;;) {
    if (buf.size() >= 2) {
      auto len = frame_length(buf[0], buf[1]);
      if (!len) return std::unexpected(codec_io_error(len.error()));
      if (buf.size() >= *len + 2) {
        Bytes payload(buf.begin() + 2, buf.begin() + 2 + static_cast<std::ptrdiff_t>(*len));
        // Bytes of a later answer stay for the next request.
        buf.erase(buf.begin(), buf.begin() + 2 + static_cast<std::ptrdiff_t>(*len));
        auto answer = decode_helper_reply(payload);
        if (!answer) return std::unexpected(codec_io_error(answer.error()));
        return std::move(*answer);
      }
    }
    std::array<std::uint8_t, kMaxFrameLength> chunk{};
    auto n = client.transport().read_some(chunk, deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::of(IoError::Kind::UnexpectedEof));
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

std::expected<void, IoError> helper_pipe_send(PipeClient& client, const ServiceRequest& request,
                                              std::chrono::nanoseconds timeout) {
  const Deadline deadline = Clock::now() + timeout;
  return helper_pipe_write(client, encode_request_frame(request), deadline);
}

}  // namespace cv::service
