#include "proto/errors.hpp"

#include <fmt/format.h>

namespace cv::proto {

std::string ProtoDecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : context) out += fmt::format("{}.{}: ", message, field);
  out += description;
  return out;
}

std::string FrameError::display() const {
  switch (kind) {
    case Kind::TooLarge: return fmt::format("frame too large: {} bytes", length);
    case Kind::Decode: return "protobuf decode: " + decode.display();
    case Kind::Io: return "io: " + io.display();
    case Kind::Closed: return "stream closed";
  }
  return "stream closed";
}

std::string FrameError::debug() const {
  switch (kind) {
    case Kind::TooLarge: return fmt::format("TooLarge({})", length);
    case Kind::Decode: return fmt::format("Decode({:?})", decode.display());
    case Kind::Io: return fmt::format("Io({:?})", io.display());
    case Kind::Closed: return "Closed";
  }
  return "Closed";
}

std::optional<std::string> FrameError::cause() const {
  switch (kind) {
    case Kind::Decode: return decode.display();
    case Kind::Io: return io.display();
    default: return std::nullopt;
  }
}

}  // namespace cv::proto
