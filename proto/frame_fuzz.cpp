// Fuzz entry for the frame reader and the Control parser: the fuzz program in fuzz/ runs it
// under afl-fuzz, and cv_proto_test drives it with a bounded random-input loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proto/frame.hpp"
#include "proto/print.hpp"
#include "proto/wire.hpp"

namespace {

// Decoding may fail, but what decodes must encode to bytes that decode to the same again.
template <class M>
void check_round_trip(std::span<const std::byte> bytes) {
  auto m = cv::proto::decode_message<M>(bytes);
  if (!m) {
    if (m.error().description.empty()) std::abort();
    return;
  }
  const auto wire = cv::proto::encode_to_bytes(*m);
  if (wire.size() != cv::proto::message_encoded_len(*m)) std::abort();
  auto again = cv::proto::decode_message<M>(wire);
  if (!again) std::abort();
  if (cv::proto::encode_to_bytes(*again) != wire) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);

  // The whole input as one body of each stream's message type.
  check_round_trip<cv::proto::Control>(bytes);
  check_round_trip<cv::proto::v1::InputEvent>(bytes);
  check_round_trip<cv::proto::v1::FileHeader>(bytes);
  if (auto c = cv::proto::decode_control(bytes)) (void)cv::proto::msg_debug(*c);

  // The input as a stream of frames, fed in uneven pieces.
  cv::proto::FrameDecoder dec;
  std::size_t pos = 0, step = 1;
  while (pos < size) {
    const std::size_t n = std::min(step, size - pos);
    dec.feed(bytes.subspan(pos, n));
    pos += n;
    step = step * 3 % 17 + 1;
    for (;;) {
      auto f = dec.next<cv::proto::Control>();
      if (!f) {
        if (f.error().kind == cv::proto::FrameError::Kind::TooLarge) return 0;
        continue;  // a body that does not decode is consumed
      }
      if (!*f) break;
    }
  }
  (void)dec.finish();
  return 0;
}
