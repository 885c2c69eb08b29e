#include "platform-sim/sim_audio.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <numbers>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "platform-sim/sim_facilities.hpp"

namespace cv::platform::sim {

namespace {
using Steady = std::chrono::steady_clock;
constexpr std::string_view kCableTarget = "audio::cable";

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Steady::now().time_since_epoch()).count());
}

std::string file_safe(std::string_view id) {
  std::string out;
  for (char c : id) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return out;
}

// Samples of a sine, both channels, with a continuous phase.
class SndTone final : public PullSource {
public:
  SndTone(double hz, double amp) : hz_(hz), amp_(amp) {}
  void fill(std::span<float> out) override {
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
      const float s = static_cast<float>(amp_ * std::sin(2 * std::numbers::pi * hz_ * static_cast<double>(n_++) / 48000.0));
      out[i] = s;
      out[i + 1] = s;
    }
    if (out.size() % 2) out.back() = 0;
  }

private:
  double hz_, amp_;
  std::uint64_t n_ = 0;
};

class SndLoop final : public PullSource {
public:
  explicit SndLoop(std::vector<float> mono) : mono_(std::move(mono)) {}
  void fill(std::span<float> out) override {
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
      const float s = mono_.empty() ? 0.0f : mono_[pos_++ % mono_.size()];
      out[i] = s;
      out[i + 1] = s;
    }
    if (out.size() % 2) out.back() = 0;
  }

private:
  std::vector<float> mono_;
  std::size_t pos_ = 0;
};

float mic_sample(const MicSource& m, std::uint64_t n) {
  if (!m.wav.empty()) return m.wav[n % m.wav.size()];
  if (m.click_every_frames) return n % m.click_every_frames == 0 ? 0.9f : 0.0f;
  if (m.tone_hz <= 0) return 0.0f;
  return static_cast<float>(m.amplitude * std::sin(2 * std::numbers::pi * m.tone_hz * static_cast<double>(n) / 48000.0));
}
}  // namespace

// ---------------------------------------------------------------------------------------------

struct SimSoundSystem::Impl : std::enable_shared_from_this<SimSoundSystem::Impl> {
  struct Stream {
    std::shared_ptr<PullSource> src;
    std::atomic<bool> running{true};
    bool primed = false;
    std::vector<float> surplus;  // the half period above one period that the fill target keeps
  };
  struct Tap {
    Sink<CapturedChunk> sink;
    std::shared_ptr<std::atomic<bool>> running;
    bool mono = false;
  };
  struct Endpoint {
    SimEndpointSetup setup;
    std::vector<std::shared_ptr<Stream>> streams;
    std::vector<Tap> taps;
    std::unique_ptr<WavWriter> wav;
    MicSource mic;
    std::jthread clock;
  };

  std::optional<std::filesystem::path> dir;
  mutable std::mutex mu;
  // Told whenever an output may have something to play (a stream, a tap, the call, the device
  // back), or that the system closes, under `mu`; an output with nothing to do sleeps on it.
  // A plain condition variable with a flag, not a wait on the thread's stop token: on Windows
  // that wait's stop callback can miss its wake-up in GCC 12's library, and the thread that
  // stops the clock then waits for it for good.
  std::condition_variable output_work;
  bool closing = false;
  std::map<std::string, std::shared_ptr<Endpoint>> eps;
  std::vector<std::string> order;
  std::map<std::pair<DeviceKind, bool>, std::string> defaults;  // (kind, communications)
  std::map<std::string, std::string> fail_step;
  bool fail_opens = false;
  bool service_stopped = false;  // the system's audio service is not running: nothing lists
  Watchers<AudioDeviceEvent> watchers;
  Watchers<MicUsers> mic_watchers;
  std::optional<std::string> call_app;
  std::unique_ptr<WavWriter> call_wav;
  bool mic_visible = true;
  std::shared_ptr<Stream> user_stream;
  std::string user_stream_ep;

  // Cable state.
  std::mutex cable_mu;
  std::unique_ptr<AudioStreamHandle> cable_stream;
  std::shared_ptr<MicQueue> mic_queue = std::make_shared<MicQueue>();
  WarnThrottle open_warn;
  std::optional<std::string> stream_text;
  LatencyMode depth = LatencyMode::Low;

  ~Impl() {
    std::vector<std::shared_ptr<Endpoint>> all;
    {
      std::lock_guard lk(mu);
      closing = true;
      for (auto& [id, e] : eps) all.push_back(e);
    }
    output_work.notify_all();
    for (auto& e : all) {
      e->clock.request_stop();
      if (e->clock.joinable()) e->clock.join();
    }
  }

  AudioDeviceInfo info_locked(const Endpoint& e) const {
    const auto& s = e.setup;
    auto is_def = [&](bool comm) {
      auto it = defaults.find({s.kind, comm});
      return it != defaults.end() && it->second == s.id;
    };
    return AudioDeviceInfo{s.id, s.name, s.kind, is_def(false), is_def(true), s.is_virtual};
  }

  std::filesystem::path levels_file() const { return *dir / "sim-audio-levels.txt"; }

  void save_levels_locked() const {
    if (!dir) return;
    std::ostringstream os;
    for (const auto& [id, e] : eps) {
      if (e->setup.kind == DeviceKind::Render) os << id << '\t' << e->setup.volume << '\t' << e->setup.muted << '\n';
    }
    std::ofstream(levels_file(), std::ios::trunc) << os.str();
  }

  void load_level(SimEndpointSetup& s) const {
    if (!dir) return;
    std::ifstream in(levels_file());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string id;
      float v = 1;
      int m = 0;
      if (std::getline(ls, id, '\t') && (ls >> v >> m) && id == s.id) {
        s.volume = v;
        s.muted = m != 0;
      }
    }
  }

  std::shared_ptr<Endpoint> find_locked(const std::string& id) const {
    auto it = eps.find(id);
    return it == eps.end() ? nullptr : it->second;
  }
  std::shared_ptr<Endpoint> find_by_name_locked(std::string_view name) const {
    for (const auto& [id, e] : eps)
      if (e->setup.name == name) return e;
    return nullptr;
  }
  std::optional<std::string> resolve_locked(std::optional<std::string> id, DeviceKind kind, bool comm) const {
    if (id) return id;
    auto it = defaults.find({kind, comm});
    if (it == defaults.end()) return std::nullopt;
    return it->second;
  }

  // One period of an output: pull every stream, mix, hand out the mix and write it.
  void render_period(Endpoint& e, std::vector<float>& mix, std::vector<float>& tmp) {
    const std::size_t frames = e.setup.period_frames;
    mix.assign(frames * 2, 0.0f);
    std::vector<std::shared_ptr<Stream>> failed;
    for (auto& s : e.streams) {
      try {
        if (!s->primed) {
          s->surplus.assign(frames, 0.0f);  // half a period, stereo
          s->src->fill(s->surplus);
          s->primed = true;
        }
        tmp.resize(frames * 2);
        s->src->fill(tmp);
        // Out goes the oldest period: the surplus first, then the new samples.
        std::vector<float> all(s->surplus);
        all.insert(all.end(), tmp.begin(), tmp.end());
        for (std::size_t i = 0; i < frames * 2; ++i) mix[i] += all[i];
        s->surplus.assign(all.begin() + static_cast<std::ptrdiff_t>(frames * 2), all.end());
      } catch (...) {
        s->running = false;  // a source that throws ends its stream
        failed.push_back(s);
      }
    }
    std::erase_if(e.streams, [&](const auto& s) { return !s->running; });
    const std::uint64_t ts = now_us();
    // A tap whose handle is gone is dropped before the mix is handed out: its sink may refer to
    // what its owner has freed since.
    std::erase_if(e.taps, [](const Tap& t) { return !t.running->load(); });
    // Loopback and the cable see the mix before volume.
    for (auto& t : e.taps) {
      for (std::size_t off = 0; off < frames; off += 480) {
        const std::size_t n = std::min<std::size_t>(480, frames - off);
        CapturedChunk c;
        c.timestamp_us = ts + off * 1000000 / 48000;
        if (t.mono) {
          c.channels = 1;
          for (std::size_t i = 0; i < n; ++i) c.samples.push_back((mix[2 * (off + i)] + mix[2 * (off + i) + 1]) * 0.5f);
        } else {
          c.channels = 2;
          c.samples.assign(mix.begin() + static_cast<std::ptrdiff_t>(2 * off), mix.begin() + static_cast<std::ptrdiff_t>(2 * (off + n)));
        }
        if (!t.sink(std::move(c))) t.running->store(false);
      }
    }
    std::erase_if(e.taps, [](const Tap& t) { return !t.running->load(); });
    const float g = e.setup.muted ? 0.0f : e.setup.volume;
    for (auto& x : mix) x = std::clamp(x * g, -1.0f, 1.0f);
    if (e.setup.name == kCableInput && call_wav) call_wav->write(mix);
    if (dir && (!e.streams.empty() || e.wav)) {
      if (!e.wav) e.wav = std::make_unique<WavWriter>(*dir / ("sim-audio-" + file_safe(e.setup.id) + ".wav"));
      e.wav->write(mix);
    }
  }

  // An output whose periods would do nothing at all: absent, or with nothing to play, to hand
  // out or to write (a record once started goes on with silence).
  bool sleeps_locked(const Endpoint& e) const {
    if (!e.setup.present) return true;
    return e.streams.empty() && e.taps.empty() && !(e.setup.name == kCableInput && call_wav) && !e.wav;
  }

  void run_output(std::weak_ptr<Endpoint> weak, std::stop_token st) {
    name_this_thread("cv-audio-render");
    std::vector<float> mix, tmp;
    auto next = Steady::now();
    while (!st.stop_requested()) {
      double period_s = 0;
      {
        auto e = weak.lock();
        if (!e) return;
        std::unique_lock lk(mu);
        if (closing) return;
        if (sleeps_locked(*e)) {
          // Nothing plays and no record runs on: the device clock stands still, as the audio
          // engine's does for an endpoint without streams, until something plays again.
          output_work.wait(lk, [&] { return closing || !sleeps_locked(*e); });
          next = Steady::now();
          continue;
        }
        period_s = e->setup.period_frames / 48000.0 / (1 + e->setup.ppm * 1e-6);
      }
      next += std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(period_s));
      std::this_thread::sleep_until(next);
      // A device clock does not skip: a late wake-up catches up period by period, unless the
      // machine stalled for more than a second.
      if (Steady::now() - next > std::chrono::seconds(1)) next = Steady::now();
      auto e = weak.lock();
      if (!e) return;
      std::lock_guard lk(mu);
      if (!e->setup.present) continue;
      if (e->streams.empty() && e->taps.empty() && !(e->setup.name == kCableInput && call_wav)) {
        if (e->wav) e->wav->write(std::vector<float>(e->setup.period_frames * 2, 0.0f));
        continue;
      }
      render_period(*e, mix, tmp);
    }
  }
};

// Handles ------------------------------------------------------------------------------------

namespace {
class SndRenderHandle final : public AudioStreamHandle {
public:
  SndRenderHandle(std::shared_ptr<SimSoundSystem::Impl> sys, std::shared_ptr<SimSoundSystem::Impl::Endpoint> ep,
               std::shared_ptr<SimSoundSystem::Impl::Stream> s)
      : sys_(std::move(sys)), ep_(std::move(ep)), s_(std::move(s)) {}
  ~SndRenderHandle() override {
    std::lock_guard lk(sys_->mu);
    s_->running = false;
    std::erase(ep_->streams, s_);
  }
  bool is_running() const override { return s_->running.load(); }

private:
  std::shared_ptr<SimSoundSystem::Impl> sys_;
  std::shared_ptr<SimSoundSystem::Impl::Endpoint> ep_;
  std::shared_ptr<SimSoundSystem::Impl::Stream> s_;
};

class SndTapHandle final : public AudioStreamHandle {
public:
  SndTapHandle(std::shared_ptr<SimSoundSystem::Impl> sys, std::shared_ptr<std::atomic<bool>> running)
      : sys_(std::move(sys)), running_(std::move(running)) {}
  ~SndTapHandle() override {
    std::lock_guard lk(sys_->mu);  // the clock thread hands out chunks under this lock
    running_->store(false);
  }
  bool is_running() const override { return running_->load(); }

private:
  std::shared_ptr<SimSoundSystem::Impl> sys_;
  std::shared_ptr<std::atomic<bool>> running_;
};

// A microphone's own thread: 10 ms chunks on the endpoint's clock.
class SndMicHandle final : public AudioStreamHandle {
public:
  SndMicHandle(std::shared_ptr<SimSoundSystem::Impl> sys, std::shared_ptr<SimSoundSystem::Impl::Endpoint> ep, Sink<CapturedChunk> sink)
      : running_(std::make_shared<std::atomic<bool>>(true)) {
    thread_ = std::jthread([sys, ep, sink = std::move(sink), running = running_](std::stop_token st) {
      name_this_thread("cv-audio-mic");
      std::uint64_t n = 0;
      auto next = Steady::now();
      while (!st.stop_requested()) {
        double period_s;
        {
          std::lock_guard lk(sys->mu);
          if (!ep->setup.present) break;
          period_s = 480 / 48000.0 / (1 + ep->setup.ppm * 1e-6);
        }
        next += std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(period_s));
        std::this_thread::sleep_until(next);
        CapturedChunk c;
        c.channels = 1;
        c.timestamp_us = now_us();
        {
          std::lock_guard lk(sys->mu);
          if (!ep->setup.present) break;
          c.samples.resize(480);
          for (auto& x : c.samples) x = mic_sample(ep->mic, n++);
        }
        if (!sink(std::move(c))) break;
      }
      running->store(false);
    });
  }
  ~SndMicHandle() override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  bool is_running() const override { return running_->load(); }

private:
  std::shared_ptr<std::atomic<bool>> running_;
  std::jthread thread_;
};

using SndImplPtr = std::shared_ptr<SimSoundSystem::Impl>;

std::expected<StreamPtr, PlatformError> open_render(const SndImplPtr& sys, std::optional<std::string> id,
                                                    std::shared_ptr<PullSource> src) {
  std::lock_guard lk(sys->mu);
  if (sys->fail_opens) return std::unexpected(PlatformError::os(static_cast<std::int32_t>(0x88890004u), "Initialize: device in use"));
  auto rid = sys->resolve_locked(std::move(id), DeviceKind::Render, false);
  if (!rid) return std::unexpected(PlatformError::device_not_found("default output"));
  auto e = sys->find_locked(*rid);
  if (!e || !e->setup.present || e->setup.kind != DeviceKind::Render) return std::unexpected(PlatformError::device_not_found(*rid));
  auto s = std::make_shared<SimSoundSystem::Impl::Stream>();
  s->src = std::move(src);
  e->streams.push_back(s);
  sys->output_work.notify_all();
  return std::make_unique<SndRenderHandle>(sys, e, s);
}

class SndDevices final : public AudioDevices {
public:
  explicit SndDevices(SndImplPtr s) : s_(std::move(s)) {}
  std::expected<std::vector<AudioDeviceInfo>, PlatformError> list(DeviceKind kind) const override {
    std::lock_guard lk(s_->mu);
    if (s_->service_stopped) {
      return std::unexpected(PlatformError::os(static_cast<std::int32_t>(0x80070426u),
                                               "EnumAudioEndpoints: the audio service is not running"));
    }
    std::vector<AudioDeviceInfo> out;
    for (const auto& id : s_->order) {
      const auto& e = *s_->eps.at(id);
      if (e.setup.kind == kind && e.setup.present) out.push_back(s_->info_locked(e));
    }
    return out;
  }
  std::expected<void, PlatformError> watch(Sink<AudioDeviceEvent> sink) override {
    s_->watchers.add(std::move(sink));
    return {};
  }

private:
  SndImplPtr s_;
};

class SndCapture final : public AudioCapture {
public:
  explicit SndCapture(SndImplPtr s) : s_(std::move(s)) {}
  std::expected<StreamPtr, PlatformError> start(CaptureSource source, Sink<CapturedChunk> chunks) override {
    std::unique_lock lk(s_->mu);
    if (s_->fail_opens) return std::unexpected(PlatformError::os(static_cast<std::int32_t>(0x88890004u), "Initialize: device in use"));
    if (source.tag == CaptureSource::Tag::Loopback) {
      // The mix of all outputs is, here, the mix of the default output.
      auto id = s_->resolve_locked(source.id, DeviceKind::Render, false);
      auto e = id ? s_->find_locked(*id) : nullptr;
      if (!e || !e->setup.present) return std::unexpected(PlatformError::device_not_found(id.value_or("default output")));
      auto running = std::make_shared<std::atomic<bool>>(true);
      e->taps.push_back({std::move(chunks), running, false});
      s_->output_work.notify_all();
      return std::make_unique<SndTapHandle>(s_, running);
    }
    auto id = s_->resolve_locked(source.id, DeviceKind::Capture, true);
    auto e = id ? s_->find_locked(*id) : nullptr;
    if (!e || !e->setup.present || e->setup.kind != DeviceKind::Capture)
      return std::unexpected(PlatformError::device_not_found(id.value_or("default microphone")));
    if (e->setup.name == kCableOutput) {
      auto in = s_->find_by_name_locked(kCableInput);
      if (!in) return std::unexpected(PlatformError::device_not_found(kCableInput));
      auto running = std::make_shared<std::atomic<bool>>(true);
      in->taps.push_back({std::move(chunks), running, true});
      s_->output_work.notify_all();
      return std::make_unique<SndTapHandle>(s_, running);
    }
    lk.unlock();
    return std::make_unique<SndMicHandle>(s_, e, std::move(chunks));
  }

private:
  SndImplPtr s_;
};

class SndPlayback final : public AudioPlayback {
public:
  explicit SndPlayback(SndImplPtr s) : s_(std::move(s)) {}
  std::expected<StreamPtr, PlatformError> open(std::optional<std::string> device, std::shared_ptr<PullSource> source) override {
    return open_render(s_, std::move(device), std::move(source));
  }

private:
  SndImplPtr s_;
};

class SndVolume final : public EndpointVolume {
public:
  explicit SndVolume(SndImplPtr s) : s_(std::move(s)) {}
  std::expected<std::vector<EndpointLevel>, PlatformError> volumes() override {
    std::vector<std::string> ids;
    {
      std::lock_guard lk(s_->mu);
      for (const auto& id : s_->order) {
        const auto& e = *s_->eps.at(id);
        if (e.setup.kind == DeviceKind::Render && e.setup.present && !e.setup.is_virtual) ids.push_back(id);
      }
    }
    std::vector<EndpointLevel> out;
    std::lock_guard lk(s_->mu);
    for (const auto& id : ids) {
      if (s_->fail_step[id] == "read") return std::unexpected(PlatformError::os(-1, "GetMasterVolumeLevelScalar failed"));
      const auto& e = *s_->eps.at(id);
      out.push_back({id, e.setup.volume, e.setup.muted});
    }
    return out;
  }
  std::expected<void, PlatformError> silence(const std::vector<std::string>& ids) override {
    EndpointControl ctl{
        [this](const std::string& id, float v) -> std::expected<void, PlatformError> {
          std::lock_guard lk(s_->mu);
          auto e = s_->find_locked(id);
          if (!e || !e->setup.present) return std::unexpected(PlatformError::device_not_found(id));
          if (s_->fail_step[id] == "volume") return std::unexpected(PlatformError::os(-1, "SetMasterVolumeLevelScalar failed"));
          e->setup.volume = v;
          s_->save_levels_locked();
          return {};
        },
        [this](const std::string& id, bool m) -> std::expected<void, PlatformError> {
          std::lock_guard lk(s_->mu);
          auto e = s_->find_locked(id);
          if (!e || !e->setup.present) return std::unexpected(PlatformError::device_not_found(id));
          if (s_->fail_step[id] == "mute") return std::unexpected(PlatformError::os(-1, "SetMute failed"));
          e->setup.muted = m;
          s_->save_levels_locked();
          return {};
        }};
    return silence_endpoints(ids, ctl);
  }
  std::expected<void, PlatformError> set_volume(const EndpointLevel& level) override {
    std::lock_guard lk(s_->mu);
    auto e = s_->find_locked(level.id);
    if (!e || !e->setup.present) return std::unexpected(PlatformError::device_not_found(level.id));
    if (s_->fail_step[level.id] == "restore") return std::unexpected(PlatformError::os(-1, "SetMute failed"));
    if (level.volume) e->setup.volume = std::clamp(*level.volume, 0.0f, 1.0f);
    e->setup.muted = level.muted;
    s_->save_levels_locked();
    return {};
  }

private:
  SndImplPtr s_;
};

class SndCable final : public VirtualAudio {
public:
  explicit SndCable(SndImplPtr s) : s_(std::move(s)) {}
  bool is_available() const override {
    std::lock_guard lk(s_->mu);
    auto in = s_->find_by_name_locked(kCableInput);
    auto out = s_->find_by_name_locked(kCableOutput);
    return in && in->setup.present && out;
  }
  void write_mic(std::span<const float> mono) override {
    {
      std::lock_guard lk(s_->cable_mu);
      if (s_->cable_stream && !s_->cable_stream->is_running()) {
        CV_LOG_WARN(kCableTarget, "virtual cable stream ended; reopening it");
        s_->cable_stream.reset();
      }
      if (!s_->cable_stream) {
        std::optional<std::string> id;
        {
          std::lock_guard lk2(s_->mu);
          if (auto in = s_->find_by_name_locked(kCableInput); in && in->setup.present) id = in->setup.id;
        }
        if (!id) return;
        auto r = open_render(s_, id, s_->mic_queue);
        if (!r) {
          // Called every 10 ms: the first failure, then one line a minute.
          if (auto v = s_->open_warn.hit(Steady::now()); v.log) {
            CV_LOG_WARN(kCableTarget, fmt::format("opening the virtual cable failed: {}", r.error().display()), "failures", v.count);
          }
          return;
        }
        s_->open_warn.reset();
        s_->cable_stream = std::move(*r);
        s_->stream_text = "CABLE Input (timer-clocked), period 480 frames, fill target 720 frames";
      }
    }
    s_->mic_queue->push_mono(mono);
  }
  std::expected<StreamPtr, PlatformError> open_mic_stream(std::shared_ptr<PullSource> source) override {
    std::optional<std::string> id;
    {
      std::lock_guard lk(s_->mu);
      if (auto in = s_->find_by_name_locked(kCableInput); in && in->setup.present) id = in->setup.id;
    }
    if (!id) return std::unexpected(PlatformError::device_not_found(kCableInput));
    auto r = open_render(s_, id, std::move(source));
    if (r) {
      std::lock_guard lk(s_->cable_mu);
      s_->stream_text = "CABLE Input (device-clocked), period 480 frames, fill target 720 frames";
    }
    return r;
  }
  bool mic_in_use() const override {
    std::lock_guard lk(s_->mu);
    return s_->call_app.has_value();
  }
  std::optional<std::string> stream_info() const override {
    std::lock_guard lk(s_->cable_mu);
    return s_->stream_text;
  }
  void set_low_latency(LatencyMode mode) override {
    std::lock_guard lk(s_->cable_mu);
    s_->depth = mode;
  }
  std::expected<void, PlatformError> set_mic_enabled(bool enabled, bool managed) override {
    std::lock_guard lk(s_->mu);
    s_->mic_visible = enabled || !managed;
    return {};
  }
  std::expected<void, PlatformError> watch_mic_users(Sink<MicUsers> sink) override {
    MicUsers now;
    {
      std::lock_guard lk(s_->mu);
      now = {s_->call_app.has_value(), s_->call_app};
    }
    if (now.in_use && !sink(now)) return {};
    s_->mic_watchers.add(std::move(sink));
    return {};
  }
  std::expected<MicDefaults, PlatformError> current_mic_defaults() const override {
    std::lock_guard lk(s_->mu);
    MicDefaults now;
    if (auto it = s_->defaults.find({DeviceKind::Capture, false}); it != s_->defaults.end()) now.console = it->second;
    if (auto it = s_->defaults.find({DeviceKind::Capture, true}); it != s_->defaults.end()) now.communications = it->second;
    return now;
  }
  std::expected<MicDefaults, PlatformError> make_mic_default() override {
    std::lock_guard lk(s_->mu);
    auto out = s_->find_by_name_locked(kCableOutput);
    if (!out) return std::unexpected(PlatformError::device_not_found(kCableOutput));
    MicDefaults prev;
    if (auto it = s_->defaults.find({DeviceKind::Capture, false}); it != s_->defaults.end()) prev.console = it->second;
    if (auto it = s_->defaults.find({DeviceKind::Capture, true}); it != s_->defaults.end()) prev.communications = it->second;
    s_->defaults[{DeviceKind::Capture, false}] = out->setup.id;
    s_->defaults[{DeviceKind::Capture, true}] = out->setup.id;
    return prev;
  }
  std::expected<void, PlatformError> restore_default_mics(const MicDefaults& saved) override {
    std::lock_guard lk(s_->mu);
    for (auto [id, comm] : {std::pair{saved.console, false}, std::pair{saved.communications, true}}) {
      if (!id) continue;
      auto e = s_->find_locked(*id);
      if (!e || !e->setup.present) return std::unexpected(PlatformError::device_not_found(*id));
    }
    if (saved.console) s_->defaults[{DeviceKind::Capture, false}] = *saved.console;
    if (saved.communications) s_->defaults[{DeviceKind::Capture, true}] = *saved.communications;
    return {};
  }

private:
  SndImplPtr s_;
};
}  // namespace

// SimSoundSystem -----------------------------------------------------------------------------

std::shared_ptr<SimSoundSystem> SimSoundSystem::create(std::optional<std::filesystem::path> data_dir) {
  std::shared_ptr<SimSoundSystem> s(new SimSoundSystem());
  s->impl_ = std::make_shared<Impl>();
  s->impl_->dir = std::move(data_dir);
  if (s->impl_->dir) {
    std::error_code ec;
    std::filesystem::create_directories(*s->impl_->dir, ec);
  }
  return s;
}

SimSoundSystem::~SimSoundSystem() {
  std::lock_guard lk(impl_->cable_mu);
  impl_->cable_stream.reset();
}

std::shared_ptr<AudioDevices> SimSoundSystem::devices() { return std::make_shared<SndDevices>(impl_); }
std::shared_ptr<AudioCapture> SimSoundSystem::capture() { return std::make_shared<SndCapture>(impl_); }
std::shared_ptr<AudioPlayback> SimSoundSystem::playback() { return std::make_shared<SndPlayback>(impl_); }
std::shared_ptr<EndpointVolume> SimSoundSystem::volume() { return std::make_shared<SndVolume>(impl_); }
std::shared_ptr<VirtualAudio> SimSoundSystem::cable() { return std::make_shared<SndCable>(impl_); }

void SimSoundSystem::install(Platform& p) {
  // The facilities keep the system alive as long as the platform bundle lives.
  p.audio_devices = devices();
  p.audio_capture = capture();
  p.audio_playback = playback();
  p.endpoint_volume = volume();
  p.virtual_audio = cable();
}

void SimSoundSystem::add_endpoint(SimEndpointSetup setup) {
  auto e = std::make_shared<Impl::Endpoint>();
  AudioDeviceEvent ev;
  {
    std::lock_guard lk(impl_->mu);
    impl_->load_level(setup);
    if (impl_->eps.contains(setup.id)) return;
    e->setup = std::move(setup);
    const auto id = e->setup.id;
    impl_->order.push_back(id);
    impl_->eps[id] = e;
    for (bool comm : {false, true}) impl_->defaults.try_emplace({e->setup.kind, comm}, id);
    ev = audio_event::Added{impl_->info_locked(*e)};
    if (e->setup.kind == DeviceKind::Render) {
      e->clock = std::jthread([impl = std::weak_ptr<Impl>(impl_), weak = std::weak_ptr<Impl::Endpoint>(e)](std::stop_token st) {
        if (auto i = impl.lock()) {
          auto* raw = i.get();
          i.reset();
          raw->run_output(weak, st);
        }
      });
    }
  }
  impl_->watchers.emit(ev);
}

void SimSoundSystem::add_cable() {
  add_endpoint({"{0.0.0.00000000}.{cable-in}", kCableInput, DeviceKind::Render, true});
  add_endpoint({"{0.0.1.00000000}.{cable-out}", kCableOutput, DeviceKind::Capture, true});
}

bool SimSoundSystem::plug(const std::string& id, bool present) {
  AudioDeviceEvent ev;
  {
    std::lock_guard lk(impl_->mu);
    auto e = impl_->find_locked(id);
    if (!e || e->setup.present == present) return false;
    e->setup.present = present;
    if (!present) {
      for (auto& s : e->streams) s->running = false;
      e->streams.clear();
      for (auto& t : e->taps) t.running->store(false);
      e->taps.clear();
      ev = audio_event::Removed{id};
    } else {
      ev = audio_event::Added{impl_->info_locked(*e)};
      impl_->output_work.notify_all();
    }
  }
  impl_->watchers.emit(ev);
  return true;
}

void SimSoundSystem::set_default(DeviceKind kind, const std::string& id) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->defaults[{kind, false}] = id;
    impl_->defaults[{kind, true}] = id;
  }
  impl_->watchers.emit(audio_event::DefaultChanged{kind, id});
}

void SimSoundSystem::set_ppm(const std::string& id, double ppm) {
  std::lock_guard lk(impl_->mu);
  if (auto e = impl_->find_locked(id)) e->setup.ppm = ppm;
}
void SimSoundSystem::set_period(const std::string& id, std::uint32_t frames) {
  std::lock_guard lk(impl_->mu);
  if (auto e = impl_->find_locked(id)) e->setup.period_frames = std::max<std::uint32_t>(frames, 1);
}
void SimSoundSystem::set_mic_source(const std::string& id, MicSource src) {
  std::lock_guard lk(impl_->mu);
  if (auto e = impl_->find_locked(id)) e->mic = std::move(src);
}

std::expected<void, PlatformError> SimSoundSystem::user_play(std::optional<std::string> id, std::shared_ptr<PullSource> src) {
  user_stop();
  std::lock_guard lk(impl_->mu);
  auto rid = impl_->resolve_locked(std::move(id), DeviceKind::Render, false);
  auto e = rid ? impl_->find_locked(*rid) : nullptr;
  if (!e || !e->setup.present) return std::unexpected(PlatformError::device_not_found(rid.value_or("default output")));
  impl_->user_stream = std::make_shared<Impl::Stream>();
  impl_->user_stream->src = std::move(src);
  impl_->user_stream_ep = *rid;
  e->streams.push_back(impl_->user_stream);
  impl_->output_work.notify_all();
  return {};
}

void SimSoundSystem::user_stop() {
  std::lock_guard lk(impl_->mu);
  if (!impl_->user_stream) return;
  if (auto e = impl_->find_locked(impl_->user_stream_ep)) std::erase(e->streams, impl_->user_stream);
  impl_->user_stream.reset();
}

void SimSoundSystem::call_start(const std::string& process) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->call_app = process;
    if (impl_->dir && !impl_->call_wav) impl_->call_wav = std::make_unique<WavWriter>(*impl_->dir / "call-app.wav");
    impl_->output_work.notify_all();
  }
  impl_->mic_watchers.emit(MicUsers{true, process});
}

void SimSoundSystem::call_stop() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->call_app.reset();
    impl_->call_wav.reset();
  }
  impl_->mic_watchers.emit(MicUsers{false, std::nullopt});
}

void SimSoundSystem::fail_opens(bool fail) {
  std::lock_guard lk(impl_->mu);
  impl_->fail_opens = fail;
}

void SimSoundSystem::set_service_running(bool running) {
  std::lock_guard lk(impl_->mu);
  impl_->service_stopped = !running;
}

void SimSoundSystem::fail_level_step(const std::string& id, std::string step) {
  std::lock_guard lk(impl_->mu);
  impl_->fail_step[id] = std::move(step);
}

std::optional<EndpointLevel> SimSoundSystem::level(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto e = impl_->find_locked(id);
  if (!e) return std::nullopt;
  return EndpointLevel{id, e->setup.volume, e->setup.muted};
}

std::optional<std::string> SimSoundSystem::default_id(DeviceKind kind, bool communications) const {
  std::lock_guard lk(impl_->mu);
  return impl_->resolve_locked(std::nullopt, kind, communications);
}

std::size_t SimSoundSystem::streams_on(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto e = impl_->find_locked(id);
  return e ? e->streams.size() + e->taps.size() : 0;
}

bool SimSoundSystem::mic_visible() const {
  std::lock_guard lk(impl_->mu);
  return impl_->mic_visible;
}

std::filesystem::path SimSoundSystem::wav_path(const std::string& id) const {
  return impl_->dir.value_or(".") / ("sim-audio-" + file_safe(id) + ".wav");
}

// WAV ----------------------------------------------------------------------------------------

namespace {
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
}  // namespace

WavWriter::WavWriter(std::filesystem::path path) {
  f_ = std::fopen(path.string().c_str(), "wb");
  update_header();
}

WavWriter::~WavWriter() {
  if (!f_) return;
  update_header();
  std::fclose(f_);
}

void WavWriter::update_header() {
  if (!f_) return;
  std::uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  const auto data = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames_ * 4, 0xFFFFFF00u));
  put_u32(h + 4, 36 + data);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, 2);
  put_u32(h + 24, 48000);
  put_u32(h + 28, 48000 * 4);
  put_u16(h + 32, 4);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data);
  const long at = std::ftell(f_);
  std::fseek(f_, 0, SEEK_SET);
  std::fwrite(h, 1, sizeof h, f_);
  std::fseek(f_, at > 44 ? at : 44, SEEK_SET);
  std::fflush(f_);
}

void WavWriter::write(std::span<const float> stereo) {
  if (!f_) return;
  std::vector<std::uint8_t> bytes(stereo.size() * 2);
  for (std::size_t i = 0; i < stereo.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(stereo[i], -1.0f, 1.0f) * 32767)));
    put_u16(bytes.data() + 2 * i, v);
  }
  std::fwrite(bytes.data(), 1, bytes.size(), f_);
  frames_ += stereo.size() / 2;
  since_header_ += stereo.size() / 2;
  if (since_header_ >= 4800) {
    since_header_ = 0;
    update_header();
  }
}

std::expected<std::vector<float>, std::string> read_wav_mono(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](std::size_t o) { return static_cast<std::uint16_t>(static_cast<std::uint8_t>(all[o]) | (static_cast<std::uint8_t>(all[o + 1]) << 8)); };
  auto u32 = [&](std::size_t o) { return static_cast<std::uint32_t>(u16(o) | (static_cast<std::uint32_t>(u16(o + 2)) << 16)); };
  if (all.size() < 12 || all.compare(0, 4, "RIFF") != 0 || all.compare(8, 4, "WAVE") != 0) return std::unexpected("not a WAV file");
  std::uint16_t channels = 0, bits = 0;
  for (std::size_t o = 12; o + 8 <= all.size();) {
    const std::uint32_t len = u32(o + 4);
    const std::string id = all.substr(o, 4);
    if (id == "fmt " && o + 24 <= all.size()) {
      channels = u16(o + 10);
      bits = u16(o + 22);
    } else if (id == "data") {
      if (bits != 16 || channels == 0) return std::unexpected("only 16-bit PCM is read");
      std::vector<float> out;
      const std::size_t end = std::min<std::size_t>(all.size(), o + 8 + len);
      for (std::size_t p = o + 8; p + 2u * channels <= end; p += 2u * channels)
        out.push_back(static_cast<float>(static_cast<std::int16_t>(u16(p))) / 32768.0f);
      return out;
    }
    o += 8 + len + (len & 1);
  }
  return std::unexpected("no data chunk");
}

// Driver -------------------------------------------------------------------------------------

namespace {
class SndDriver {
public:
  SndDriver(std::shared_ptr<SimSoundSystem> sys, std::filesystem::path script, std::filesystem::path record)
      : sys_(sys), script_(std::move(script)), record_(std::move(record)) {
    // The set-up lines run now, before the agent starts.
    std::ifstream in(script_);
    std::string line;
    while (std::getline(in, line)) {
      ++done_;
      if (is_pause(line)) {
        --done_;
        break;
      }
      run_line(*sys, line);
    }
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }

private:
  static bool is_pause(const std::string& line) { return line.starts_with("sleep") || line.starts_with("mark"); }

  void note(const std::string& text) {
    std::ofstream(record_, std::ios::app) << text << '\n';
  }

  void run_line(SimSoundSystem& s, const std::string& raw) {
    std::istringstream ls(raw);
    std::string cmd;
    if (!(ls >> cmd) || cmd.starts_with("#")) return;
    auto optional_id = [](const std::string& w) { return w == "default" ? std::nullopt : std::optional<std::string>(w); };
    if (cmd == "play") {
      std::string id, what;
      ls >> id >> what;
      if (what == "tone") {
        double hz = 0, db = 0;
        ls >> hz >> db;
        if (auto r = s.user_play(optional_id(id), std::make_shared<SndTone>(hz, std::pow(10.0, db / 20))); !r) note("error " + r.error().display());
      } else if (what == "wav") {
        std::string path;
        ls >> path;
        auto w = read_wav_mono(path);
        if (!w) return note("error " + w.error());
        if (auto r = s.user_play(optional_id(id), std::make_shared<SndLoop>(std::move(*w))); !r) note("error " + r.error().display());
      }
    } else if (cmd == "stop") {
      s.user_stop();
    } else if (cmd == "mic") {
      std::string id, what;
      ls >> id >> what;
      MicSource m;
      if (what == "tone") {
        double db = 0;
        ls >> m.tone_hz >> db;
        m.amplitude = std::pow(10.0, db / 20);
      } else if (what == "wav") {
        std::string path;
        ls >> path;
        auto w = read_wav_mono(path);
        if (!w) return note("error " + w.error());
        m.wav = std::move(*w);
      }
      s.set_mic_source(id, std::move(m));
    } else if (cmd == "unplug" || cmd == "plug") {
      std::string id;
      ls >> id;
      s.plug(id, cmd == "plug");
    } else if (cmd == "cable") {
      std::string what;
      ls >> what;
      if (what != "install") return note("error unknown line: " + raw);
      if (!s.cable()->is_available()) s.add_cable();
    } else if (cmd == "service") {
      std::string what;
      ls >> what;
      if (what != "stop" && what != "start") return note("error unknown line: " + raw);
      s.set_service_running(what == "start");
    } else if (cmd == "default") {
      std::string kind, id;
      ls >> kind >> id;
      s.set_default(kind == "capture" ? DeviceKind::Capture : DeviceKind::Render, id);
    } else if (cmd == "ppm") {
      std::string id;
      double ppm = 0;
      ls >> id >> ppm;
      s.set_ppm(id, ppm);
    } else if (cmd == "call") {
      std::string what, name;
      ls >> what >> name;
      if (what == "start") s.call_start(name.empty() ? "call.exe" : name);
      else s.call_stop();
    } else if (cmd == "mark") {
      std::string rest;
      std::getline(ls, rest);
      note("mark" + rest);
    } else if (cmd == "sleep") {
      int ms = 0;
      ls >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else {
      note("error unknown line: " + raw);
    }
  }

  void run(std::stop_token st) {
    name_this_thread("cv-sim-audio");
    std::size_t line_no = 0;
    while (!st.stop_requested()) {
      std::ifstream in(script_);
      std::string line;
      std::size_t n = 0;
      bool ran = false;
      while (std::getline(in, line)) {
        if (++n <= std::max(line_no, done_)) continue;
        auto sys = sys_.lock();
        if (!sys || st.stop_requested()) return;
        run_line(*sys, line);
        line_no = n;
        ran = true;
      }
      if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::weak_ptr<SimSoundSystem> sys_;
  std::filesystem::path script_, record_;
  std::size_t done_ = 0;
  std::jthread thread_;
};
}  // namespace

void install_sim_sound(Platform& p, const std::filesystem::path& data_dir) {
  auto sys = SimSoundSystem::create(data_dir);
  sys->add_endpoint({"{0.0.0.00000000}.{speakers}", "Lautsprecher (Realtek(R) Audio)", DeviceKind::Render});
  sys->add_endpoint({"{0.0.0.00000000}.{headset}", "Kopfhörer (USB Headset)", DeviceKind::Render});
  sys->add_endpoint({"{0.0.1.00000000}.{headset-mic}", "Mikrofon (USB Headset)", DeviceKind::Capture});
  if (std::getenv(kSimCableVariable)) sys->add_cable();
  sys->install(p);
  static std::shared_ptr<SimSoundSystem> keep;  // the driver's and the tests' handle for the process
  keep = sys;
  if (const char* script = std::getenv(kSimAudioScriptVariable); script && *script) {
    static std::unique_ptr<SndDriver> driver;
    driver = std::make_unique<SndDriver>(sys, script, data_dir / "sim-audio.log");
  }
}

}  // namespace cv::platform::sim
