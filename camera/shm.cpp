#include "camera/shm.hpp"

#include <cstring>
#include <ctime>
#include <thread>

#if defined(_WIN32)
extern "C" __declspec(dllimport) unsigned long long __stdcall GetTickCount64();
#endif

namespace cv::camera {

namespace {
constexpr char kMagic[4] = {'C', 'V', 'C', 'M'};
constexpr unsigned kLockAttempts = 10001;

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

std::size_t desc(std::size_t k) { return offset::slots + offset::slot_stride * k; }
}  // namespace

PictureState picture_state_from(std::uint32_t raw) {
  switch (raw) {
    case 1: return PictureState::Waiting;
    case 2: return PictureState::Streaming;
    case 3: return PictureState::Unavailable;
    default: return PictureState::Idle;
  }
}

std::string_view picture_state_name(PictureState s) {
  switch (s) {
    case PictureState::Waiting: return "Waiting";
    case PictureState::Streaming: return "Streaming";
    case PictureState::Unavailable: return "Unavailable";
    case PictureState::Idle: break;
  }
  return "Idle";
}

std::uint64_t tick_ms() {
#if defined(_WIN32)
  return GetTickCount64();
#else
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
#endif
}

CameraShm::CameraShm(std::span<std::byte> bytes) : bytes_(bytes) {}

std::atomic_ref<std::uint32_t> CameraShm::ref32(std::size_t off) const {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(bytes_.data() + off));
}
std::atomic_ref<std::uint64_t> CameraShm::ref64(std::size_t off) const {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(bytes_.data() + off));
}
std::uint32_t CameraShm::load32(std::size_t off) const { return ref32(off).load(std::memory_order_acquire); }
std::uint64_t CameraShm::load64(std::size_t off) const { return ref64(off).load(std::memory_order_acquire); }
void CameraShm::store32(std::size_t off, std::uint32_t v) { ref32(off).store(v, std::memory_order_release); }
void CameraShm::store64(std::size_t off, std::uint64_t v) { ref64(off).store(v, std::memory_order_release); }

bool CameraShm::ensure_magic() {
  std::uint32_t want = 0;
  std::memcpy(&want, kMagic, 4);
  if (load32(offset::magic) == want) return false;
  store32(offset::version, 1);
  store32(offset::magic, want);
  return true;
}

void CameraShm::set_picture_state(PictureState s) { store32(offset::picture_state, static_cast<std::uint32_t>(s)); }
void CameraShm::set_producer_heartbeat(std::uint64_t now_ms) { store64(offset::producer_heartbeat, now_ms); }

CameraShm::SlotWrite CameraShm::begin_picture() {
  std::uint64_t s = load64(offset::newest_seq) + 1;
  if (s == 0) s = 1;
  const std::size_t k = static_cast<std::size_t>(s % kSlotCount);
  store64(desc(k), 0);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return {s, k, bytes_.subspan(kHeaderSize + k * kSlotSize, kSlotSize)};
}

void CameraShm::publish_picture(const SlotWrite& w, std::uint32_t width, std::uint32_t height,
                                std::uint64_t timestamp, std::uint64_t now_ms) {
  const std::size_t d = desc(w.slot);
  // Release stores keep each one behind the pixel writes and the stores before it.
  store32(d + 8, width);
  store32(d + 12, height);
  store64(d + 16, timestamp);
  store64(d, w.seq);
  store64(offset::newest_seq, w.seq);
  store64(offset::producer_heartbeat, now_ms);
}

bool CameraShm::consumer_present(std::uint64_t now_ms) const {
  const std::uint64_t beat = load64(offset::consumer_heartbeat);
  return beat != 0 && heartbeat_age(now_ms, beat) <= kConsumerAliveMs;
}

bool CameraShm::read_once(std::uint64_t last, std::vector<std::uint8_t>& scratch, FrameInfo& out, bool& retry) const {
  retry = false;
  const std::uint64_t n = load64(offset::newest_seq);
  if (n == 0 || n == last) return false;
  const std::size_t k = static_cast<std::size_t>(n % kSlotCount);
  const std::size_t d = desc(k);
  if (load64(d) != n) {
    retry = true;
    return false;
  }
  const std::uint32_t w = load32(d + 8);
  const std::uint32_t h = load32(d + 12);
  const std::uint64_t ts = load64(d + 16);
  // Only sizes a producer may write; anything else is damage and is not repaired.
  if (!valid_slot_size(w, h)) return false;
  const std::uint64_t size = nv12_size(w, h);
  if (size == 0 || size > kSlotSize) return false;
  scratch.resize(static_cast<std::size_t>(size));
  std::memcpy(scratch.data(), bytes_.data() + kHeaderSize + k * kSlotSize, scratch.size());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (load64(d) != n) {
    retry = true;
    return false;
  }
  out = {n, ts, w, h};
  return true;
}

std::optional<FrameInfo> CameraShm::read_newest_frame(std::uint64_t last, std::vector<std::uint8_t>& scratch) const {
  FrameInfo info;
  bool retry = false;
  if (read_once(last, scratch, info, retry)) return info;
  if (!retry) return std::nullopt;
  if (read_once(last, scratch, info, retry)) return info;
  return std::nullopt;
}

void CameraShm::write_consumer(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint64_t now_ms) {
  store32(offset::wanted_width, width);
  store32(offset::wanted_height, height);
  store32(offset::wanted_fps, fps);
  store64(offset::consumer_heartbeat, now_ms < 1 ? 1 : now_ms);
}

void CameraShm::clear_consumer_heartbeat() { store64(offset::consumer_heartbeat, 0); }
void CameraShm::count_delivered() { ref32(offset::delivered_count).fetch_add(1, std::memory_order_relaxed); }
void CameraShm::count_placeholder() { ref32(offset::placeholder_count).fetch_add(1, std::memory_order_relaxed); }

PictureState CameraShm::producer_state(std::uint64_t now_ms) const {
  const std::uint64_t beat = load64(offset::producer_heartbeat);
  if (beat == 0 || heartbeat_age(now_ms, beat) > kProducerAliveMs) return PictureState::Idle;
  return picture_state_from(load32(offset::picture_state));
}

void CameraShm::append_log(std::string_view text) {
  const std::size_t n = text.size() < kMaxLogLine ? text.size() : kMaxLogLine;
  auto lock = ref32(offset::log_lock);
  bool held = false;
  for (unsigned i = 0; i < kLockAttempts; ++i) {
    std::uint32_t expected = 0;
    if (lock.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      held = true;
      break;
    }
    cpu_pause();
  }
  if (!held) return;
  const std::uint64_t total = ref64(offset::log_total).load(std::memory_order_relaxed);
  auto* ring = reinterpret_cast<unsigned char*>(bytes_.data() + kLogRingOffset);
  for (std::size_t i = 0; i <= n; ++i) {
    const unsigned char c = i < n ? static_cast<unsigned char>(text[i]) : '\n';
    std::atomic_ref<unsigned char>(ring[(total + i) % kLogRingSize]).store(c, std::memory_order_relaxed);
  }
  ref64(offset::log_total).store(total + n + 1, std::memory_order_release);
  lock.store(0, std::memory_order_release);
}

CameraShm::Drained CameraShm::drain_log(std::uint64_t position) const {
  const std::uint64_t total = load64(offset::log_total);
  if (total <= position) return {{}, total};
  std::uint64_t from = position;
  if (total > kLogRingSize && total - kLogRingSize > from) from = total - kLogRingSize;
  Drained out;
  out.bytes.reserve(static_cast<std::size_t>(total - from));
  auto* ring = reinterpret_cast<unsigned char*>(bytes_.data() + kLogRingOffset);
  for (std::uint64_t i = from; i < total; ++i)
    out.bytes.push_back(static_cast<char>(
        std::atomic_ref<unsigned char>(ring[i % kLogRingSize]).load(std::memory_order_relaxed)));
  out.next = total;
  return out;
}

}  // namespace cv::camera
