// Fuzz entry for the service pipe codec: the service reads requests from the agent and the
// helper, the agent reads the service's and the helper's answers. The input is a byte stream
// of frames as it comes off the pipe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "service/codec.hpp"

namespace svc = cv::service;

namespace {

void check_payload(std::span<const std::uint8_t> payload) {
  if (auto r = svc::decode_request(payload)) {
    // What reads as a request is written back the same and reads the same again.
    const auto wire = svc::encode_request(*r);
    if (wire.size() > svc::kMaxFrameLength) std::abort();
    auto again = svc::decode_request(wire);
    if (!again || !(*again == *r)) std::abort();
    if (svc::request_tag(*r) != payload[0]) std::abort();
  } else if (r.error().display().empty()) {
    std::abort();
  }
  if (auto a = svc::decode_helper_reply(payload)) {
    (void)svc::debug_string(*a);
    const auto wire = svc::encode_response(*a);
    if (wire.empty() || wire.size() > svc::kMaxFrameLength) std::abort();
    auto again = svc::decode_helper_reply(wire);
    if (!again || again->index() != a->index()) std::abort();
    // Only an error text may change on the way (it is cut to its limit).
    if (!std::holds_alternative<svc::answer::Error>(*a) && !(*again == *a)) std::abort();
  } else if (a.error().display().empty()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_payload(bytes);
  std::size_t pos = 0;
  while (pos + 2 <= size) {
    auto len = svc::frame_length(bytes[pos], bytes[pos + 1]);
    if (!len) return 0;  // the reader closes the pipe
    pos += 2;
    if (*len > size - pos) return 0;
    check_payload(bytes.subspan(pos, *len));
    pos += *len;
  }
  return 0;
}
