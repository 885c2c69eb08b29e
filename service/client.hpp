#pragma once
// The agent's blocking client of the service and helper pipes: one open connection with a
// receive buffer that keeps bytes of a later answer for the next request. Every operation has a
// deadline; the owner drops the client after any error, so a stream out of step is never read
// again. Used by one thread at a time (owners hold it behind a mutex).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "base/io.hpp"
#include "service/codec.hpp"

namespace cv::service {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The connected pipe underneath. Each call blocks until at least one byte moved, the deadline
// passed (TimedOut "pipe operation timed out", with the pending operation cancelled) or the
// pipe failed (BrokenPipe when the other side is gone). A read of 0 bytes means end of data.
class PipeTransport {
public:
  virtual ~PipeTransport() = default;
  virtual std::expected<std::size_t, IoError> write_some(std::span<const std::uint8_t> bytes, Deadline deadline) = 0;
  virtual std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer, Deadline deadline) = 0;
};

class PipeClient {
public:
  explicit PipeClient(std::unique_ptr<PipeTransport> transport) : transport_(std::move(transport)) {}
  PipeTransport& transport() { return *transport_; }
  Bytes& receive_buffer() { return buffer_; }

private:
  std::unique_ptr<PipeTransport> transport_;
  Bytes buffer_;
};

// Connects to the named pipe within `timeout`: a missing pipe fails at once with NotFound, a busy
// one is retried until the deadline and then fails with TimedOut "pipe busy".
std::expected<PipeClient, IoError> open_helper_pipe(const std::string& name, std::chrono::nanoseconds timeout);

// Writes every byte before the deadline; a write that moves no byte is WriteZero.
std::expected<void, IoError> helper_pipe_write(PipeClient& client, std::span<const std::uint8_t> bytes,
                                               Deadline deadline);

// One request frame out and one answer frame in, `timeout` covering both. A bad frame length or
// an answer that does not decode is InvalidData with the codec's text.
std::expected<ServiceResponse, IoError> helper_pipe_request(PipeClient& client, const ServiceRequest& request,
                                                            std::chrono::nanoseconds timeout);

// One request frame out, nothing read (input requests get no answer).
std::expected<void, IoError> helper_pipe_send(PipeClient& client, const ServiceRequest& request,
                                              std::chrono::nanoseconds timeout);

// The IoError of a decoding failure.
IoError codec_io_error(const CodecError& e);

}  // namespace cv::service
