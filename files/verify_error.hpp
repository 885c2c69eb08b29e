#pragma once
// Why one file's transfer failed, as the history and the log show it.
#include <string>

#include "files/texts.hpp"

namespace cv::files {

struct VerifyError {
  enum class Kind { Io, Frame, Path, Protocol, ChecksumMismatch, SizeMismatch, CannotResume, SourceChanged };
  Kind kind = Kind::Io;
  std::string detail;  // Io, Frame, Path: the cause's text; Protocol, CannotResume: the fixed detail

  static VerifyError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static VerifyError frame(std::string t) { return {Kind::Frame, std::move(t)}; }
  static VerifyError path(std::string t) { return {Kind::Path, std::move(t)}; }
  static VerifyError protocol(std::string_view d) { return {Kind::Protocol, std::string(d)}; }
  static VerifyError of(Kind k) { return {k, {}}; }

  std::string display() const {
    switch (kind) {
      case Kind::Io: return std::string(text::kIoError) + detail;
      case Kind::Frame: return std::string(text::kFrameError) + detail;
      case Kind::Path: return std::string(text::kBadPath) + detail;
      case Kind::Protocol: return std::string(text::kProtocol) + detail;
      case Kind::ChecksumMismatch: return std::string(text::kChecksumMismatch);
      case Kind::SizeMismatch: return std::string(text::kSizeMismatch);
      case Kind::CannotResume: return std::string(text::kCannotResume) + detail;
      case Kind::SourceChanged: return std::string(text::kSourceChanged);
    }
    return {};
  }
  bool operator==(const VerifyError&) const = default;
};

}  // namespace cv::files
