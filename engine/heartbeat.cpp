#include <mutex>

#include "engine/log.hpp"
#include "engine/ops.hpp"

namespace cv::engine {

namespace {
constexpr auto kDegradedAfter = std::chrono::milliseconds(1200);
constexpr auto kDropAfter = std::chrono::seconds(3);
constexpr std::size_t kClockSamples = 16;
constexpr std::size_t kRttRing = 60;

template <class T>
void push_capped(std::deque<T>& d, T v, std::size_t cap) {
  d.push_back(std::move(v));
  while (d.size() > cap) d.pop_front();
}
}  // namespace

std::uint64_t process_time_us(const Clock& clock) {
  static std::once_flag once;
  static Clock::steady::time_point base;
  std::call_once(once, [&] { base = clock.now(); });
  const auto d = clock.now() - base;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

void send_control(Engine& e, corvane::v1::Control msg) {
  if (e.session && e.session->link) e.session->link->send_control(std::move(msg));
}

void heartbeat_step(Engine& e) {
  if (!e.session) return;
  if (e.tick_count % 2 == 0) {
    corvane::v1::Control ping;
    ping.mutable_ping()->set_t0_us(process_time_us(*e.clock));
    send_control(e, std::move(ping));
  }
  const auto now = e.now();
  // The Pong queued behind a large message arrives only after it; bytes of the partner arriving
  // meanwhile say that it is there.
  auto heard = e.session->last_heard;
  if (e.session->link) {
    if (auto bytes = e.session->link->control_bytes_at(); bytes && *bytes > heard) heard = *bytes;
  }
  const auto since = now > heard ? now - heard : Duration::zero();
  if (since > kDropAfter) {
    log().warn("no heartbeat for 3 s, dropping session");
    disconnect_with_goodbye(e, "heartbeat timeout");
    return;
  }
  const Phase p = since > kDegradedAfter ? Phase::Degraded : Phase::Connected;
  if (p != e.phase) {
    e.phase = p;
    e.dirty = true;
  }
}

void on_ping(Engine& e, const corvane::v1::Ping& ping) {
  corvane::v1::Control pong;
  pong.mutable_pong()->set_t0_us(ping.t0_us());
  pong.mutable_pong()->set_t1_us(process_time_us(*e.clock));
  send_control(e, std::move(pong));
}

void on_pong(Engine& e, const corvane::v1::Pong& pong) {
  if (!e.session) return;
  e.session->last_heard = e.now();
  const std::uint64_t now_us = process_time_us(*e.clock);
  // A t0 from the future (another clock base) gives no sample; the ring repeats the last one.
  if (now_us >= pong.t0_us()) {
    const std::uint64_t rtt = now_us - pong.t0_us();
    const auto mid = static_cast<std::int64_t>(pong.t0_us() + rtt / 2);
    e.last_rtt_us = rtt;
    push_capped(e.clock_samples, std::pair{rtt, static_cast<std::int64_t>(pong.t1_us()) - mid}, kClockSamples);
  }
  if (e.last_rtt_us) push_capped(e.rtt_ring, std::min<std::uint64_t>(*e.last_rtt_us, 0xFFFF'FFFFu), kRttRing);
  e.dirty = true;
}

}  // namespace cv::engine
