#pragma once
// The bytes in front of a session's streams: the input stream's preface and the kind byte
// with which every unidirectional stream begins.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace cv::proto {

// Written by the dialling side as the first byte of the input stream (the letter "I").
inline constexpr std::uint8_t INPUT_STREAM_PREFACE = 0x49;

inline bool is_input_stream_preface(std::byte b) { return std::to_integer<std::uint8_t>(b) == INPUT_STREAM_PREFACE; }

enum class StreamKind : std::uint8_t {
  ClipboardData = 1,
  FileData = 2,
  FocusVideo = 3,
  CameraVideo = 4,
};

inline constexpr std::byte stream_kind_byte(StreamKind k) { return static_cast<std::byte>(k); }

// The kind named by a stream's first byte; nullopt for a byte this build does not know.
inline std::optional<StreamKind> stream_kind_from_byte(std::byte b) {
  const auto v = std::to_integer<std::uint8_t>(b);
  if (v >= 1 && v <= 4) return static_cast<StreamKind>(v);
  return std::nullopt;
}

const char* stream_kind_name(StreamKind k);

}  // namespace cv::proto
