#pragma once
// A simulated sound system, one per agent, in process: endpoints with ids, names, defaults,
// presence, volume, mute and a device clock of their own (a period and a rate offset in ppm),
// so that period, drift and loss are settable. Render streams are pulled by their endpoint's
// clock at a 1.5-period fill target; an endpoint's output after volume goes to a WAV file
// named after it in the data folder; loopback capture taps the mix before volume. A microphone
// plays a generated tone or a WAV file. The laptop's virtual cable is the playback endpoint
// "CABLE Input", which comes out of the recording endpoint "CABLE Output"; a call program can
// record from it into a WAV file (which makes the microphone "in use").
//
// The levels of the endpoints persist in the data folder, as a real machine keeps them over a
// crash of the agent.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.hpp"
#include "platform/audio_support.hpp"
#include "platform/platform.hpp"

namespace cv::platform::sim {

inline constexpr const char* kCableInput = "CABLE Input";
inline constexpr const char* kCableOutput = "CABLE Output";

// Where a simulated microphone's sound comes from.
struct MicSource {
  double tone_hz = 0;        // 0 with no file: silence
  double amplitude = 0;      // peak, 0..1
  std::vector<float> wav;    // mono samples at 48 kHz, looped, when not empty
  std::uint64_t click_every_frames = 0;  // a one-sample click at this spacing instead (benchmarks)
};

struct SimEndpointSetup {
  std::string id;
  std::string name;
  DeviceKind kind = DeviceKind::Render;
  bool is_virtual = false;
  float volume = 1.0f;
  bool muted = false;
  double ppm = 0;
  std::uint32_t period_frames = 480;
  bool present = true;
};

class SimSoundSystem : public std::enable_shared_from_this<SimSoundSystem> {
public:
  // `data_dir` none: no files (levels kept in memory only).
  static std::shared_ptr<SimSoundSystem> create(std::optional<std::filesystem::path> data_dir);
  ~SimSoundSystem();

  // The facilities on this system.
  std::shared_ptr<AudioDevices> devices();
  std::shared_ptr<AudioCapture> capture();
  std::shared_ptr<AudioPlayback> playback();
  std::shared_ptr<EndpointVolume> volume();
  std::shared_ptr<VirtualAudio> cable();
  void install(Platform& p);

  // The user's side.
  void add_endpoint(SimEndpointSetup setup);  // present unless `setup.present` is false
  void add_cable();                           // "CABLE Input" and "CABLE Output"
  bool plug(const std::string& id, bool present);
  void set_default(DeviceKind kind, const std::string& id);
  void set_ppm(const std::string& id, double ppm);
  void set_period(const std::string& id, std::uint32_t frames);
  void set_mic_source(const std::string& id, MicSource src);
  // A program of the user playing on an output (none: the default); replaces the last one.
  std::expected<void, PlatformError> user_play(std::optional<std::string> id, std::shared_ptr<PullSource> src);
  void user_stop();
  // The call program recording the cable's microphone into "call-app.wav".
  void call_start(const std::string& process);
  void call_stop();
  // A failure of the next opens of any stream, for tests of the retries.
  void fail_opens(bool fail);
  // The system's audio service stopped (false) or running again: while stopped, listing the
  // endpoints fails.
  void set_service_running(bool running);
  // A step of the endpoint volume that fails for `id`: "read", "volume", "mute", "restore"
  // (empty: none).
  void fail_level_step(const std::string& id, std::string step);

  // What tests read.
  std::optional<EndpointLevel> level(const std::string& id) const;
  std::optional<std::string> default_id(DeviceKind kind, bool communications = false) const;
  std::size_t streams_on(const std::string& id) const;
  bool mic_visible() const;
  std::filesystem::path wav_path(const std::string& id) const;

  struct Impl;

private:
  SimSoundSystem() = default;
  std::shared_ptr<Impl> impl_;
};

// A WAV file of 16-bit stereo at 48 kHz whose header is kept current as it grows, so that a
// process killed mid-way leaves a readable file.
class WavWriter {
public:
  explicit WavWriter(std::filesystem::path path);
  ~WavWriter();
  void write(std::span<const float> stereo);

private:
  void update_header();
  std::FILE* f_ = nullptr;
  std::uint64_t frames_ = 0;
  std::uint64_t since_header_ = 0;
};

// Mono samples of a WAV file (16-bit PCM, any channel count, read as its first channel).
std::expected<std::vector<float>, std::string> read_wav_mono(const std::filesystem::path& path);

// Plays the user at the simulated sound system from a script file followed as it grows.
//   play default|ID tone HZ DBFS   a program plays a tone on an output
//   play default|ID wav PATH       … a WAV file, looped
//   stop                           the program stops
//   mic ID tone HZ DBFS | mic ID wav PATH | mic ID off
//   unplug ID / plug ID            an endpoint goes away or comes back
//   default render|capture ID      the user picks a default device
//   ppm ID N                       the endpoint's clock runs N ppm fast
//   call start NAME / call stop    a call program records from the virtual cable or stops
//   cable install                  the virtual cable's driver is installed (its endpoints appear)
//   service stop / service start   the system's audio service stops (nothing lists) or runs again
//   sleep MS, mark TEXT            (mark writes "mark TEXT" into sim-audio.log)
// Lines before the first sleep or mark run before the agent starts.
inline constexpr const char* kSimAudioScriptVariable = "CORVANE_SIM_AUDIO";
// Set (to anything) on the laptop: the virtual cable is installed.
inline constexpr const char* kSimCableVariable = "CORVANE_SIM_CABLE";

// The sound system of an agent rooted at `data_dir`, installed into `p`, with the cable when
// the environment says so and a driver when the environment names a script.
void install_sim_sound(Platform& p, const std::filesystem::path& data_dir);

}  // namespace cv::platform::sim
