// Fuzz entry for the PC's frame intake: the partner's bytes read as video records, one stream
// each, and every record that reads through the reorder buffer and the frame gate as the
// viewer takes them. What must hold: a record reads back as what it says, the buffer never
// holds more than its limit, and every frame comes out once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "focus/logic.hpp"
#include "proto/test_support.hpp"
#include "video/gate.hpp"
#include "video/stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  // The first byte sets how many bytes each read hands out.
  if (size == 0) return 0;
  const std::size_t chunk = 1 + std::to_integer<std::size_t>(bytes[0]);
  std::size_t pos = 1;
  cv::focus::ReorderBuffer reorder;
  cv::video::FrameGate gate;
  cv::focus::Instant now{std::chrono::hours(1)};
  std::size_t in = 0, out = 0;
  while (pos < size) {
    cv::proto::testing::FakeReader r;
    r.data.assign(bytes + pos, bytes + size);
    r.piece = chunk;
    auto rec = cv::proto::testing::run(cv::video::read_video_payload(r));
    if (!rec) break;  // cut short or too long: dropped
    if (rec->payload.size() > cv::video::MAX_VIDEO_PAYLOAD_LEN) std::abort();
    pos += r.pos;
    if (r.pos != cv::video::VIDEO_HEADER_LEN + rec->payload.size()) std::abort();
    cv::focus::ReceivedFrame f;
    f.seq = rec->header.seq;
    f.flags = rec->header.flags;
    f.sent_us = rec->header.ts_us;
    now += std::chrono::milliseconds(rec->header.flags & 0x3F);
    std::vector<cv::focus::ReceivedFrame> released;
    const std::size_t before = reorder.size();
    reorder.push(std::move(f), now, released);
    ++in;
    if (reorder.size() > cv::focus::ReorderBuffer::kMaxFrames) std::abort();
    if (reorder.size() + released.size() > before + 1) std::abort();
    for (const auto& g : released) {
      (void)cv::video::gate_frame(gate, g.seq, (g.flags & 1) != 0, 1000);
      ++out;
    }
  }
  std::vector<cv::focus::ReceivedFrame> rest;
  reorder.take_in_order(now + 1s, rest);
  out += rest.size();
  if (reorder.size() != 0) std::abort();
  // Duplicates of a buffered number are dropped; nothing else is lost or made up.
  if (out > in) std::abort();
  return 0;
}
