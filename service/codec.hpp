#pragma once
// The messages of the service pipe and the helper pipe. A frame is a u16 little-endian payload
// length (1 to 256) and the payload: a tag byte and the fields of that kind, little-endian.
// Requests have tags 1 to 9 and 16 to 21, answers 128 to 134.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cv::service {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxFrameLength = 256;
inline constexpr std::size_t kMaxErrorText = 120;
inline constexpr std::size_t kMaxSharedName = 64;

enum class ServiceErrorCode : std::uint16_t { BadRequest = 1, Unsupported = 2, SasNotAllowed = 3, Disabled = 4, Failed = 5 };
std::string_view error_code_name(ServiceErrorCode code);

namespace request {
struct Ping { bool operator==(const Ping&) const = default; };
struct SendSas { bool operator==(const SendSas&) const = default; };
struct QueryStatus { bool operator==(const QueryStatus&) const = default; };
struct SetCableMic {
  bool visible = false;
  bool managed = false;
  bool operator==(const SetCableMic&) const = default;
};
struct MakeNetworkPrivate { bool operator==(const MakeNetworkPrivate&) const = default; };
struct ActivateRealDisplays { bool operator==(const ActivateRealDisplays&) const = default; };
struct SecureStart {
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
  bool operator==(const SecureStart&) const = default;
};
struct SecurePoll {
  std::uint32_t generation = 0;
  std::uint16_t wait_ms = 0;
  bool operator==(const SecurePoll&) const = default;
};
struct SecureStop { bool operator==(const SecureStop&) const = default; };
struct Key {
  std::uint16_t usage = 0;  // HID usage
  bool down = false;
  bool operator==(const Key&) const = default;
};
struct MoveRelative {
  std::int32_t dx = 0, dy = 0;
  bool operator==(const MoveRelative&) const = default;
};
struct MoveAbsolute {
  std::int32_t x = 0, y = 0;
  bool operator==(const MoveAbsolute&) const = default;
};
struct Button {
  std::uint8_t button = 0;  // 0 left .. 4 X2, as the injector numbers them; the wire carries 1 to 5
  bool down = false;
  bool operator==(const Button&) const = default;
};
struct Wheel {
  std::int32_t horizontal = 0, vertical = 0;
  bool operator==(const Wheel&) const = default;
};
struct ReleaseAll { bool operator==(const ReleaseAll&) const = default; };
}  // namespace request

using ServiceRequest =
    std::variant<request::Ping, request::SendSas, request::QueryStatus, request::SetCableMic,
                 request::MakeNetworkPrivate, request::ActivateRealDisplays, request::SecureStart,
                 request::SecurePoll, request::SecureStop, request::Key, request::MoveRelative,
                 request::MoveAbsolute, request::Button, request::Wheel, request::ReleaseAll>;

namespace answer {
struct Pong {
  std::uint16_t version = 0;
  std::uint32_t pid = 0;
  bool operator==(const Pong&) const = default;
};
struct Ok { bool operator==(const Ok&) const = default; };
struct Error {
  ServiceErrorCode code = ServiceErrorCode::Failed;
  std::string text;
  bool operator==(const Error&) const = default;
};
struct HelperStatus {
  bool running = false;
  std::uint32_t pid = 0;
  std::uint32_t session = 0;
  bool operator==(const HelperStatus&) const = default;
};
struct SecureStarted {
  std::uint64_t luid = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
  bool operator==(const SecureStarted&) const = default;
};
struct SecureFrame {
  std::uint32_t generation = 0;
  std::string name;  // the shared texture's name
  std::uint32_t w = 0, h = 0;
  std::int32_t pointer_x = 0, pointer_y = 0;
  bool pointer_visible = false;
  bool image = false;
  bool operator==(const SecureFrame&) const = default;
};
struct SecureNoFrame { bool operator==(const SecureNoFrame&) const = default; };
}  // namespace answer

using ServiceResponse = std::variant<answer::Pong, answer::Ok, answer::Error, answer::HelperStatus,
                                     answer::SecureStarted, answer::SecureFrame, answer::SecureNoFrame>;

struct CodecError {
  enum class Kind { BadLength, UnknownTag, BadPayload };
  Kind kind = Kind::BadPayload;
  std::uint32_t length = 0;  // BadLength
  std::uint8_t tag = 0;      // UnknownTag
  std::string_view word;     // BadPayload: "truncated", "trailing bytes", "bool", "code", "shared name", "button"

  static CodecError bad_length(std::uint32_t l) { return {Kind::BadLength, l, 0, {}}; }
  static CodecError unknown_tag(std::uint8_t t) { return {Kind::UnknownTag, 0, t, {}}; }
  static CodecError bad_payload(std::string_view w) { return {Kind::BadPayload, 0, 0, w}; }

  // "bad frame length 0", "unknown tag 0x87", "bad payload: truncated"
  std::string display() const;
  bool operator==(const CodecError&) const = default;
};

std::uint8_t request_tag(const ServiceRequest& r);
std::uint8_t response_tag(const ServiceResponse& r);
// Key, moves, buttons, wheel and release-all: the receiver sends no answer to these.
bool is_input_request(const ServiceRequest& r);

Bytes encode_request(const ServiceRequest& r);
Bytes encode_request_frame(const ServiceRequest& r);
// Server side. An error text is cut to 120 bytes and a texture name to 64, at a character boundary.
Bytes encode_response(const ServiceResponse& r);
Bytes encode_response_frame(const ServiceResponse& r);

std::expected<ServiceResponse, CodecError> decode_helper_reply(std::span<const std::uint8_t> payload);
std::expected<ServiceRequest, CodecError> decode_request(std::span<const std::uint8_t> payload);

// The frame's payload length when it is usable; BadLength for 0 or above 256.
std::expected<std::size_t, CodecError> frame_length(std::uint8_t lo, std::uint8_t hi);

// `Error { code: Failed, text: "..." }`, `Ok`: the form that error texts embed.
std::string debug_string(const ServiceResponse& r);

// Cuts `text` to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t max);

}  // namespace cv::service
