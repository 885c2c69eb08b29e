#pragma once
// Encoding, decoding and sizing of the corvane.v1 messages.
//
// Decoding first walks the bytes against the message's schema, so that every refusal carries
// the decoder's documented text and field context, then lets libprotobuf build the message.
// Encoding never emits what a partner could not decode: invalid UTF-8 in a string is replaced
// by U+FFFD, and a float of -0.0 is written as the default 0.0 (so it is left out).
#include <google/protobuf/message.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "corvane/v1/control.pb.h"
#include "corvane/v1/input.pb.h"
#include "corvane/v1/pairing.pb.h"
#include "proto/errors.hpp"

namespace cv::proto {

namespace v1 = ::corvane::v1;
using Control = v1::Control;
using Bytes = std::vector<std::byte>;

template <class M>
concept WireMessage = std::derived_from<M, google::protobuf::Message>;

// Nesting budget of one decode (each nested message and each group level takes one).
inline constexpr int DECODE_RECURSION_LIMIT = 100;

// Exact number of bytes `encode_message` appends.
std::size_t message_encoded_len(const google::protobuf::Message& msg);
// Appends the encoding of `msg` (fields in number order, defaults left out).
void encode_message(const google::protobuf::Message& msg, Bytes& out);
// Decodes the whole of `bytes` into `msg`, which is cleared first. On error `msg` is left
// cleared: no partial message is kept.
std::expected<void, ProtoDecodeError> decode_message_into(std::span<const std::byte> bytes,
                                                          google::protobuf::Message& msg);

template <WireMessage M>
std::expected<M, ProtoDecodeError> decode_message(std::span<const std::byte> bytes) {
  M msg;
  if (auto r = decode_message_into(bytes, msg); !r) return std::unexpected(std::move(r.error()));
  return msg;
}

// The Control operations: a Control without alternative encodes to nothing.
inline std::size_t control_encoded_len(const Control& c) { return message_encoded_len(c); }
inline void encode_control(const Control& c, Bytes& out) { encode_message(c, out); }
inline std::expected<Control, ProtoDecodeError> decode_control(std::span<const std::byte> bytes) {
  return decode_message<Control>(bytes);
}

// Encoding into a fresh buffer, for callers that do not keep one.
inline Bytes encode_to_bytes(const google::protobuf::Message& msg) {
  Bytes out;
  out.reserve(message_encoded_len(msg));
  encode_message(msg, out);
  return out;
}

// Views of byte-ish buffers as the std::byte spans these functions take.
inline std::span<const std::byte> as_bytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}
inline std::span<const std::byte> as_bytes(std::span<const std::uint8_t> s) { return std::as_bytes(s); }

}  // namespace cv::proto
