#pragma once
// The decisions of the Windows audio facilities that need no Windows: which endpoints count as
// virtual, the order of the outputs for silencing and loopback, how a device notification turns
// into an event, how captured packets are stamped and cut into chunks, the silence that keeps a
// quiet loopback in time, the mix of several outputs, the render stream's fill target, which
// recording endpoints stand in for the defaults the virtual microphone replaced, and when the
// users of the virtual microphone are reported. Both builds compile them; the native one tests
// them.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/audio.hpp"

namespace cv::platform::win::audio {

inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::uint32_t kChunkFrames = 480;  // 10 ms
inline constexpr std::string_view kCableInput = "CABLE Input";
inline constexpr std::string_view kCableOutput = "CABLE Output";

// One listed endpoint: what leaves the listing, and the two texts the virtual filter reads.
struct EndpointRecord {
  AudioDeviceInfo info;
  std::optional<std::string> description;
  std::optional<std::string> enumerator;
};

// Names of virtual sound devices (cables, mixers, streaming and remote-desktop audio) and
// root-enumerated (software) endpoints. Texts are UTF-8.
bool is_virtual_device_name(std::string_view name, std::optional<std::string_view> description,
                            std::optional<std::string_view> enumerator);

// The outputs to silence and to mix, primary first: the console default, then the
// communications default, then the rest in the system's order; virtual outputs only when they
// are the console default; at most 16. Each as (id, name).
std::vector<std::pair<std::string, std::string>> render_order(const std::vector<EndpointRecord>& records);

// The text of a failed Windows call: the system's message and the code, or the code alone.
std::string windows_error_text(std::string_view system_message, std::int32_t hresult);
// "{id} (state 0x{state}, not active)".
std::string inactive_endpoint_text(std::string_view id, std::uint32_t state);

// The watcher's view of which endpoints are active, and the event a notification gives.
class PresenceTracker {
public:
  explicit PresenceTracker(std::unordered_set<std::string> active) : active_(std::move(active)) {}
  // A state change of `id`; `describe` opens the endpoint and builds its listing (nothing when
  // it is not active any more or cannot be read) and is called only for a newly active one.
  std::optional<AudioDeviceEvent> presence(const std::string& id, bool active,
                                           const std::function<std::optional<AudioDeviceInfo>()>& describe);
  std::optional<AudioDeviceEvent> removed(const std::string& id);
  bool contains(const std::string& id) const { return active_.contains(id); }

private:
  std::unordered_set<std::string> active_;
};
// A default-device notification: only the console (0) and communications (2) roles count.
std::optional<AudioDeviceEvent> default_changed_event(std::uint32_t flow, std::uint32_t role,
                                                      std::optional<std::string> id);

// Packet flags of a capture buffer.
inline constexpr std::uint32_t kFlagDiscontinuity = 1;
inline constexpr std::uint32_t kFlagSilent = 2;
inline constexpr std::uint32_t kFlagTimestampError = 4;

// The capture instant of a packet's first frame: the device's QPC position when it has a
// valid one (100 ns units), otherwise now less the packet's length, not below 0.
std::uint64_t packet_timestamp(std::uint64_t qpc_position_hns, std::uint32_t flags, std::uint64_t now_us,
                               std::uint32_t frames);
// Whether the n-th discontinuity is logged: 1, 2, 4, 8 and so on.
bool log_discontinuity(std::uint32_t count);
// Frames to microseconds at 48 kHz, rounded down.
inline std::uint64_t frames_to_us(std::uint64_t frames) { return frames * 1000000 / kRate; }

// Cuts `samples` into chunks of at most 480 frames stamped from `ts` on; false (at once) when
// the sink refused one.
bool send_chunks(std::span<const float> samples, std::uint16_t channels, std::uint64_t ts,
                 const Sink<CapturedChunk>& sink);
// The average of each complete frame's channels.
std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels);

// Keeps the chunk stream in time while the device delivers nothing.
class SilenceFiller {
public:
  explicit SilenceFiller(std::uint64_t start_us) : start_(start_us), next_(start_us) {}
  // After a packet of `frames` stamped `ts`.
  void delivered(std::uint64_t ts, std::uint32_t frames) { next_ = ts + frames_to_us(frames); }
  // The stamps of the 10 ms silence chunks due at `now_us`; the state moves on past each one
  // the caller sends.
  std::vector<std::uint64_t> due(std::uint64_t now_us);
  std::uint64_t next_ts() const { return next_; }

private:
  std::uint64_t start_;
  std::uint64_t next_;
};

// The mix of several outputs' loopback on the performance-counter clock. Outputs are indexed
// in list order; the first is the primary one.
class LoopbackMixer {
public:
  LoopbackMixer(std::size_t outputs, std::uint64_t start_us) : start_(start_us), outs_(outputs) {}
  void append(std::size_t output, std::span<const float> stereo);
  void append_silence(std::size_t output, std::uint32_t frames);
  void remove(std::size_t output) { outs_.erase(outs_.begin() + static_cast<std::ptrdiff_t>(output)); }
  std::size_t outputs() const { return outs_.size(); }
  std::size_t queued_frames(std::size_t output) const { return outs_[output].queue.size() / 2; }
  bool primed(std::size_t output) const { return outs_[output].primed; }
  // One mixer step at `now_us`: the stereo samples due and their stamp, or nothing while less
  // than 5 ms is due. The caller confirms a sent step with `produced`.
  struct Step {
    std::span<const float> samples;
    std::uint64_t timestamp_us = 0;
    std::uint64_t frames = 0;
  };
  std::optional<Step> step(std::uint64_t now_us);
  void produced(std::uint64_t frames) { produced_ += frames; }

private:
  struct Out {
    std::deque<float> queue;
    bool primed = false;
  };
  std::uint64_t start_;
  std::uint64_t produced_ = 0;
  std::vector<Out> outs_;
  std::vector<float> mix_;
};

// Render stream numbers.
// The device period in frames from its length in 100 ns units: at least 1, saturating.
std::uint32_t period_frames_from_hns(std::int64_t period_hns);
// 1.5 periods, at least 40 ms while robust, within the buffer.
std::uint32_t render_fill_target(std::uint32_t period_frames, std::uint32_t buffer_frames, bool robust);
float render_latency_ms(std::uint32_t fill_target, std::uint32_t period_frames, float engine_latency_ms);
// What one wake-up writes: nothing when the queue reaches the target, otherwise the missing
// frames, of which the first `silent` are the depth the target gained since the last wake-up.
struct RenderWrite {
  std::uint32_t frames = 0;
  std::uint32_t silent = 0;
};
RenderWrite render_write(std::uint32_t queued, std::uint32_t target, std::uint32_t previous_target);

// The recording defaults in force before the cable took them: the first console and the first
// communications default other than the cable.
MicDefaults previous_mic_defaults(const std::vector<AudioDeviceInfo>& capture, const std::string& cable_id);
// What restoring the defaults sets: (endpoint id, role) pairs in order, role 0 console,
// 1 multimedia, 2 communications. A saved endpoint that is gone gives way to the first real
// microphone.
std::vector<std::pair<std::string, std::uint32_t>> restore_mic_plan(const std::vector<AudioDeviceInfo>& capture,
                                                                    const AudioDeviceInfo& cable,
                                                                    const MicDefaults& saved);

// The users of the virtual microphone: a report when the set of names changed (or at the first
// look), naming the first in byte order.
class MicUsersDiff {
public:
  std::optional<MicUsers> update(std::vector<std::string> names);

private:
  std::optional<std::vector<std::string>> previous_;
};

// The file name of an image path (after the last \ or /).
std::string image_file_name(std::string_view path);

}  // namespace cv::platform::win::audio
