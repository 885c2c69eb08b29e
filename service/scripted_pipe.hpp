#pragma once
// Tests only: a pipe server played from a script. Each request that expects an answer takes the
// next step: an answer, or a failure of the request's write or of the read of its answer. With
// the script used up, the server stays silent (the read times out). Input requests are recorded
// and take no step.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "service/client.hpp"
#include "service/codec.hpp"
#include "service/helper_client.hpp"

namespace cv::service::testing {

struct Step {
  std::optional<ServiceResponse> answer;
  std::optional<IoError> error;
  bool fail_write = false;  // the error comes from the write (else from the read)

  static Step reply(ServiceResponse r) { return {std::move(r), std::nullopt, false}; }
  static Step read_fails(IoError e) { return {std::nullopt, std::move(e), false}; }
  static Step write_fails(IoError e) { return {std::nullopt, std::move(e), true}; }
};

inline IoError timed_out() { return IoError::of(IoError::Kind::TimedOut, "pipe operation timed out"); }
inline IoError broken_pipe() { return IoError::of(IoError::Kind::BrokenPipe); }
inline IoError not_found() { return IoError{IoError::Kind::NotFound, 2, "The system cannot find the file specified. (os error 2)"}; }

struct ScriptedServer {
  std::deque<Step> steps;
  std::deque<std::optional<IoError>> connects;  // the next connects: succeed (none) or fail; then succeed
  int opens = 0;                    // connects attempted
  std::vector<std::string> opened_names;
  std::vector<std::chrono::nanoseconds> open_timeouts;
  std::vector<ServiceRequest> received;  // requests whose frame was written
  std::vector<int> received_on;          // the connection (1, 2, ...) each came on
  int closed = 0;                        // connections dropped by the client

  PipeOpener opener();
};

class ScriptedTransport final : public PipeTransport {
public:
  ScriptedTransport(ScriptedServer& s, int connection) : s_(s), connection_(connection) {}
  ~ScriptedTransport() override { ++s_.closed; }

  std::expected<std::size_t, IoError> write_some(std::span<const std::uint8_t> bytes, Deadline) override {
    if (bytes.size() < 2) return std::unexpected(IoError::of(IoError::Kind::Other, "partial frame"));
    auto req = decode_request(bytes.subspan(2));
    if (!req) return std::unexpected(IoError::of(IoError::Kind::Other, "undecodable request"));
    if (!is_input_request(*req) && !s_.steps.empty()) {
      Step step = std::move(s_.steps.front());
      s_.steps.pop_front();
      if (step.fail_write) return std::unexpected(std::move(*step.error));
      if (step.answer) {
        const Bytes frame = encode_response_frame(*step.answer);
        pending_.insert(pending_.end(), frame.begin(), frame.end());
      }
      read_error_ = std::move(step.error);
    }
    s_.received.push_back(std::move(*req));
    s_.received_on.push_back(connection_);
    return bytes.size();
  }

  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer, Deadline) override {
    if (!pending_.empty()) {
      const std::size_t n = std::min(buffer.size(), pending_.size());
      std::copy_n(pending_.begin(), n, buffer.begin());
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
      return n;
    }
    if (read_error_) return std::unexpected(*std::exchange(read_error_, std::nullopt));
    return std::unexpected(timed_out());
  }

private:
  ScriptedServer& s_;
  int connection_;
  Bytes pending_;
  std::optional<IoError> read_error_;
};

inline PipeOpener ScriptedServer::opener() {
  return [this](const std::string& name, std::chrono::nanoseconds timeout) -> std::expected<PipeClient, IoError> {
    ++opens;
    opened_names.push_back(name);
    open_timeouts.push_back(timeout);
    if (!connects.empty()) {
      std::optional<IoError> e = std::move(connects.front());
      connects.pop_front();
      if (e) return std::unexpected(std::move(*e));
    }
    return PipeClient(std::make_unique<ScriptedTransport>(*this, opens));
  };
}

}  // namespace cv::service::testing
