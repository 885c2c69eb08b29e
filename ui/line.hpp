#pragma once
// The UI pipe's line protocol: newline-delimited JSON, one request line from the client per
// request, one reply line per readable request, and unsolicited push lines from the agent.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/event.hpp"
#include "ui/request.hpp"
#include "ui/state.hpp"

namespace cv::ui {

// A client could otherwise make the agent hold any amount of memory by never sending "\n".
// Large enough for any configuration or list of paths a person sends.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t kMaxNesting = 128;

struct RequestEnvelope {
  std::uint64_t id = 0;
  UiRequest req;
  bool operator==(const RequestEnvelope&) const = default;
};

// A success carries the request's result ("data"), a failure its text ("error"); never both.
struct ResponseEnvelope {
  std::uint64_t id = 0;
  std::expected<nlohmann::json, std::string> result;

  static ResponseEnvelope success(std::uint64_t id, nlohmann::json data) { return {id, std::move(data)}; }
  static ResponseEnvelope failure(std::uint64_t id, std::string error) {
    return {id, std::unexpected(std::move(error))};
  }
};

using AgentPush = std::variant<AppState, UiEvent>;

struct PushEnvelope {
  AgentPush push;
};

using OutgoingLine = std::variant<ResponseEnvelope, PushEnvelope>;

// Why a request line could not be used.
struct RequestLineError {
  std::string message;  // the reader's text with its position in the line
  // The line's "id" when it could be read; then the line is answered with a failure reply
  // carrying `message`, so the client learns at once instead of waiting for its time-out.
  std::optional<std::uint64_t> id;
  // The line is not UTF-8: the connection's reading ends.
  bool invalid_utf8 = false;
  // A line without a readable id that is still dropped without ending the connection.
  bool keep_reading = false;
};

// Empty, or only blanks, tabs, carriage returns: dropped without a word.
bool is_blank_line(std::string_view line);

// Reads one request line (without its "\n"): the object {"id":…,"req":…} or the array
// [id, req], nothing but whitespace after it, nesting at most kMaxNesting deep.
std::expected<RequestEnvelope, RequestLineError> decode_request_line(std::string_view line);

// The failure reply for a line whose id could be read, if any.
std::optional<ResponseEnvelope> failure_reply(const RequestLineError& error);

// One outgoing line without its terminator; the caller appends "\n".
std::string encode_reply(const OutgoingLine& line);
std::string encode_reply(const ResponseEnvelope& reply);
std::string encode_reply(const PushEnvelope& push);
// A push line straight from a shared snapshot or event, without copying it into an AgentPush.
std::string encode_state_push(const AppState& state);
std::string encode_event_push(const UiEvent& event);
// Writes {"type":"state","state":…} or {"type":"event","event":…} straight from the records.
void encode_push(const AgentPush& push, std::string& out);

// The first push of a new connection: the snapshot the engine built (made finite), or the
// empty snapshot when the engine could not give one.
PushEnvelope first_state_push(const AppState* built);

// Client side: a request line as clients write it (object form, without terminator), and the
// reading of a reply line. A push line is not a reply and is refused.
std::string encode_request_line(const RequestEnvelope& request);
std::expected<ResponseEnvelope, std::string> decode_response_line(std::string_view line);

// Cuts a byte stream into lines at "\n", dropping one "\r" in front of it. A line longer than
// the limit is discarded up to its "\n" and reported once, as `oversized`.
class LineFramer {
public:
  struct Line {
    std::string text;
    bool oversized = false;
  };

  explicit LineFramer(std::size_t max_line_bytes = kMaxLineBytes) : max_(max_line_bytes) {}

  // Every line that `bytes` completes, in order.
  std::vector<Line> push(std::string_view bytes);
  // Bytes received after the last "\n" (an unterminated line at end of stream).
  bool has_partial() const { return !pending_.empty() || discarding_; }
  // The line being read is already longer than the limit.
  bool discarding() const { return discarding_; }
  // At end of stream: the unterminated last line, if any (its "\r" stays), or the report of
  // one that was too long. The framer is empty afterwards.
  std::optional<Line> finish();

private:
  std::size_t max_;
  std::string pending_;
  bool discarding_ = false;
};

// Text for a line cut by LineFramer, for the log.
std::string oversized_line_message(std::size_t max_line_bytes = kMaxLineBytes);

}  // namespace cv::ui
