#pragma once
// The audio routes on the engine seam: the laptop's sound to the PC's headset and the PC's
// microphone to the laptop's virtual microphone, over the session's datagrams. Owns the routes'
// state on the engine loop; capture and render run on platform threads that reach it through
// channels and the shared receivers. Also the local speakers silenced while the laptop's sound
// goes to the PC, the virtual microphone as the default, and the records that undo both after
// a crash.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/receiver.hpp"
#include "audio/sender.hpp"
#include "engine/api/feature.hpp"
#include "platform/audio.hpp"

namespace cv::audio {

// Error texts the user sees.
inline constexpr std::string_view kToneFailed = "Testton konnte nicht abgespielt werden: ";
inline constexpr std::string_view kCaptureWarning = "Laptop-Ton konnte nicht erfasst werden: ";
inline constexpr std::string_view kMicDriverMissing = "Virtueller Mikrofon-Treiber nicht verfügbar";
inline constexpr std::string_view kHeadsetMissing = "Headset nicht verfügbar – Wiedergabe pausiert";
inline constexpr std::string_view kMutedInHeadset = "Stummgeschaltet – im Headset ist nichts zu hören";
// What the PC's output adds to the buffered audio, for the latency the user reads.
inline constexpr float kPlayoutMs = 10.0f;

// The PC's microphone text while it is sent: the laptop's program using it, when told, and the
// laptop's buffer figures, when it sent them.
std::string mic_use_text(const std::optional<std::string>& process, const std::optional<corvane::v1::MicStats>& stats);

// The receivers the datagram task feeds, shared with it.
struct RouteTable {
  std::shared_mutex mu;
  std::shared_ptr<AudioReceiver> laptop_to_pc;
  std::shared_ptr<AudioReceiver> mic_to_laptop;
  std::atomic<bool> incoming_opus{false};
};

// Less than two capture chunks: a snapshot this soon after the previous one cannot have seen
// new sound.
inline constexpr std::chrono::milliseconds kMeterWindow{20};

// What a capture route's send task tells the state.
struct RouteCells {
  std::atomic<float> level{0};
  std::atomic<bool> opus{false};
  std::atomic<bool> alive{true};  // cleared to end the task

  // The peak since the previous snapshot, for the next one. Every UI connection's first state
  // push is followed at once by the client's own request; a read that soon after another that
  // found nothing new shows what the other showed, so that it does not read silence.
  // Engine loop only.
  float take_level(std::chrono::steady_clock::time_point now);
  float shown = 0;
  std::optional<std::chrono::steady_clock::time_point> shown_at;
};

// One datagram into the table's receivers: short ones and those of another stream are dropped.
void route_datagram(RouteTable& table, std::span<const std::uint8_t> datagram);

class AudioFeature final : public engine::Feature {
public:
  using Host = engine::FeatureHost;
  ~AudioFeature() override;

  std::string_view name() const override { return "audio"; }
  void recover_at_start(const platform::Platform& p, const config::Config& config,
                        const std::filesystem::path& data_dir) override;
  void capabilities(const Host& h, std::vector<std::string>& out) const override;
  void start(Host& h) override;
  void session_started(Host& h) override;
  void session_ended(Host& h, std::string_view reason) override;
  bool control(Host& h, const corvane::v1::Control& msg) override;
  bool event(Host& h, engine::FeatureEvent& ev) override;
  void tick(Host& h, engine::TickStep step, std::uint64_t tick_count) override;
  void shutdown(Host& h, engine::ShutdownStep step) override;
  std::optional<engine::UiReply> ui_request(Host& h, const ui::UiRequest& r) override;
  void settings_applied(Host& h, const config::Config& before) override;
  bool hotkey(Host& h, std::uint32_t action) override;
  void snapshot(const Host& h, ui::AppState& s) const override;

  // For tests.
  bool laptop_capture_running() const { return laptop_capture_.has_value(); }
  bool mic_capture_running() const { return mic_capture_.has_value(); }
  bool headset_open() const { return headset_.has_value(); }
  bool speakers_saved() const { return saved_levels_.has_value(); }
  const std::vector<platform::EndpointLevel>& pending_speaker_restores() const { return failed_levels_; }
  bool test_tone_playing() const { return tone_ != nullptr; }
  std::shared_ptr<AudioReceiver> laptop_receiver() const { return laptop_rx_; }
  std::shared_ptr<AudioReceiver> mic_receiver() const { return mic_rx_; }
  // The engine loop's clock for the send tasks' statistics (injectable).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

  // The route operations, each on the engine loop.
  void open_playback(Host& h);
  void start_mic_capture(Host& h);
  void start_laptop_sound_capture(Host& h);
  void apply_audio_settings(Host& h);
  void silence_local_speakers(Host& h);
  void restore_local_speakers(Host& h);
  void switch_virtual_mic_default(Host& h);

private:
  struct CaptureRoute {
    platform::StreamPtr stream;
    std::shared_ptr<RouteCells> cells;
  };
  struct HeadsetOutput {
    platform::StreamPtr stream;
    std::string id;  // empty: the default output
    std::string name;
  };
  struct Announced {
    bool enabled = false;
    bool manage = false;
    bool operator==(const Announced&) const = default;
  };

  void stop_capture(std::optional<CaptureRoute>& route);
  void close_headset() { headset_.reset(); }
  void send_route(Host& h, corvane::v1::AudioStream stream, bool enabled, bool manage);
  std::optional<CaptureRoute> start_capture(Host& h, platform::CaptureSource src, SenderConfig cfg, std::string& error);
  void stop_virtual_mic();
  void open_virtual_mic(Host& h);
  void device_event(Host& h, const platform::AudioDeviceEvent& ev);
  void watchdogs(Host& h);
  void retry_failed_speakers(Host& h, const std::optional<std::string>& only_id);
  void retry_failed_speakers(platform::EndpointVolume* vol, const std::filesystem::path& data_dir,
                             const std::optional<std::string>& only_id);
  void write_speaker_record(const std::filesystem::path& data_dir, const std::vector<platform::EndpointLevel>& levels);
  std::filesystem::path record_path(const Host& h, std::string_view name) const { return h.data_dir() / name; }

  std::shared_ptr<RouteTable> table_ = std::make_shared<RouteTable>();
  std::optional<CaptureRoute> laptop_capture_, mic_capture_;
  std::optional<HeadsetOutput> headset_;
  std::shared_ptr<AudioReceiver> laptop_rx_, mic_rx_;
  platform::StreamPtr virtual_mic_stream_;
  std::shared_ptr<std::atomic<bool>> writer_stop_;
  std::thread writer_;
  bool watching_mic_users_ = false;

  bool headset_unavailable_ = false, mic_capture_failed_ = false, laptop_sound_wanted_ = false;
  std::optional<Announced> partner_mic_route_;
  std::optional<platform::MicUsers> partner_mic_in_use_;
  std::optional<platform::MicUsers> local_mic_users_;  // the apps recording from the virtual microphone
  std::optional<Announced> announced_mic_;
  bool retry_laptop_capture_ = false, retry_headset_output_ = false, retry_mic_capture_ = false;
  std::uint64_t mic_stats_sent_received_ = ~0ull;
  std::optional<corvane::v1::MicStats> partner_mic_stats_;

  // Speakers and the default microphone: what is saved in memory and in the records.
  std::optional<std::vector<platform::EndpointLevel>> saved_levels_;
  std::vector<platform::EndpointLevel> failed_levels_;  // restores that failed, retried later
  std::optional<platform::MicDefaults> saved_mics_;
  std::optional<platform::MicDefaults> failed_mics_;
  // Records the start kept aside (warning code, text), told once the engine runs.
  std::vector<std::pair<std::string, std::string>> start_warnings_;
  std::optional<Announced> applied_mic_visibility_;

  platform::StreamPtr tone_;
  std::uint64_t tone_generation_ = 0;
};

}  // namespace cv::audio
