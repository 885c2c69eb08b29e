#pragma once
// Errors of the wire protocol: decoding a message and reading or writing one frame.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/io.hpp"

namespace cv::proto {

// A decoder failure with the chain of (message, field) it passed out of, innermost first.
struct ProtoDecodeError {
  std::string description;
  std::vector<std::pair<std::string, std::string>> context;

  // "failed to decode Protobuf message: Outer.field: Inner.field: description"
  std::string display() const;
  ProtoDecodeError& push(std::string message, std::string field) {
    context.emplace_back(std::move(message), std::move(field));
    return *this;
  }
};

struct FrameError {
  enum class Kind { TooLarge, Decode, Io, Closed };
  Kind kind = Kind::Closed;
  std::uint64_t length = 0;  // TooLarge
  ProtoDecodeError decode;   // Decode
  IoError io;                // Io

  static FrameError too_large(std::uint64_t n) { return {Kind::TooLarge, n, {}, {}}; }
  static FrameError decode_failed(ProtoDecodeError e) { return {Kind::Decode, 0, std::move(e), {}}; }
  static FrameError io_failed(IoError e) { return {Kind::Io, 0, {}, std::move(e)}; }
  static FrameError closed() { return {Kind::Closed, 0, {}, {}}; }

  std::string display() const;
  std::string debug() const;  // TooLarge(9000000), Decode(..), Io(..), Closed
  // The carried error's text for Decode and Io (their cause); none for TooLarge and Closed.
  std::optional<std::string> cause() const;
};

}  // namespace cv::proto
