#pragma once
// The audio facilities: endpoint lists and change notifications, capture (microphone and
// loopback), rendering from a pull source, endpoint volume (silencing the local speakers and
// giving them back) and the virtual microphone of the outside audio cable. All sample data is
// 32-bit float at 48000 Hz, interleaved. Every facility may be called from any thread; streams
// and watchers run on named threads of their own and start only once their set-up is done.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/sink.hpp"

namespace cv::platform {

// The data flow of an endpoint; the values are Core Audio's.
enum class DeviceKind : std::uint8_t { Render = 0, Capture = 1 };
std::string_view to_string(DeviceKind kind);  // "Render", "Capture"

// One active endpoint, named by its id everywhere; the name serves display.
struct AudioDeviceInfo {
  std::string id;
  std::string name;
  DeviceKind kind = DeviceKind::Render;
  bool is_default = false;                 // console role
  bool is_default_communications = false;  // communications role
  bool is_virtual = false;
  bool operator==(const AudioDeviceInfo&) const = default;
};

namespace audio_event {
struct Added {
  AudioDeviceInfo device;
  bool operator==(const Added&) const = default;
};
struct Removed {
  std::string id;
  bool operator==(const Removed&) const = default;
};
// The default of `kind` changed for some role; no id when that role has none any more.
struct DefaultChanged {
  DeviceKind kind = DeviceKind::Render;
  std::optional<std::string> id;
  bool operator==(const DefaultChanged&) const = default;
};
}  // namespace audio_event
using AudioDeviceEvent = std::variant<audio_event::Added, audio_event::Removed, audio_event::DefaultChanged>;
std::string debug_string(const AudioDeviceEvent& ev);  // variant name and fields, for logs

// The default recording endpoints in force before the virtual microphone took over.
struct MicDefaults {
  std::optional<std::string> console;
  std::optional<std::string> communications;
  bool operator==(const MicDefaults&) const = default;
};

// Buffer depth of the virtual microphone's render stream.
enum class LatencyMode : std::uint8_t { Low = 0, Robust = 1 };
std::string_view to_string(LatencyMode mode);  // "Low", "Robust"

struct PlaybackInfo {
  std::string device_id;
  std::string device_name;
  bool low_latency = false;
  std::uint32_t period_frames = 0;
  std::uint32_t buffer_frames = 0;
  std::uint32_t fill_target_frames = 0;
  float engine_latency_ms = 0;
  float latency_ms = 0;
};

// What a capture records: the loopback of an output (none: the mix of all outputs) or a
// microphone (none: the default communications microphone).
struct CaptureSource {
  enum class Tag : std::uint8_t { Loopback = 0, Microphone = 1 };
  Tag tag = Tag::Loopback;
  std::optional<std::string> id;
};

// At most 480 frames (10 ms); the stamp is the capture instant of the first frame.
struct CapturedChunk {
  std::vector<float> samples;
  std::uint64_t timestamp_us = 0;
  std::uint16_t channels = 1;
};

// The level of one playback endpoint; no volume means "leave it".
struct EndpointLevel {
  std::string id;
  std::optional<float> volume;
  bool muted = false;
  bool operator==(const EndpointLevel&) const = default;
};

// How the running phase of a stream thread ended.
struct StreamEnd {
  enum class Kind : std::uint8_t { Stopped, DeviceLost, SinkClosed, Failed };
  Kind kind = Kind::Stopped;
  std::string text;  // Failed only
};

// The result codes of a vanished or invalidated endpoint.
bool is_device_lost(std::int32_t hresult);

// A running stream. Dropping it stops its thread and waits for it; nothing else stops it.
class AudioStreamHandle {
public:
  virtual ~AudioStreamHandle() = default;
  virtual bool is_running() const = 0;
};
using StreamPtr = std::unique_ptr<AudioStreamHandle>;

// A sound that a render thread pulls: `out` gets interleaved stereo samples (two per frame),
// all of them written. Called on a real-time thread: no waiting.
class PullSource {
public:
  virtual ~PullSource() = default;
  virtual void fill(std::span<float> out) = 0;
};

class AudioDevices {
public:
  virtual ~AudioDevices() = default;
  // The active endpoints of one flow, in the system's order.
  virtual std::expected<std::vector<AudioDeviceInfo>, PlatformError> list(DeviceKind kind) const = 0;
  // Starts a watcher thread that hands every change to `sink` until the sink refuses.
  virtual std::expected<void, PlatformError> watch(Sink<AudioDeviceEvent> sink) = 0;
};

class AudioCapture {
public:
  virtual ~AudioCapture() = default;
  // Chunks go to `chunks` until the handle is dropped, the endpoint is lost or the sink refuses.
  virtual std::expected<StreamPtr, PlatformError> start(CaptureSource source, Sink<CapturedChunk> chunks) = 0;
};

class AudioPlayback {
public:
  virtual ~AudioPlayback() = default;
  // Renders `source` on the endpoint (none: the default output).
  virtual std::expected<StreamPtr, PlatformError> open(std::optional<std::string> device,
                                                       std::shared_ptr<PullSource> source) = 0;
};

class EndpointVolume {
public:
  virtual ~EndpointVolume() = default;
  // The level of every local playback endpoint that silencing covers (the cable's left out).
  // Reads only: the caller records the levels before anything changes.
  virtual std::expected<std::vector<EndpointLevel>, PlatformError> volumes() = 0;
  // Silences the endpoints (volume 0, mute off), going on past one that fails; the first
  // failure is returned.
  virtual std::expected<void, PlatformError> silence(const std::vector<std::string>& ids) = 0;
  // Sets the volume when given, then the mute state.
  virtual std::expected<void, PlatformError> set_volume(const EndpointLevel& level) = 0;
};

// Who records from the virtual microphone (another process than the agent).
struct MicUsers {
  bool in_use = false;
  std::optional<std::string> process;
  bool operator==(const MicUsers&) const = default;
};

// The laptop's virtual microphone, on the outside audio cable.
class VirtualAudio {
public:
  virtual ~VirtualAudio() = default;
  // The cable's playback endpoint is active and its recording endpoint exists.
  virtual bool is_available() const = 0;
  // The cable has no speaker side for the laptop: always Unsupported.
  virtual std::expected<StreamPtr, PlatformError> open_speaker(Sink<CapturedChunk> chunks) {
    (void)chunks;
    return std::unexpected(PlatformError::unsupported("a cable has no separate virtual speaker for the laptop"));
  }
  // Timer-clocked feeding: mono samples queued for the cable; failures are logged here.
  virtual void write_mic(std::span<const float> mono) = 0;
  // Device-clocked feeding: a render stream into the cable that pulls `source`.
  virtual std::expected<StreamPtr, PlatformError> open_mic_stream(std::shared_ptr<PullSource> source) = 0;
  virtual bool mic_in_use() const = 0;
  // The virtual-microphone stream opened last (also once it ended).
  virtual std::optional<std::string> stream_info() const = 0;
  virtual void set_low_latency(LatencyMode mode) = 0;
  virtual std::expected<void, PlatformError> set_mic_enabled(bool enabled, bool managed) = 0;
  // Reports changes of who uses the virtual microphone.
  virtual std::expected<void, PlatformError> watch_mic_users(Sink<MicUsers> sink) = 0;
  // The default recording endpoints now, read only (recorded before they are changed).
  virtual std::expected<MicDefaults, PlatformError> current_mic_defaults() const = 0;
  // Makes the virtual microphone the default recording endpoint; returns the defaults before.
  virtual std::expected<MicDefaults, PlatformError> make_mic_default() = 0;
  virtual std::expected<void, PlatformError> restore_default_mics(const MicDefaults& saved) = 0;
};

}  // namespace cv::platform
