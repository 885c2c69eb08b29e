#include "audio/receiver.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numbers>

namespace cv::audio {

namespace {
constexpr std::uint64_t kRingFrames = 32768;
constexpr std::uint64_t kRingMask = kRingFrames - 1;
constexpr std::uint64_t kGuard = 17;
constexpr std::size_t kSlots = 128;
constexpr std::size_t kInboxDrain = 32;

std::int64_t frames_us(std::uint64_t frames) { return static_cast<std::int64_t>(frames * 1000000 / 48000); }

// Sums with the sender's stamps, which come off the wire: computed modulo 2^64 like an unsigned
// clock, so that a stamp near the ends of the range wraps instead of overflowing.
std::int64_t wrapping_sum(std::uint64_t a, std::int64_t b, std::int64_t c) {
  return static_cast<std::int64_t>(a + static_cast<std::uint64_t>(b) + static_cast<std::uint64_t>(c));
}

double bessel_i0(double x) {
  double sum = 1, term = 1;
  const double q = (x / 2) * (x / 2);
  for (int k = 1; k < 60; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
    if (term < 1e-14 * sum) break;
  }
  return sum;
}

struct Table {
  std::vector<float> c;
  Table() : c(1024 * 32) {
    const double i0b = bessel_i0(9);
    for (int p = 0; p < 1024; ++p) {
      std::array<double, 32> row{};
      double sum = 0;
      for (int i = 0; i < 32; ++i) {
        const double h = i - 15 - p / 1024.0;
        const double sinc = std::fabs(h) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * h) / (std::numbers::pi * h);
        const double x = h / 16;
        const double w = std::fabs(x) >= 1 ? 0.0 : bessel_i0(9 * std::sqrt(1 - x * x)) / i0b;
        row[i] = sinc * w;
        sum += row[i];
      }
      for (int i = 0; i < 32; ++i) c[static_cast<std::size_t>(p) * 32 + i] = static_cast<float>(row[i] / sum);
    }
  }
};
const Table& table() {
  static const Table t;
  return t;
}
}  // namespace

std::span<const float, 32> resampler_row(int phase) {
  return std::span<const float, 32>(table().c.data() + static_cast<std::size_t>(phase) * 32, 32);
}

MicroClock steady_micro_clock() {
  const auto start = std::chrono::steady_clock::now();
  return [start] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  };
}

std::expected<std::shared_ptr<AudioReceiver>, AudioError> AudioReceiver::create(ReceiverConfig cfg, MicroClock clock) {
  auto mono = OpusDec::create(1);
  if (!mono) return std::unexpected(mono.error());
  auto stereo = OpusDec::create(2);
  if (!stereo) return std::unexpected(stereo.error());
  if (!clock) clock = steady_micro_clock();
  (void)table();
  return std::make_shared<AudioReceiver>(cfg, std::move(clock), std::move(*mono), std::move(*stereo));
}

AudioReceiver::AudioReceiver(ReceiverConfig cfg, MicroClock clock, OpusDec mono, OpusDec stereo)
    : cfg_(cfg), clock_(std::move(clock)), dec_mono_(std::move(mono)), dec_stereo_(std::move(stereo)) {
  inbox_.reserve(kInboxDrain);
  spare_.reserve(kInboxDrain);
  slots_.resize(kSlots);
  for (auto& s : slots_) s.payload.reserve(kMaxPayload);
  dup_.assign(256, 0);
  decode_buf_.resize(11520);
  frame_buf_.resize(11648);
  cycle_.resize(640 * 2);
  tail_.resize(64 * 2);
  pitch_buf_.resize(1024);
  ring_.assign(kRingFrames * 2, 0.0f);
  target_ms_ = std::clamp(cfg.low_start ? 10.0f : 20.0f, cfg.min_ms, cfg.max_ms);
}

void AudioReceiver::push(AudioPacket packet) {
  const std::uint64_t now = clock_();
  bool drain_now = false;
  {
    std::lock_guard lk(inbox_mu_);
    inbox_.push_back(Arrival{std::move(packet), now});
    drain_now = inbox_.size() >= kInboxDrain;
  }
  if (drain_now) {
    std::lock_guard lk(mu_);
    drain();
  }
}

void AudioReceiver::drain() {
  {
    std::lock_guard lk(inbox_mu_);
    std::swap(inbox_, spare_);
  }
  for (auto& a : spare_) queue_packet(a.packet, a.arrival_us);
  spare_.clear();
}

void AudioReceiver::queue_packet(AudioPacket& p, std::uint64_t arrival) {
  ++received_;
  if (p.payload.size() > kMaxPayload) return;
  const std::uint8_t kind = p.kind();
  if (kind == 3) return;  // never sent
  const int ch = p.is_mono() ? 1 : 2;
  std::uint32_t frames = 0;
  if (p.is_silence()) {
    frames = 0;
  } else if (p.is_opus()) {
    const int n = opus_packet_frames(p.payload);
    if (n <= 0) return;
    frames = static_cast<std::uint32_t>(n);
  } else {
    frames = static_cast<std::uint32_t>(p.payload.size() / (2 * ch));
    if (frames == 0) return;
  }
  if (!seq_known_) {
    expected_ = highest_ = (1ull << 32) + p.seq;
    seq_known_ = true;
  }
  const auto arrival_i = static_cast<std::int64_t>(arrival);
  if (!p.is_silence()) {
    const std::int64_t transit =
        wrapping_sum(static_cast<std::uint64_t>(arrival_i) - p.timestamp_us, p.is_opus() ? 2500 : 0, -frames_us(frames));
    if (!transit_known_) {
      smoothed_transit_us_ = static_cast<double>(transit);
      last_arrival_us_ = arrival_i;
      transit_known_ = true;
    }
    const double dev_ms = (static_cast<double>(transit) - smoothed_transit_us_) * 0.001;
    smoothed_transit_us_ += (static_cast<double>(transit) - smoothed_transit_us_) / 64;
    jitter_ms_ += (static_cast<float>(std::fabs(dev_ms)) - jitter_ms_) / 16;
    const double gap_s = static_cast<double>(std::max<std::int64_t>(0, arrival_i - last_arrival_us_)) / 1e6;
    jitter_peak_ms_ = static_cast<float>(std::max(dev_ms, static_cast<double>(jitter_peak_ms_) * std::exp(-gap_s / 10)));
    last_arrival_us_ = arrival_i;
    const float interval = static_cast<float>(std::max<std::uint32_t>(frames, 240)) / 48.0f;
    const float cand = std::clamp(interval + std::min(200 * loss_slow_, 1.0f) * interval + 3 + 1.3f * jitter_peak_ms_,
                                  cfg_.min_ms, cfg_.max_ms);
    if (cand > target_ms_) {
      if (cand > target_ms_ + 1) hold_until_us_ = arrival_i + 4000000;
      target_ms_ = cand;
    } else {
      const float elapsed = static_cast<float>(arrival_i - target_changed_us_) / 1e6f;
      target_ms_ = std::max(cand, target_ms_ - std::min(elapsed, 1.0f));
    }
    target_changed_us_ = arrival_i;
  }

  const auto d = static_cast<std::uint16_t>(p.seq - static_cast<std::uint16_t>(expected_ & 0xFFFF));
  const std::uint64_t ext = expected_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(d)));
  const std::uint64_t old = dup_[ext & 255];
  dup_[ext & 255] = ext + 1;
  bool far = false;
  if (d >= 0x8000) {
    if (old == ext + 1) return;  // duplicate
    if (d > 65471) return;       // late
    far = true;
  } else if (d >= 128) {
    far = true;
  }
  if (far) {
    if (++far_off_ < 3) return;
    far_off_ = 0;
    for (auto& s : slots_) s.occupied = false;
    queued_count_ = 0;
    queued_frames_ = 0;
    expected_ = highest_ = (expected_ & ~0xFFFFull) + 65536 + p.seq;
    transit_known_ = false;
    decoder_stale_ = true;
    return;
  }
  far_off_ = 0;
  if (old == ext + 1) return;
  highest_ = std::max(highest_, ext);
  if (d == 0) {
    decode_packet(p.flags, p.timestamp_us, p.payload);
    play_queued();
    return;
  }
  Slot& s = slots_[ext & (kSlots - 1)];
  if (s.occupied) {
    --queued_count_;
    queued_frames_ -= std::min<std::uint64_t>(queued_frames_, s.frames);
  }
  s.payload.assign(p.payload.begin(), p.payload.end());
  s.ext = ext;
  s.timestamp_us = p.timestamp_us;
  s.frames = frames;
  s.flags = p.flags;
  s.occupied = true;
  ++queued_count_;
  queued_frames_ += frames;
  while (highest_ - expected_ >= 120 && highest_ > expected_) {
    conceal_loss();
    play_queued();
  }
}

void AudioReceiver::play_queued() {
  while (queued_count_ > 0) {
    Slot& s = slots_[expected_ & (kSlots - 1)];
    if (!s.occupied || s.ext != expected_) break;
    s.occupied = false;
    --queued_count_;
    queued_frames_ -= std::min<std::uint64_t>(queued_frames_, s.frames);
    std::vector<std::uint8_t> payload;
    payload.swap(s.payload);  // handed back below, its capacity kept
    decode_packet(s.flags, s.timestamp_us, payload);
    payload.clear();
    s.payload.swap(payload);
  }
  if (queued_count_ == 0) queued_frames_ = 0;
}

void AudioReceiver::decode_packet(std::uint8_t flags, std::uint64_t ts, std::span<const std::uint8_t> payload) {
  const std::uint8_t kind = flags & 0x03;
  const bool mono = (flags & kFlagMono) != 0;
  const std::size_t ch = mono ? 1 : 2;
  std::size_t frames = 0, skip = 0;
  if (kind == static_cast<std::uint8_t>(PacketKind::Silence)) {
    in_silence_ = true;
  } else {
    in_silence_ = false;
    if (kind == static_cast<std::uint8_t>(PacketKind::Opus)) {
      OpusDec& dec = mono ? dec_mono_ : dec_stereo_;
      const bool stale = decoder_stale_;
      if (stale) dec.reset();
      const int n = payload.empty() ? -1 : dec.decode(payload, decode_buf_, std::min<int>(11520 / static_cast<int>(ch), 5760));
      if (n <= 0) {
        // One advance per packet: the concealment stands in for it.
        conceal_loss();
        return;
      }
      frames = static_cast<std::size_t>(n);
      for (std::size_t i = 0; i < frames; ++i) {
        frame_buf_[2 * i] = decode_buf_[i * ch];
        frame_buf_[2 * i + 1] = decode_buf_[i * ch + (ch - 1)];
      }
      if (stale) skip = std::min<std::size_t>(frames, 120);
      decoder_stale_ = false;
      last_was_opus_ = true;
    } else {
      frames = std::min<std::size_t>(payload.size() / (2 * ch), 4096);
      if (frames == 0) {
        conceal_loss();
        return;
      }
      for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < 2; ++c) {
          const std::size_t k = (i * ch + (ch == 1 ? 0 : c)) * 2;
          const auto v = static_cast<std::int16_t>(payload[k] | (payload[k + 1] << 8));
          frame_buf_[2 * i + c] = static_cast<float>(v) * (1.0f / 32768.0f);
        }
      }
      decoder_stale_ = true;
      last_was_opus_ = false;
    }
    last_was_mono_ = mono;
    last_frames_ = static_cast<std::uint32_t>(frames);
    float* fresh = frame_buf_.data() + 2 * skip;
    const std::size_t remaining = frames - skip;
    if (crossfade_pending_ > 0 && remaining > 0) {
      const std::size_t n = std::min<std::size_t>(remaining, crossfade_pending_);
      for (std::size_t j = 1; j <= n; ++j) {
        const float a = static_cast<float>(j) / static_cast<float>(n + 1);
        for (std::size_t c = 0; c < 2; ++c) {
          float& x = fresh[2 * (j - 1) + c];
          x = x * a + tail_[2 * (j - 1) + c] * (1 - a);
        }
      }
      crossfade_pending_ = 0;
    }
    conceal_run_ = 0;
    conceal_phase_ = 0;
    if (write_ring(fresh, remaining) < remaining) ++overruns_;
    stream_end_us_ = wrapping_sum(ts, kind == static_cast<std::uint8_t>(PacketKind::Opus) ? -2500 : 0, frames_us(frames));
  }
  ++expected_;
  loss_fast_ -= 0.002f * loss_fast_;
  loss_slow_ -= 0.0005f * loss_slow_;
}

void AudioReceiver::conceal_loss() {
  ++plc_;
  loss_fast_ += (1 - loss_fast_) * 0.002f;
  loss_slow_ += (1 - loss_slow_) * 0.0005f;
  const std::size_t frames = std::clamp<std::uint32_t>(last_frames_, 120, 960);
  stream_end_us_ = wrapping_sum(static_cast<std::uint64_t>(stream_end_us_), frames_us(frames), 0);
  if (last_was_opus_ && !decoder_stale_) {
    OpusDec& dec = last_was_mono_ ? dec_mono_ : dec_stereo_;
    const std::size_t ch = last_was_mono_ ? 1 : 2;
    const int n = dec.decode({}, decode_buf_, static_cast<int>(frames / 120 * 120));
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        frame_buf_[2 * i] = decode_buf_[i * ch];
        frame_buf_[2 * i + 1] = decode_buf_[i * ch + (ch - 1)];
      }
      write_ring(frame_buf_.data(), static_cast<std::size_t>(n));
      ++conceal_run_;
      ++expected_;
      return;
    }
  }
  if (conceal_run_ == 0) {
    for (std::size_t i = 0; i < 1024; ++i) {
      const std::uint64_t pos = (write_pos_ - 1024 + i) & kRingMask;
      pitch_buf_[i] = (ring_[2 * pos] + ring_[2 * pos + 1]) * 0.5f;
    }
    const float* x = pitch_buf_.data() + 1024 - 384;
    double energy = 0;
    for (int i = 0; i < 384; ++i) energy += static_cast<double>(x[i]) * x[i];
    std::uint32_t period = 32;
    if (energy > 1e-9) {
      std::array<double, 641> corr{};
      double best = -2;
      for (int lag = 32; lag <= 640; ++lag) {
        const float* y = x - lag;
        double xy = 0, yy = 0;
        for (int i = 0; i < 384; ++i) {
          xy += static_cast<double>(x[i]) * y[i];
          yy += static_cast<double>(y[i]) * y[i];
        }
        corr[lag] = yy <= 1e-9 ? 0.0 : xy / std::sqrt(yy * energy);
        best = std::max(best, corr[lag]);
      }
      period = 640;
      for (int lag = 32; lag <= 640; ++lag) {
        if (corr[lag] >= (best > 0 ? 0.995 * best : best)) {
          period = static_cast<std::uint32_t>(lag);
          break;
        }
      }
    }
    pitch_period_ = period;
    for (std::uint32_t i = 0; i < period; ++i) {
      const std::uint64_t pos = (write_pos_ - period + i) & kRingMask;
      cycle_[2 * i] = ring_[2 * pos];
      cycle_[2 * i + 1] = ring_[2 * pos + 1];
    }
  }
  for (std::size_t i = 0; i < frames + 64; ++i) {
    const std::uint64_t k = conceal_phase_ + i;
    const float g = k <= 2399 ? std::exp(-static_cast<float>(k + 1) / 720.0f) : 0.0f;
    const std::size_t c = static_cast<std::size_t>(k % pitch_period_);
    float* dst = i < frames ? &frame_buf_[2 * i] : &tail_[2 * (i - frames)];
    dst[0] = cycle_[2 * c] * g;
    dst[1] = cycle_[2 * c + 1] * g;
  }
  write_ring(frame_buf_.data(), frames);
  crossfade_pending_ = 64;
  conceal_phase_ += frames;
  ++conceal_run_;
  ++expected_;
}

std::size_t AudioReceiver::write_ring(const float* frames, std::size_t n) {
  const std::uint64_t used = write_pos_ - read_pos_ + kGuard;
  const std::size_t room = used >= kRingFrames ? 0 : static_cast<std::size_t>(kRingFrames - used);
  const std::size_t take = std::min(n, room);
  for (std::size_t i = 0; i < take;) {
    const std::size_t idx = static_cast<std::size_t>((write_pos_ + i) & kRingMask);
    const std::size_t piece = std::min<std::size_t>(take - i, kRingFrames - idx);
    std::copy(frames + 2 * i, frames + 2 * (i + piece), ring_.begin() + static_cast<std::ptrdiff_t>(2 * idx));
    i += piece;
  }
  write_pos_ += take;
  return take;
}

void AudioReceiver::reset() {
  std::lock_guard lk(mu_);
  {
    std::lock_guard ilk(inbox_mu_);
    inbox_.clear();
  }
  seq_known_ = false;
  for (auto& s : slots_) s.occupied = false;
  std::fill(dup_.begin(), dup_.end(), 0);
  far_off_ = 0;
  fade_gain_ = 0;
  queued_count_ = 0;
  queued_frames_ = 0;
  crossfade_pending_ = 0;
  conceal_run_ = 0;
  conceal_phase_ = 0;
  skip_frames_ = skip_left_ = 0;
  read_pos_ = write_pos_;
  read_frac_ = 0;
  decoder_stale_ = true;
  in_silence_ = false;
  playing_ = false;
  fill_known_ = false;
  transit_known_ = false;
}

ReceiverStats AudioReceiver::stats() {
  std::lock_guard lk(mu_);
  drain();
  ReceiverStats s;
  s.plc = plc_;
  s.underruns = underruns_;
  s.overruns = overruns_;
  s.received = received_;
  // The estimate steering the rate counts audio that arrived early against the buffer and can go
  // below 0; a buffer holds no less than nothing.
  s.fill_ms = static_cast<float>(std::max(fill_est_, 0.0) / 48);
  s.target_ms = target_ms_;
  s.loss_pct = loss_fast_ * 100;
  s.drift_ppm = static_cast<float>(-1e6 * drift_smoothed_);
  s.jitter_ms = jitter_ms_;
  s.playing = playing_;
  s.rate = rate_;
  return s;
}

AudioReceiver::Probe AudioReceiver::probe() {
  std::lock_guard lk(mu_);
  drain();
  return Probe{expected_, highest_, queued_count_, in_silence_, playing_, write_pos_ - read_pos_};
}

std::vector<float> AudioReceiver::ring_tail(std::size_t frames) {
  std::lock_guard lk(mu_);
  drain();
  std::vector<float> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint64_t pos = (write_pos_ - frames + i) & kRingMask;
    out[2 * i] = ring_[2 * pos];
    out[2 * i + 1] = ring_[2 * pos + 1];
  }
  return out;
}

void AudioReceiver::resample(std::uint64_t pos, int phase, float& l, float& r) const {
  const float* row = table().c.data() + static_cast<std::size_t>(phase) * 32;
  float a = 0, b = 0;
  for (int i = 0; i < 32; ++i) {
    const std::size_t idx = static_cast<std::size_t>((pos - 15 + static_cast<std::uint64_t>(i)) & kRingMask);
    a += row[i] * ring_[2 * idx];
    b += row[i] * ring_[2 * idx + 1];
  }
  l = a;
  r = b;
}

void AudioReceiver::fill(std::span<float> out) {
  const std::uint64_t now_u = clock_();
  const auto now = static_cast<double>(now_u);
  const float target_gain = muted_.load(std::memory_order_relaxed) ? 0.0f : volume_.load(std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  drain();
  const std::size_t count = out.size();
  if (count <= 1) {
    if (count == 1) out[0] = 0;
    level_.store(out_peak_, std::memory_order_relaxed);
    return;
  }
  if (count % 2 == 1) out[count - 1] = 0;
  const std::size_t q = count / 2;
  const double qd = static_cast<double>(q);
  std::size_t produced = 0;

  auto late_frames = [&] { return (now - smoothed_transit_us_ - static_cast<double>(stream_end_us_)) * 0.048; };
  auto skip_pending = [&] { return skip_left_ > 0; };
  const double avail = static_cast<double>(write_pos_ - read_pos_) - read_frac_ - static_cast<double>(kGuard) -
                       (skip_pending() ? static_cast<double>(skip_frames_) : 0.0);

  bool run = playing_;
  if (!playing_ && seq_known_ && transit_known_) {
    double queued = 0;
    if (queued_count_ > 0) {
      const std::uint64_t span = highest_ >= expected_ ? highest_ - expected_ + 1 : 0;
      const std::uint64_t missing = span > queued_count_ ? span - queued_count_ : 0;
      queued = static_cast<double>(queued_frames_) + static_cast<double>(last_frames_) * static_cast<double>(missing);
    }
    if (queued + avail >= 144 + qd * rate_ && avail + late_frames() >= qd * rate_ + target_ms_ * 48.0) {
      playing_ = true;
      fill_known_ = false;
      fade_gain_ = 0;
      run = true;
    }
  }
  if (run) {
    if (!skip_pending() && avail > cfg_.max_ms * 48.0 + qd * rate_) {
      const double x = std::floor(avail - (qd * rate_ + target_ms_ * 48.0 + 96));
      if (x >= 240) {
        skip_frames_ = static_cast<std::uint64_t>(x);
        skip_left_ = 240;
        ++overruns_;
      }
    }
    const std::uint64_t pending_skip = skip_pending() ? skip_frames_ : 0;
    const std::uint64_t needed = pending_skip + static_cast<std::uint64_t>(std::floor((qd - 1) * rate_ + read_frac_)) + 114;
    for (int guard = 0; write_pos_ - read_pos_ < needed && queued_count_ > 0 && guard < 4096; ++guard) {
      const Slot& s = slots_[expected_ & (kSlots - 1)];
      if (!(s.occupied && s.ext == expected_)) conceal_loss();
      play_queued();
    }
    std::size_t m = q;
    std::size_t fade_out = 0;
    const bool underrun = write_pos_ - read_pos_ < needed;
    if (underrun) {
      const std::uint64_t buffered = write_pos_ - read_pos_;
      const double have = static_cast<double>(buffered > pending_skip ? buffered - pending_skip : 0);
      const double v = std::ceil((have - 18 - read_frac_) / rate_);
      m = v > 0 ? std::min<std::size_t>(q, static_cast<std::size_t>(v)) : 0;
      if (skip_pending()) {
        read_pos_ = std::min(read_pos_ + skip_frames_, write_pos_);
        skip_frames_ = skip_left_ = 0;
      }
      fade_out = std::min<std::size_t>(m, 64);
    }
    const float g0 = fade_gain_;
    for (std::size_t k = 0; k < m; ++k) {
      int phase = static_cast<int>(std::lround(read_frac_ * 1024));
      std::uint64_t pos = read_pos_;
      if (phase >= 1024) {
        phase = 0;
        pos += 1;
      }
      float l, r;
      resample(pos, phase, l, r);
      if (skip_pending()) {
        float l2, r2;
        resample(pos + skip_frames_, phase, l2, r2);
        const float a = static_cast<float>(241 - skip_left_) / 240.0f;
        l = l * (1 - a) + l2 * a;
        r = r * (1 - a) + r2 * a;
        if (--skip_left_ == 0) {
          read_pos_ = std::min(read_pos_ + skip_frames_, write_pos_);
          skip_frames_ = 0;
        }
      }
      float g;
      if (fade_out > 0 && k >= m - fade_out) {
        const std::size_t j = k - (m - fade_out);
        g = g0 * (1 - static_cast<float>(j + 1) / static_cast<float>(fade_out));
      } else {
        g = fade_gain_;
        fade_gain_ = std::min(1.0f, fade_gain_ + 1.0f / 64);
      }
      out[2 * k] = l * g;
      out[2 * k + 1] = r * g;
      read_frac_ += rate_;
      const double whole = std::floor(read_frac_);
      read_pos_ += static_cast<std::uint64_t>(whole);
      read_frac_ -= whole;
    }
    produced = m;
    if (underrun) {
      if (!in_silence_) ++underruns_;
      playing_ = false;
      fade_gain_ = 0;
    } else {
      const double t = qd / 48000.0;
      const double u = static_cast<double>(write_pos_ - read_pos_) - read_frac_ - static_cast<double>(kGuard) -
                       (skip_pending() ? static_cast<double>(skip_frames_) : 0.0) + late_frames();
      if (!fill_known_) {
        fill_est_ = u;
        fill_known_ = true;
      } else {
        fill_est_ += (u - fill_est_) * std::min(t, 1.0);
      }
      // A critically damped PI loop settling in about 3.3 s (double pole at 0.3 /s), so that
      // the integral has learnt the clock drift to within a few ppm after 30 s, and the start
      // depth's excess (up to one pull above the target) is forgotten by then. The slew lets
      // the rate follow the proportional term; slower, the loop overshoots after a start and
      // can underrun. Both the slew and the 0.2 % limit stay far below audible pitch changes.
      const double err_ms = (fill_est_ - target_ms_ * 48.0) / 48.0;
      if (std::fabs(err_ms) <= 3 && now >= static_cast<double>(hold_until_us_)) {
        drift_ = std::clamp(drift_ + 0.00009 * err_ms * t, -0.0015, 0.0015);
      }
      // Only steadies the reported figure: a longer smoothing would lag the integral.
      drift_smoothed_ += (drift_ - drift_smoothed_) * std::min(t / 2, 1.0);
      const double wanted = 1 + std::clamp(err_ms * 0.0006 + drift_, -0.002, 0.002);
      const double step = 0.001 * t;
      rate_ += std::clamp(wanted - rate_, -step, step);
    }
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(2 * produced), out.begin() + static_cast<std::ptrdiff_t>(2 * q), 0.0f);

  float p = 0;
  for (float x : out) {
    if (!std::isnan(x)) p = std::max(p, std::fabs(x));
  }
  out_peak_ = std::max(p, out_peak_ * static_cast<float>(std::pow(0.99993056, qd)));
  for (std::size_t k = 0; k < q; ++k) {
    out_gain_ += std::clamp(target_gain - out_gain_, -1.0f / 480, 1.0f / 480);
    for (std::size_t c = 0; c < 2; ++c) {
      float& x = out[2 * k + c];
      x = std::isnan(x) ? 0.0f : std::clamp(x * out_gain_, -1.0f, 1.0f);
    }
  }
  level_.store(out_peak_, std::memory_order_relaxed);
}

}  // namespace cv::audio
