#pragma once
// The camera shared memory between the agent (producer of pictures) and the virtual camera
// source (consumer): a 4096-byte header and three NV12 frame slots. No lock guards pictures: a
// sequence number per slot lets the reader discard a copy the writer overwrote meanwhile. Each
// field has exactly one writing side; every header field is read and written through atomics, since the
// other process may touch it at any time.
//
// This header and shm.cpp carry no dependency beyond the standard library: the virtual camera
// source builds them too.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv::camera {

inline constexpr std::size_t kHeaderSize = 4096;
inline constexpr std::size_t kSlotCount = 3;
inline constexpr std::size_t kSlotSize = 0x2F8000;  // 3,112,960 bytes
inline constexpr std::size_t kSectionSize = kHeaderSize + kSlotCount * kSlotSize;  // 0x8E9000
inline constexpr std::uint32_t kMaxWidth = 1920;
inline constexpr std::uint32_t kMaxHeight = 1080;
inline constexpr std::size_t kLogRingOffset = 2048;
inline constexpr std::size_t kLogRingSize = 2048;
inline constexpr std::size_t kMaxLogLine = 2047;  // bytes of text before the line feed
inline constexpr std::uint64_t kConsumerAliveMs = 1500;
inline constexpr std::uint64_t kProducerAliveMs = 2000;

// Field offsets in the header.
namespace offset {
inline constexpr std::size_t magic = 0;
inline constexpr std::size_t version = 4;
inline constexpr std::size_t producer_heartbeat = 8;
inline constexpr std::size_t picture_state = 16;
inline constexpr std::size_t newest_seq = 24;
inline constexpr std::size_t slots = 32;  // descriptor k at 32 + 24 k
inline constexpr std::size_t slot_stride = 24;
inline constexpr std::size_t consumer_heartbeat = 104;
inline constexpr std::size_t wanted_width = 112;
inline constexpr std::size_t wanted_height = 116;
inline constexpr std::size_t wanted_fps = 120;
inline constexpr std::size_t delivered_count = 124;
inline constexpr std::size_t placeholder_count = 128;
inline constexpr std::size_t log_lock = 132;
inline constexpr std::size_t log_total = 136;
}  // namespace offset

// What the virtual camera shows. Any other stored value reads as Idle.
enum class PictureState : std::uint32_t { Idle = 0, Waiting = 1, Streaming = 2, Unavailable = 3 };
PictureState picture_state_from(std::uint32_t raw);
std::string_view picture_state_name(PictureState s);  // "Idle", "Waiting", ...

// Bytes of an NV12 picture of w x h (Y plane, then h/2 rows of interleaved U/V), 64-bit.
constexpr std::uint64_t nv12_size(std::uint64_t w, std::uint64_t h) { return w * h + (w * h) / 2; }

// A size the slots carry: even, 2..1920 x 2..1080. A smaller or odd size would make the
// readers' chroma arithmetic underflow.
constexpr bool valid_slot_size(std::uint32_t w, std::uint32_t h) {
  return w >= 2 && h >= 2 && w <= kMaxWidth && h <= kMaxHeight && w % 2 == 0 && h % 2 == 0;
}

// Age of a heartbeat at `now`; one in the future counts as fresh.
constexpr std::uint64_t heartbeat_age(std::uint64_t now, std::uint64_t beat) {
  return now > beat ? now - beat : 0;
}

struct FrameInfo {
  std::uint64_t seq = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameInfo&) const = default;
};

// Milliseconds since system start, the same in every process of the machine.
std::uint64_t tick_ms();

// A view of one mapped section. It owns nothing; the span must be at least kSectionSize bytes
// and 8-byte aligned (a mapping's base is page-aligned).
class CameraShm {
public:
  explicit CameraShm(std::span<std::byte> bytes);

  std::span<std::byte> bytes() const { return bytes_; }

  // Writes version 1 and then the magic when the first four bytes are not "CVCM"; nothing else.
  // True when it wrote them.
  bool ensure_magic();

  // --- producer ---
  void set_picture_state(PictureState s);
  void set_producer_heartbeat(std::uint64_t now_ms);
  // The slot of the next picture, to fill before publish_picture. Zeroes that slot's sequence
  // (then a full fence) so a reader copying it meanwhile discards its copy.
  struct SlotWrite {
    std::uint64_t seq = 0;
    std::size_t slot = 0;
    std::span<std::byte> pixels;  // the whole slot
  };
  SlotWrite begin_picture();
  // Publishes size and timestamp, then the slot's sequence, then newest_seq, then the
  // heartbeat, each visible no earlier than the stores before it.
  void publish_picture(const SlotWrite& w, std::uint32_t width, std::uint32_t height,
                       std::uint64_t timestamp, std::uint64_t now_ms);
  // The consumer counts as present at `now`, so its wanted values apply.
  bool consumer_present(std::uint64_t now_ms) const;

  // --- consumer ---
  // The newest complete picture when it is newer than `last`, copied into `scratch` (resized to
  // its NV12 length). Nothing for no new picture, an impossible size or a picture overwritten
  // while copied (after one second attempt).
  std::optional<FrameInfo> read_newest_frame(std::uint64_t last, std::vector<std::uint8_t>& scratch) const;
  void write_consumer(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint64_t now_ms);
  void clear_consumer_heartbeat();
  void count_delivered();
  void count_placeholder();
  // The producer's state as the consumer sees it: Idle when its heartbeat is absent or stale.
  PictureState producer_state(std::uint64_t now_ms) const;
  // Appends the first 2047 bytes of `text` plus a line feed to the log ring; dropped when the
  // lock stays taken.
  void append_log(std::string_view text);

  // --- log drain (producer) ---
  struct Drained {
    std::string bytes;  // raw bytes as the consumer wrote them
    std::uint64_t next = 0;
  };
  Drained drain_log(std::uint64_t position) const;

  // Raw field access for both sides and for tests.
  std::uint32_t load32(std::size_t off) const;
  std::uint64_t load64(std::size_t off) const;
  void store32(std::size_t off, std::uint32_t v);
  void store64(std::size_t off, std::uint64_t v);
  std::uint64_t slot_seq(std::size_t k) const { return load64(offset::slots + offset::slot_stride * k); }

private:
  std::atomic_ref<std::uint32_t> ref32(std::size_t off) const;
  std::atomic_ref<std::uint64_t> ref64(std::size_t off) const;
  bool read_once(std::uint64_t last, std::vector<std::uint8_t>& scratch, FrameInfo& out, bool& retry) const;

  std::span<std::byte> bytes_;
};

}  // namespace cv::camera
