#pragma once
// The receiving half of an audio route. The datagram task pushes packets in; an output thread
// pulls stereo 48 kHz out at its device's pace (the receiver is that thread's pull source).
// Between the two: reordering by sequence number, duplicates and late packets dropped, loss
// and jitter estimated into a target depth, Opus or PCM decoded, gaps concealed, and a
// resampling read whose rate follows the depth so that two clocks that drift apart still meet.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/opus.hpp"
#include "audio/packet.hpp"
#include "platform/audio.hpp"

namespace cv::audio {

struct ReceiverConfig {
  float min_ms = 5;
  float max_ms = 60;
  std::uint16_t channels = 2;
  bool low_start = true;
};

struct ReceiverStats {
  std::uint64_t plc = 0, underruns = 0, overruns = 0, received = 0;
  float fill_ms = 0;
  float target_ms = 0;
  float loss_pct = 0;
  float drift_ppm = 0;
  float jitter_ms = 0;
  bool playing = false;
  double rate = 1.0;
};

// Microseconds on a monotonic clock.
using MicroClock = std::function<std::uint64_t()>;
MicroClock steady_micro_clock();  // since the call

// The interpolation filter: 1024 phases of 32 taps, built once per process.
std::span<const float, 32> resampler_row(int phase);

class AudioReceiver final : public platform::PullSource {
public:
  static std::expected<std::shared_ptr<AudioReceiver>, AudioError> create(ReceiverConfig cfg, MicroClock clock = {});

  // From the datagram task: stamps the arrival and queues; every 32nd packet is worked in.
  void push(AudioPacket packet);
  // Before an output stream is opened: forget the sequence and the buffered audio; the
  // estimates and counters stay.
  void reset();
  ReceiverStats stats();
  // The output side: always writes every sample.
  void fill(std::span<float> out) override;

  void set_volume(float v) { volume_.store(v, std::memory_order_relaxed); }
  void set_muted(bool m) { muted_.store(m, std::memory_order_relaxed); }
  float level() const { return level_.load(std::memory_order_relaxed); }

  // What tests look at.
  struct Probe {
    std::uint64_t expected = 0, highest = 0;
    std::uint32_t queued_count = 0;
    bool in_silence = false, playing = false;
    std::uint64_t buffered_frames = 0;  // write_pos - read_pos
  };
  Probe probe();
  // The newest `frames` stereo frames written to the ring (oldest first).
  std::vector<float> ring_tail(std::size_t frames);

  AudioReceiver(ReceiverConfig cfg, MicroClock clock, OpusDec mono, OpusDec stereo);

private:
  struct Slot {
    std::vector<std::uint8_t> payload;
    std::uint64_t ext = 0;
    std::uint64_t timestamp_us = 0;
    std::uint32_t frames = 0;
    std::uint8_t flags = 0;
    bool occupied = false;
  };
  struct Arrival {
    AudioPacket packet;
    std::uint64_t arrival_us = 0;
  };

  void drain();
  void queue_packet(AudioPacket& p, std::uint64_t arrival_us);
  void decode_packet(std::uint8_t flags, std::uint64_t timestamp_us, std::span<const std::uint8_t> payload);
  void play_queued();
  void conceal_loss();
  std::size_t write_ring(const float* frames, std::size_t n);
  void resample(std::uint64_t pos, int phase, float& l, float& r) const;
  void new_epoch_state();

  ReceiverConfig cfg_;
  MicroClock clock_;

  std::mutex inbox_mu_;
  std::vector<Arrival> inbox_, spare_;

  std::mutex mu_;
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> dup_;
  OpusDec dec_mono_, dec_stereo_;
  std::vector<float> decode_buf_, frame_buf_, cycle_, tail_, pitch_buf_, ring_;
  std::uint64_t write_pos_ = 1u << 20, read_pos_ = 1u << 20;
  double read_frac_ = 0;
  std::uint64_t expected_ = 0, highest_ = 0;
  std::uint32_t queued_count_ = 0;
  std::uint64_t queued_frames_ = 0;
  std::uint32_t last_frames_ = 240;
  std::uint32_t conceal_run_ = 0;
  std::uint64_t conceal_phase_ = 0;
  std::uint32_t pitch_period_ = 32;
  std::uint32_t crossfade_pending_ = 0;
  double smoothed_transit_us_ = 0;
  std::int64_t last_arrival_us_ = 0, stream_end_us_ = 0, target_changed_us_ = 0, hold_until_us_ = 0;
  float target_ms_ = 10, jitter_ms_ = 0, jitter_peak_ms_ = 0, loss_fast_ = 0, loss_slow_ = 0;
  std::uint64_t received_ = 0, plc_ = 0, underruns_ = 0, overruns_ = 0;
  std::uint32_t far_off_ = 0;
  bool seq_known_ = false, last_was_opus_ = false, last_was_mono_ = false, decoder_stale_ = true, in_silence_ = false,
       transit_known_ = false;
  // Playout.
  double rate_ = 1.0, drift_ = 0, drift_smoothed_ = 0, fill_est_ = 0;
  bool fill_known_ = false, playing_ = false;
  float fade_gain_ = 0, out_gain_ = 1, out_peak_ = 0;
  std::uint64_t skip_frames_ = 0, skip_left_ = 0;

  std::atomic<float> volume_{1.0f}, level_{0.0f};
  std::atomic<bool> muted_{false};
};

}  // namespace cv::audio
