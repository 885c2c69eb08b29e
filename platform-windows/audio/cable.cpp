#include "platform-windows/audio/cable.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/detached_thread.hpp"
#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "platform-windows/audio/endpoints.hpp"
#include "platform-windows/audio/render.hpp"
#include "platform-windows/audio/sessions.hpp"
#include "platform/audio_support.hpp"

namespace cv::platform::win::audio {

struct CableAudio::State {
  std::shared_ptr<MicQueue> mic_queue = std::make_shared<MicQueue>();
  DepthCell depth = std::make_shared<std::atomic<LatencyMode>>(LatencyMode::Low);
  std::mutex stream_mu;
  StreamPtr mic_stream;
  WarnThrottle open_warn;
  std::mutex watchers_mu;
  std::vector<Sink<MicUsers>> watchers;
  std::atomic<bool> watching{false};
  mutable std::mutex text_mu;
  std::optional<std::string> stream_text;
  std::shared_ptr<std::atomic<std::uint32_t>> stream_gaps;
};

namespace {

void cable_mic_watch_thread(std::shared_ptr<CableAudio::State> s) {
  name_this_thread("cable-mic-watch");
  MicUsersDiff diff;
  for (;;) {
    auto report = diff.update(virtual_mic_users());
    if (report) {
      std::lock_guard lk(s->watchers_mu);
      if (s->watchers.empty()) {
        s->watching.store(false);
        return;
      }
      std::erase_if(s->watchers, [&](const Sink<MicUsers>& w) { return !w(*report); });
      if (s->watchers.empty()) {
        s->watching.store(false);
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace

CableAudio::CableAudio(MicSwitchHook hook) : s_(std::make_shared<State>()), hook_(std::move(hook)) {}

CableAudio::~CableAudio() {
  std::lock_guard lk(s_->stream_mu);
  s_->mic_stream.reset();
}

bool CableAudio::is_available() const {
  return find_audio_endpoint(DeviceKind::Render, kCableInput).has_value() && find_cable_mic_endpoint().has_value();
}

void CableAudio::write_mic(std::span<const float> mono) {
  {
    std::lock_guard lk(s_->stream_mu);
    if (s_->mic_stream && !s_->mic_stream->is_running()) {
      CV_LOG_WARN(kCableTarget, "virtual cable stream ended; reopening it");
      s_->mic_stream.reset();
    }
    if (!s_->mic_stream) {
      auto id = find_audio_endpoint(DeviceKind::Render, kCableInput);
      if (!id) return;
      auto r = start_render_stream(*id, s_->mic_queue, s_->depth);
      if (!r) {
        // The writer calls every 10 ms: the first failure, then one line a minute with a count.
        if (auto v = s_->open_warn.hit(std::chrono::steady_clock::now()); v.log) {
          CV_LOG_WARN(kCableTarget, fmt::format("opening the virtual cable failed: {}", r.error().display()), "failures", v.count);
        }
        return;
      }
      s_->open_warn.reset();
      s_->mic_stream = std::move(*r);
    }
  }
  s_->mic_queue->push_mono(mono);
}

std::expected<StreamPtr, PlatformError> CableAudio::open_mic_stream(std::shared_ptr<PullSource> source) {
  auto id = find_audio_endpoint(DeviceKind::Render, kCableInput);
  if (!id) return std::unexpected(PlatformError::device_not_found(std::string(kCableInput)));
  auto stream = start_render_stream(*id, std::move(source), s_->depth);
  if (!stream) return std::unexpected(stream.error());
  std::string formats;
  {
    ComApartment com;
    formats = fmt::format("{}, {}", describe_endpoint_format(false, kCableInput), describe_endpoint_format(true, kCableOutput));
  }
  const auto& i = (*stream)->info();
  auto text = fmt::format("render low_latency={} period={} buffer={} fill={} latency={:.1f}ms; mix formats: {}", i.low_latency,
                          i.period_frames, i.buffer_frames, i.fill_target_frames, i.latency_ms, formats);
  CV_LOG_INFO(kCableTarget, fmt::format("virtual microphone stream: {}", text));
  {
    std::lock_guard lk(s_->text_mu);
    s_->stream_text = std::move(text);
    s_->stream_gaps = (*stream)->render_gaps();
  }
  return StreamPtr(std::move(*stream));
}

bool CableAudio::mic_in_use() const { return !virtual_mic_users().empty(); }

std::optional<std::string> CableAudio::stream_info() const {
  std::lock_guard lk(s_->text_mu);
  if (!s_->stream_text) return std::nullopt;
  if (!s_->stream_gaps) return s_->stream_text;
  return fmt::format("{}; depth {}, render gaps {}", *s_->stream_text,
                     s_->depth->load() == LatencyMode::Robust ? "robust" : "low", s_->stream_gaps->load());
}

void CableAudio::set_low_latency(LatencyMode mode) {
  if (s_->depth->load() == mode) return;
  CV_LOG_INFO(kCableTarget, "virtual microphone buffer depth", "depth", to_string(mode));
  s_->depth->store(mode);
}

std::expected<void, PlatformError> CableAudio::set_mic_enabled(bool enabled, bool managed) {
  if (hook_) return hook_(enabled, managed);
  return set_cable_mic_visible(enabled);
}

std::expected<void, PlatformError> CableAudio::watch_mic_users(Sink<MicUsers> sink) {
  {
    std::lock_guard lk(s_->watchers_mu);
    s_->watchers.push_back(std::move(sink));
  }
  if (s_->watching.exchange(true)) return {};
  try {
    start_detached_thread([s = s_] { cable_mic_watch_thread(s); });
  } catch (const std::system_error& e) {
    s_->watching.store(false);
    return std::unexpected(PlatformError::other(e.what()));
  }
  return {};
}

std::expected<MicDefaults, PlatformError> CableAudio::current_mic_defaults() const {
  auto d = find_cable_mic_device();
  if (!d) return std::unexpected(d.error());
  return previous_mic_defaults(d->all, d->cable.id);
}

std::expected<MicDefaults, PlatformError> CableAudio::make_mic_default() {
  auto d = find_cable_mic_device();
  if (!d) return std::unexpected(d.error());
  const MicDefaults prev = previous_mic_defaults(d->all, d->cable.id);
  if (auto r = set_default_endpoint(d->cable.id, EndpointRoles::All); !r) return std::unexpected(r.error());
  CV_LOG_INFO(kCableTarget, "virtual microphone is now the default recording device", "prev", debug_string(prev));
  return prev;
}

std::expected<void, PlatformError> CableAudio::restore_default_mics(const MicDefaults& saved) {
  auto d = find_cable_mic_device();
  if (!d) return {};
  for (const auto& [id, role] : restore_mic_plan(d->all, d->cable, saved)) {
    const auto roles = role == 0 ? EndpointRoles::Console : role == 1 ? EndpointRoles::Multimedia : EndpointRoles::Communications;
    if (auto r = set_default_endpoint(id, roles); !r) return r;
  }
  CV_LOG_INFO(kCableTarget, "previous default recording devices restored", "prev", debug_string(saved));
  return {};
}

std::string debug_string(const MicDefaults& d) {
  auto opt = [](const std::optional<std::string>& s) { return s ? fmt::format("Some({:?})", *s) : std::string("None"); };
  return fmt::format("MicDefaults {{ console: {}, communications: {} }}", opt(d.console), opt(d.communications));
}

}  // namespace cv::platform::win::audio
