#include "audio/engine/audio_feature.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "audio/engine/records.hpp"
#include "audio/packet.hpp"
#include "audio/tones.hpp"
#include "base/atomic_file.hpp"
#include "base/kept_file.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/thread_name.hpp"

namespace cv::audio {

namespace {
constexpr std::string_view kTarget = "engine::audio";
using WireStream = corvane::v1::AudioStream;
using Host = engine::FeatureHost;

struct DeviceChanged final : engine::FeatureEvent {
  platform::AudioDeviceEvent ev;
};
struct MicUsersChanged final : engine::FeatureEvent {
  platform::MicUsers users;
};
struct ToneDone final : engine::FeatureEvent {
  std::uint64_t generation = 0;
};

bool has_render_id(Host& h, const std::string& id, std::string* name_out = nullptr, bool capture = false) {
  const auto* dev = h.platform().audio_devices.get();
  if (!dev) return false;
  auto list = dev->list(capture ? platform::DeviceKind::Capture : platform::DeviceKind::Render);
  if (!list) return false;
  for (const auto& d : *list) {
    if ((id.empty() && d.is_default) || (!id.empty() && d.id == id)) {
      if (name_out) *name_out = d.name;
      return true;
    }
  }
  return false;
}

// Sends the captured chunks of one route as datagrams; ends when the capture's channel closes
// or the route is stopped.
asio::awaitable<void> send_task(Host& h, std::uint64_t session, AudioSender sender, UnboundedMpsc<platform::CapturedChunk>::Receiver rx,
                                std::shared_ptr<RouteCells> cells,
                                std::function<std::chrono::steady_clock::time_point()> now) {
  std::optional<std::chrono::steady_clock::time_point> last_stats;
  std::uint64_t prev_sent = 0, prev_lost = 0;
  while (auto chunk = co_await rx.recv()) {
    if (!cells->alive.load() || h.session_id() != session) break;
    auto* link = h.session_link();
    if (!link) break;
    const auto t = now();
    if (!last_stats || t - *last_stats >= std::chrono::milliseconds(500)) {
      last_stats = t;
      if (auto st = link->path_stats()) {
        const std::uint64_t sent = st->datagrams_sent - std::min(prev_sent, st->datagrams_sent);
        const std::uint64_t lost = st->datagrams_lost - std::min(prev_lost, st->datagrams_lost);
        sender.loss_pct = sent == 0 ? 0.0f : static_cast<float>(lost) * 100.0f / static_cast<float>(sent);
        sender.rtt_us = static_cast<std::uint32_t>(std::min<std::uint64_t>(st->smoothed_rtt_us, std::numeric_limits<std::uint32_t>::max()));
        prev_sent = st->datagrams_sent;
        prev_lost = st->datagrams_lost;
      }
    }
    for (const auto& d : sender.push_pcm(chunk->samples, chunk->timestamp_us)) (void)link->send_datagram(d);
    float cur = cells->level.load();
    while (sender.peak_since_read > cur && !cells->level.compare_exchange_weak(cur, sender.peak_since_read)) {
    }
    sender.peak_since_read = 0;
    cells->opus.store(sender.opus_active());
  }
}

asio::awaitable<void> receive_task(std::shared_ptr<RouteTable> table, UnboundedMpsc<std::vector<std::uint8_t>>::Receiver rx) {
  while (auto d = co_await rx.recv()) route_datagram(*table, *d);
}

asio::awaitable<void> tone_timer(Host::EventPoster post, std::uint64_t generation) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1100));
  co_await t.async_wait(asio::use_awaitable);
  auto ev = std::make_shared<ToneDone>();
  ev->generation = generation;
  post(ev);
}

void remove_file(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}
}  // namespace

float RouteCells::take_level(std::chrono::steady_clock::time_point now) {
  const float v = level.exchange(0);
  if (v == 0 && shown_at && now - *shown_at < kMeterWindow) return shown;
  shown = v;
  shown_at = now;
  return v;
}

void route_datagram(RouteTable& table, std::span<const std::uint8_t> datagram) {
  auto p = parse_audio_packet(datagram);
  if (!p) return;
  std::shared_lock lk(table.mu);
  if (p->stream == static_cast<std::uint8_t>(audio::AudioStream::LaptopToPc) && table.laptop_to_pc) {
    if (!p->is_silence()) table.incoming_opus.store(p->is_opus());
    table.laptop_to_pc->push(std::move(*p));
  } else if (p->stream == static_cast<std::uint8_t>(audio::AudioStream::MicToLaptop) && table.mic_to_laptop) {
    table.mic_to_laptop->push(std::move(*p));
  }
}

AudioFeature::~AudioFeature() { stop_virtual_mic(); }

void AudioFeature::capabilities(const Host& h, std::vector<std::string>& out) const {
  const auto& d = h.config().device;
  out.push_back("audio.pcm");
  out.push_back("audio.opus");
  if (d.headset_sink) out.push_back("audio.headset");
  if (d.stream_source) {
    out.push_back("audio.speaker-source");
    if (h.probe().virtual_cable) out.push_back("audio.mic-sink");
  }
}

void AudioFeature::start(Host& h) {
  for (const auto& [code, text] : start_warnings_) h.add_warning(code, text);
  start_warnings_.clear();
  if (auto* dev = h.platform().audio_devices.get()) {
    auto post = h.event_poster();
    (void)dev->watch([post](platform::AudioDeviceEvent ev) {
      auto e = std::make_shared<DeviceChanged>();
      e->ev = std::move(ev);
      return post(e);
    });
  }
}

// --- Records left by an earlier run ---------------------------------------------------------

// Before the port is bound: an agent that cannot start must still give the speakers back.
namespace {
// A record that is larger than its cap is not read: it is kept aside like an unreadable one.
std::expected<std::string, std::string> read_record(const std::filesystem::path& file, std::uint64_t cap) {
  auto text = read_file_capped(file, cap, /*text=*/true);
  if (text) return std::move(*text);
  if (text.error() == std::errc::file_too_large) return std::unexpected(fmt::format("größer als {} KiB", cap >> 10));
  return std::unexpected(std::string());  // absent or not to be opened: nothing to restore
}
}  // namespace

void AudioFeature::recover_at_start(const platform::Platform& p, const config::Config&,
                                    const std::filesystem::path& data_dir) {
  // The user learns what a record kept aside means once the engine runs (start()).
  const auto kept_aside = [this](const std::filesystem::path& file, std::string_view what, const std::string& error) {
    const auto aside = keep_aside(file);
    CV_LOG_WARN(kTarget, "unreadable audio record kept aside", "file", aside.string(), "error", error);
    start_warnings_.emplace_back(what == kSpeakerRecord ? "speaker_record_aside" : "mic_record_aside",
                                 fmt::format("{} ({}) war nicht lesbar ({}) und wurde als {} beiseitegelegt: {}",
                                          what == kSpeakerRecord ? "Die Aufzeichnung der Lautsprecher"
                                                                 : "Die Aufzeichnung der Standardmikrofone",
                                          what, error, aside.filename().string(),
                                          what == kSpeakerRecord
                                              ? "Lautstärke und Stummschaltung vor dem Ton zum PC werden nicht "
                                                "wiederhergestellt."
                                              : "die Standardmikrofone vor dem virtuellen werden nicht wiederhergestellt."));
  };
  const auto spk = data_dir / kSpeakerRecord;
  auto spk_text = read_record(spk, kMaxSpeakerRecordBytes);
  if (!spk_text && !spk_text.error().empty()) kept_aside(spk, kSpeakerRecord, spk_text.error());
  if (spk_text) {
    auto levels = parse_speaker_record(*spk_text);
    if (!levels) {
      kept_aside(spk, kSpeakerRecord, levels.error());
    } else {
      failed_levels_ = std::move(*levels);
      retry_failed_speakers(p.endpoint_volume.get(), data_dir, std::nullopt);
    }
  }
  const auto mic = data_dir / kMicRecord;
  auto mic_text = read_record(mic, kMaxMicRecordBytes);
  if (!mic_text && !mic_text.error().empty()) kept_aside(mic, kMicRecord, mic_text.error());
  if (mic_text) {
    auto d = parse_mic_record(*mic_text);
    if (!d) {
      kept_aside(mic, kMicRecord, d.error());
    } else if (auto* va = p.virtual_audio.get()) {
      if (auto r = va->restore_default_mics(*d); r) {
        remove_file(mic);
      } else {
        // Kept (in memory and file) and tried again at the next start or restore.
        failed_mics_ = *d;
        CV_LOG_WARN(kTarget, fmt::format("could not restore the default microphone: {}", r.error().display()));
      }
    }
  }
}

void AudioFeature::retry_failed_speakers(Host& h, const std::optional<std::string>& only_id) {
  retry_failed_speakers(h.platform().endpoint_volume.get(), h.data_dir(), only_id);
}

// Gives back the levels whose restore failed before; those that fail again stay in memory and
// in the record. `only_id`: just that endpoint (it came back).
void AudioFeature::retry_failed_speakers(platform::EndpointVolume* vol, const std::filesystem::path& data_dir,
                                         const std::optional<std::string>& only_id) {
  if (failed_levels_.empty()) return;
  std::vector<platform::EndpointLevel> still;
  for (auto& l : failed_levels_) {
    if ((only_id && l.id != *only_id) || !vol) {
      still.push_back(std::move(l));
      continue;
    }
    if (auto r = vol->set_volume(l); !r) {
      CV_LOG_WARN(kTarget, fmt::format("could not restore the local speakers: {}", r.error().display()));
      still.push_back(std::move(l));
    }
  }
  failed_levels_ = std::move(still);
  std::vector<platform::EndpointLevel> on_file = failed_levels_;
  if (saved_levels_) on_file.insert(on_file.end(), saved_levels_->begin(), saved_levels_->end());
  if (on_file.empty()) remove_file(data_dir / kSpeakerRecord);
  else write_speaker_record(data_dir, on_file);
}

void AudioFeature::write_speaker_record(const std::filesystem::path& data_dir,
                                        const std::vector<platform::EndpointLevel>& levels) {
  if (auto r = write_file_atomic(data_dir / kSpeakerRecord, speaker_record_json(levels)); !r) {
    CV_LOG_WARN(kTarget, "writing the speaker record failed", "error", r.error().message());
  }
}

// --- Speakers and the default microphone ----------------------------------------------------

void AudioFeature::silence_local_speakers(Host& h) {
  if (!h.config().audio.laptop_to_pc.mute_local_output || saved_levels_) return;
  auto* vol = h.platform().endpoint_volume.get();
  if (!vol) return;
  auto levels = vol->volumes();
  if (!levels) {
    CV_LOG_WARN(kTarget, fmt::format("could not silence the local speakers: {}", levels.error().display()));
    return;
  }
  // The record comes first: without it nothing is silenced, so a crash cannot lose the levels.
  std::vector<platform::EndpointLevel> on_file = failed_levels_;
  on_file.insert(on_file.end(), levels->begin(), levels->end());
  if (auto r = write_file_atomic(record_path(h, kSpeakerRecord), speaker_record_json(on_file)); !r) {
    CV_LOG_WARN(kTarget, fmt::format("could not silence the local speakers: writing the record failed: {}", r.error().message()));
    return;
  }
  saved_levels_ = *levels;
  std::vector<std::string> ids;
  for (const auto& l : *levels) ids.push_back(l.id);
  if (auto r = vol->silence(ids); !r) {
    CV_LOG_WARN(kTarget, fmt::format("could not silence the local speakers: {}", r.error().display()));
  }
}

void AudioFeature::restore_local_speakers(Host& h) {
  if (!saved_levels_) {
    retry_failed_speakers(h, std::nullopt);
    return;
  }
  auto levels = std::move(*saved_levels_);
  saved_levels_.reset();
  failed_levels_.insert(failed_levels_.end(), levels.begin(), levels.end());
  retry_failed_speakers(h, std::nullopt);
}

void AudioFeature::switch_virtual_mic_default(Host& h) {
  if (!h.config().device.stream_source || !partner_mic_route_) return;
  auto* va = h.platform().virtual_audio.get();
  if (!va || !va->is_available()) return;
  const bool wanted = h.has_session() && partner_mic_route_->enabled;
  const bool manage = partner_mic_route_->manage;
  const bool take_default = manage && wanted;
  const auto mic = record_path(h, kMicRecord);
  if (!take_default && (saved_mics_ || failed_mics_)) {
    auto saved = saved_mics_ ? *saved_mics_ : *failed_mics_;
    saved_mics_.reset();
    if (auto r = va->restore_default_mics(saved); !r) {
      CV_LOG_WARN(kTarget, fmt::format("could not restore the default microphone: {}", r.error().display()));
      failed_mics_ = saved;  // the record stays for the next try
    } else {
      failed_mics_.reset();
      remove_file(mic);
    }
  }
  const Announced vis{wanted || !manage, manage};
  if (!applied_mic_visibility_ || *applied_mic_visibility_ != vis) {
    if (auto r = va->set_mic_enabled(vis.enabled, vis.manage); r) {
      applied_mic_visibility_ = vis;
    } else {
      CV_LOG_WARN(kTarget, fmt::format("could not switch the virtual microphone: {}", r.error().display()));
    }
  }
  if (take_default && !saved_mics_ && !failed_mics_) {
    // Record the defaults before they change; without a record they are left alone.
    auto before = va->current_mic_defaults();
    if (!before) {
      CV_LOG_WARN(kTarget, fmt::format("could not make the virtual mic the default: {}", before.error().display()));
      return;
    }
    if (auto w = write_file_atomic(mic, mic_record_json(*before)); !w) {
      CV_LOG_WARN(kTarget, fmt::format("could not make the virtual mic the default: writing the record failed: {}", w.error().message()));
      return;
    }
    auto prev = va->make_mic_default();
    if (!prev) {
      CV_LOG_WARN(kTarget, fmt::format("could not make the virtual mic the default: {}", prev.error().display()));
      remove_file(mic);
      return;
    }
    saved_mics_ = *before;
  }
}

// --- Routes ---------------------------------------------------------------------------------

void AudioFeature::send_route(Host& h, WireStream stream, bool enabled, bool manage) {
  corvane::v1::Control msg;
  auto* r = msg.mutable_audio_route();
  r->set_stream(stream);
  r->set_enabled(enabled);
  r->set_manage_device(manage);
  h.send_control(std::move(msg));
}

void AudioFeature::stop_capture(std::optional<CaptureRoute>& route) {
  if (!route) return;
  route->cells->alive.store(false);
  route->stream.reset();  // joins the capture thread; its channel closes and the task ends
  route.reset();
}

std::optional<AudioFeature::CaptureRoute> AudioFeature::start_capture(Host& h, platform::CaptureSource src, SenderConfig cfg,
                                                                      std::string& error) {
  auto sender = AudioSender::create(cfg);
  if (!sender) return std::nullopt;
  auto* cap = h.platform().audio_capture.get();
  if (!cap) {
    error = "not supported on this platform: audio capture";
    return std::nullopt;
  }
  auto [tx, rx] = UnboundedMpsc<platform::CapturedChunk>::create();
  auto stream = cap->start(std::move(src), [tx = std::move(tx)](platform::CapturedChunk c) { return tx.send(std::move(c)); });
  if (!stream) {
    error = stream.error().display();
    return std::nullopt;
  }
  CaptureRoute route{std::move(*stream), std::make_shared<RouteCells>()};
  asio::co_spawn(h.executor(), send_task(h, h.session_id(), std::move(*sender), std::move(rx), route.cells, now), asio::detached);
  return route;
}

void AudioFeature::open_playback(Host& h) {
  if (!laptop_rx_) return;
  close_headset();
  const auto& c = h.config().audio.laptop_to_pc;
  if (!c.enabled) {
    if (h.has_session()) send_route(h, WireStream::AUDIO_STREAM_LAPTOP_TO_PC, false, false);
    return;
  }
  if (!c.output_device.empty() && !has_render_id(h, c.output_device)) {
    headset_unavailable_ = true;
    retry_headset_output_ = false;
    send_route(h, WireStream::AUDIO_STREAM_LAPTOP_TO_PC, false, false);
    h.mark_dirty();
    return;
  }
  laptop_rx_->reset();
  auto* pb = h.platform().audio_playback.get();
  std::expected<platform::StreamPtr, platform::PlatformError> s =
      pb ? pb->open(c.output_device.empty() ? std::nullopt : std::optional(c.output_device), laptop_rx_)
         : std::unexpected(platform::PlatformError::unsupported("audio playback"));
  if (s) {
    std::string name;
    has_render_id(h, c.output_device, &name);
    headset_ = HeadsetOutput{std::move(*s), c.output_device, name};
    headset_unavailable_ = false;
    send_route(h, WireStream::AUDIO_STREAM_LAPTOP_TO_PC, true, false);
  } else {
    CV_LOG_WARN(kTarget, fmt::format("opening render device failed: {}", s.error().display()));
    headset_unavailable_ = true;
    send_route(h, WireStream::AUDIO_STREAM_LAPTOP_TO_PC, false, false);
  }
  h.mark_dirty();
}

void AudioFeature::start_mic_capture(Host& h) {
  if (!h.has_session()) return;
  const auto& m = h.config().audio.mic_to_laptop;
  const bool possible = h.partner_has("audio.mic-sink");
  const bool blocked = mic_capture_failed_ || m.mute || !(possible && m.enabled);
  const bool stop = partner_mic_in_use_ ? (blocked || (m.only_when_used && !partner_mic_in_use_->in_use)) : (blocked || m.only_when_used);
  bool announce = true;
  if (stop) {
    stop_capture(mic_capture_);
  } else if (!mic_capture_) {
    if (!m.input_device.empty() && !has_render_id(h, m.input_device, nullptr, true)) {
      mic_capture_failed_ = true;
      retry_mic_capture_ = false;
    } else {
      std::string err;
      mic_capture_ = start_capture(h, {platform::CaptureSource::Tag::Microphone, m.input_device.empty() ? std::nullopt : std::optional(m.input_device)},
                                   {64000, 1, 2, CodecMode::Auto, true}, err);
      if (!mic_capture_ && !err.empty()) {
        CV_LOG_WARN(kTarget, fmt::format("microphone capture failed: {}", err));
        mic_capture_failed_ = true;
      }
    }
  }
  if (announce) {
    const Announced a{possible && m.enabled && !mic_capture_failed_, m.set_as_default};
    if (!announced_mic_ || *announced_mic_ != a) {
      send_route(h, WireStream::AUDIO_STREAM_MIC_TO_LAPTOP, a.enabled, a.manage);
      announced_mic_ = a;
    }
  }
  h.mark_dirty();
}

void AudioFeature::start_laptop_sound_capture(Host& h) {
  if (laptop_capture_ || !h.has_session()) return;
  const auto& c = h.config().audio.laptop_to_pc;
  std::string err;
  laptop_capture_ = start_capture(h, {platform::CaptureSource::Tag::Loopback, std::nullopt},
                                  {c.opus_bitrate_kbps * 1000, 2, 1, codec_mode_from_text(c.codec), true}, err);
  if (laptop_capture_) {
    silence_local_speakers(h);
  } else if (!err.empty()) {
    CV_LOG_WARN(kTarget, fmt::format("loopback capture failed: {}", err));
    h.add_warning("audio_capture", std::string(kCaptureWarning) + err);
  }
}

void AudioFeature::stop_virtual_mic() {
  virtual_mic_stream_.reset();
  if (writer_stop_) writer_stop_->store(true);
  if (writer_.joinable()) writer_.join();
  writer_stop_.reset();
}

void AudioFeature::open_virtual_mic(Host& h) {
  auto va = h.platform().virtual_audio;
  auto s = va->open_mic_stream(mic_rx_);
  if (s) {
    virtual_mic_stream_ = std::move(*s);
    return;
  }
  CV_LOG_DEBUG(kTarget, fmt::format("device-clocked virtual mic not available ({}); writer thread", s.error().display()));
  writer_stop_ = std::make_shared<std::atomic<bool>>(false);
  writer_ = std::thread([stop = writer_stop_, src = mic_rx_, va] {
    name_this_thread("virtual-mic-writer");
    virtual_mic_writer_loop(*stop, *src, [&va](std::span<const float> m) { va->write_mic(m); }, WriterClock::system());
  });
}

void AudioFeature::session_started(Host& h) {
  const auto& d = h.config().device;
  auto [tx, rx] = UnboundedMpsc<std::vector<std::uint8_t>>::create();
  if (auto* link = h.session_link()) link->set_datagram_consumer(std::move(tx));
  asio::co_spawn(h.executor(), receive_task(table_, std::move(rx)), asio::detached);
  if (d.headset_sink) {
    auto rx_laptop = AudioReceiver::create({5, 60, 2, true});
    if (!rx_laptop) {
      CV_LOG_ERROR(kTarget, "audio receiver could not be created");
    } else {
      laptop_rx_ = *rx_laptop;
      const auto& c = h.config().audio.laptop_to_pc;
      laptop_rx_->set_volume(std::clamp(c.volume, 0.0f, 4.0f));
      laptop_rx_->set_muted(c.mute);
      {
        std::unique_lock lk(table_->mu);
        table_->laptop_to_pc = laptop_rx_;
      }
      open_playback(h);
    }
  }
  auto* va = h.platform().virtual_audio.get();
  if (d.stream_source && va && va->is_available() && h.partner_has("audio.headset")) {
    if (auto r = AudioReceiver::create({5, 150, 1, true})) {
      mic_rx_ = *r;
      {
        std::unique_lock lk(table_->mu);
        table_->mic_to_laptop = mic_rx_;
      }
      open_virtual_mic(h);
      if (!watching_mic_users_) {
        auto post = h.event_poster();
        if (va->watch_mic_users([post](platform::MicUsers u) {
              auto e = std::make_shared<MicUsersChanged>();
              e->users = std::move(u);
              return post(e);
            })) {
          watching_mic_users_ = true;
        }
      }
      // The PC records its microphone only while a program here uses the virtual one, and it
      // forgot that with the last session: it hears the current state as the session starts,
      // not only at the next change (a call that went on across a drop would stay silent).
      const bool in_use = va->mic_in_use();
      corvane::v1::Control msg;
      msg.mutable_mic_in_use()->set_in_use(in_use);
      // The program's name as the watch last told it, so the PC keeps naming the call.
      if (in_use && local_mic_users_ && local_mic_users_->in_use)
        msg.mutable_mic_in_use()->set_process(local_mic_users_->process.value_or(""));
      h.send_control(std::move(msg));
    }
  }
  if (d.headset_sink) start_mic_capture(h);
}

void AudioFeature::session_ended(Host& h, std::string_view) {
  stop_capture(laptop_capture_);
  stop_capture(mic_capture_);
  close_headset();
  stop_virtual_mic();
  {
    std::unique_lock lk(table_->mu);
    table_->laptop_to_pc.reset();
    table_->mic_to_laptop.reset();
  }
  laptop_rx_.reset();
  mic_rx_.reset();
  laptop_sound_wanted_ = false;
  if (partner_mic_route_) partner_mic_route_->enabled = false;
  announced_mic_.reset();
  partner_mic_in_use_.reset();
  partner_mic_stats_.reset();
  mic_stats_sent_received_ = ~0ull;
  retry_laptop_capture_ = retry_headset_output_ = retry_mic_capture_ = false;
  headset_unavailable_ = mic_capture_failed_ = false;
  switch_virtual_mic_default(h);
  restore_local_speakers(h);
  h.mark_dirty();
}

bool AudioFeature::control(Host& h, const corvane::v1::Control& msg) {
  const auto& d = h.config().device;
  if (msg.has_audio_route()) {
    const auto& r = msg.audio_route();
    if (r.stream() == WireStream::AUDIO_STREAM_LAPTOP_TO_PC && d.stream_source) {
      laptop_sound_wanted_ = r.enabled();
      if (r.enabled() && h.config().audio.laptop_to_pc.enabled) {
        start_laptop_sound_capture(h);
      } else {
        stop_capture(laptop_capture_);
        restore_local_speakers(h);
      }
      h.mark_dirty();
    } else if (r.stream() == WireStream::AUDIO_STREAM_MIC_TO_LAPTOP && d.stream_source) {
      partner_mic_route_ = Announced{r.enabled(), r.manage_device()};
      switch_virtual_mic_default(h);
      h.mark_dirty();
    }
    return true;
  }
  if (msg.has_mic_in_use()) {
    if (d.headset_sink) {
      const auto& m = msg.mic_in_use();
      partner_mic_in_use_ = platform::MicUsers{m.in_use(), m.process().empty() ? std::nullopt : std::optional(m.process())};
      start_mic_capture(h);
    }
    return true;
  }
  if (msg.has_mic_stats()) {
    if (d.headset_sink) {
      const auto& s = msg.mic_stats();
      if (!partner_mic_stats_ || s.underruns() + s.overruns() + s.plc() >
                                     partner_mic_stats_->underruns() + partner_mic_stats_->overruns() + partner_mic_stats_->plc()) {
        CV_LOG_INFO(kTarget, "laptop microphone playout", "fill_ms", s.fill_ms(), "target_ms", s.target_ms(), "jitter_ms",
                    s.jitter_ms(), "loss_pct", s.loss_pct(), "underruns", s.underruns(), "overruns", s.overruns(), "plc",
                    s.plc(), "drift_ppm", s.drift_ppm(), "output", s.output());
      }
      partner_mic_stats_ = s;
      h.mark_dirty();
    }
    return true;
  }
  return false;
}

void AudioFeature::device_event(Host& h, const platform::AudioDeviceEvent& ev) {
  using namespace platform;
  const auto& d = h.config().device;
  // An endpoint that came back gets the levels whose restore failed before.
  if (auto* a = std::get_if<audio_event::Added>(&ev)) retry_failed_speakers(h, a->device.id);
  // An endpoint that came or went may be the virtual cable's: what this device offers follows.
  if (std::holds_alternative<audio_event::Added>(ev) || std::holds_alternative<audio_event::Removed>(ev)) {
    h.facilities_changed();
  }
  if (d.stream_source && laptop_capture_) {
    bool outputs = false;
    if (auto* a = std::get_if<audio_event::Added>(&ev)) outputs = a->device.kind == DeviceKind::Render;
    else if (auto* c = std::get_if<audio_event::DefaultChanged>(&ev)) outputs = c->kind == DeviceKind::Render;
    else if (auto* r = std::get_if<audio_event::Removed>(&ev)) outputs = !r->id.starts_with("{0.0.1.");
    if (outputs) {
      CV_LOG_INFO(kTarget, "audio outputs changed, reopening the laptop sound capture", "ev", debug_string(ev));
      stop_capture(laptop_capture_);
      restore_local_speakers(h);
      start_laptop_sound_capture(h);
    }
  }
  if (d.headset_sink) {
    const auto& c = h.config().audio;
    if (auto* a = std::get_if<audio_event::Added>(&ev)) {
      if (a->device.kind == DeviceKind::Render && headset_unavailable_ &&
          (c.laptop_to_pc.output_device.empty() || c.laptop_to_pc.output_device == a->device.id)) {
        open_playback(h);
      } else if (a->device.kind == DeviceKind::Capture && mic_capture_failed_ &&
                 (c.mic_to_laptop.input_device.empty() || c.mic_to_laptop.input_device == a->device.id)) {
        mic_capture_failed_ = false;
        start_mic_capture(h);
      }
    } else if (auto* r = std::get_if<audio_event::Removed>(&ev)) {
      if (headset_ && !c.laptop_to_pc.output_device.empty() && r->id == c.laptop_to_pc.output_device) {
        CV_LOG_INFO(kTarget, "headset output removed, pausing audio");
        close_headset();
        headset_unavailable_ = true;
        send_route(h, WireStream::AUDIO_STREAM_LAPTOP_TO_PC, false, false);
      }
      if (mic_capture_ && !c.mic_to_laptop.input_device.empty() && r->id == c.mic_to_laptop.input_device) {
        stop_capture(mic_capture_);
        mic_capture_failed_ = true;
      }
    } else if (auto* ch = std::get_if<audio_event::DefaultChanged>(&ev)) {
      if (ch->kind == DeviceKind::Render && c.laptop_to_pc.output_device.empty() && laptop_rx_) open_playback(h);
    }
    h.mark_dirty();
  }
}

bool AudioFeature::event(Host& h, engine::FeatureEvent& ev) {
  if (auto* d = dynamic_cast<DeviceChanged*>(&ev)) {
    device_event(h, d->ev);
    return true;
  }
  if (auto* m = dynamic_cast<MicUsersChanged*>(&ev)) {
    local_mic_users_ = m->users;
    corvane::v1::Control msg;
    msg.mutable_mic_in_use()->set_in_use(m->users.in_use);
    msg.mutable_mic_in_use()->set_process(m->users.process.value_or(""));
    h.send_control(std::move(msg));
    h.mark_dirty();
    return true;
  }
  if (auto* t = dynamic_cast<ToneDone*>(&ev)) {
    if (t->generation == tone_generation_) tone_.reset();
    return true;
  }
  return false;
}

void AudioFeature::watchdogs(Host& h) {
  const auto& d = h.config().device;
  // The virtual microphone.
  if (d.stream_source && mic_rx_ && !writer_stop_) {
    if (!(virtual_mic_stream_ && virtual_mic_stream_->is_running())) {
      if (virtual_mic_stream_) {
        CV_LOG_WARN(kTarget, "virtual microphone stream ended; reopening it");
        virtual_mic_stream_.reset();
      }
      if (auto s = h.platform().virtual_audio->open_mic_stream(mic_rx_)) {
        virtual_mic_stream_ = std::move(*s);
        CV_LOG_INFO(kTarget, "virtual microphone stream reopened");
      } else {
        CV_LOG_DEBUG(kTarget, fmt::format("reopening the virtual microphone failed: {}", s.error().display()));
      }
    }
  }
  // The laptop's sound.
  if (d.stream_source) {
    if (laptop_capture_ && !laptop_capture_->stream->is_running()) {
      CV_LOG_WARN(kTarget, "laptop sound capture ended; reopening it");
      stop_capture(laptop_capture_);
      retry_laptop_capture_ = true;
    }
    if (retry_laptop_capture_ && !laptop_capture_) {
      if (h.config().audio.laptop_to_pc.enabled && laptop_sound_wanted_) {
        start_laptop_sound_capture(h);
      } else {
        restore_local_speakers(h);
      }
      retry_laptop_capture_ = !laptop_capture_ && h.config().audio.laptop_to_pc.enabled && laptop_sound_wanted_;
    }
  }
  if (d.headset_sink) {
    if (headset_ && !headset_->stream->is_running()) {
      CV_LOG_WARN(kTarget, "headset output stream ended; reopening it");
      close_headset();
      retry_headset_output_ = true;
    }
    if (retry_headset_output_ && !headset_) open_playback(h);
    if (headset_ || !laptop_rx_) retry_headset_output_ = false;
    if (mic_capture_ && !mic_capture_->stream->is_running()) {
      CV_LOG_WARN(kTarget, "headset microphone capture ended; reopening it");
      stop_capture(mic_capture_);
      retry_mic_capture_ = true;
    }
    if (retry_mic_capture_ && !mic_capture_) {
      mic_capture_failed_ = false;
      start_mic_capture(h);
      if (mic_capture_ || !mic_capture_failed_) retry_mic_capture_ = false;
    }
  }
  // The microphone's playout, told to the PC.
  if (d.stream_source && mic_rx_) {
    const auto st = mic_rx_->stats();
    if (st.received != mic_stats_sent_received_) {
      mic_stats_sent_received_ = st.received;
      corvane::v1::Control msg;
      auto* m = msg.mutable_mic_stats();
      m->set_fill_ms(st.fill_ms);
      m->set_target_ms(st.target_ms);
      m->set_jitter_ms(st.jitter_ms);
      m->set_loss_pct(st.loss_pct);
      m->set_underruns(st.underruns);
      m->set_overruns(st.overruns);
      m->set_plc(st.plc);
      m->set_drift_ppm(st.drift_ppm);
      m->set_output(h.platform().virtual_audio->stream_info().value_or(""));
      h.send_control(std::move(msg));
    }
  }
}

void AudioFeature::tick(Host& h, engine::TickStep step, std::uint64_t) {
  // The audio watchdogs: every 2 s while a session runs.
  if (step == engine::TickStep::SessionWatchdogs && h.has_session()) watchdogs(h);
}

void AudioFeature::shutdown(Host& h, engine::ShutdownStep step) {
  if (step != engine::ShutdownStep::RestoreSound) return;
  stop_capture(laptop_capture_);
  restore_local_speakers(h);
  tone_.reset();
}

void AudioFeature::apply_audio_settings(Host& h) {
  const auto& c = h.config().audio;
  if (laptop_rx_) {
    laptop_rx_->set_volume(std::clamp(c.laptop_to_pc.volume, 0.0f, 4.0f));
    laptop_rx_->set_muted(c.laptop_to_pc.mute);
  }
  const auto& d = h.config().device;
  if (d.headset_sink && h.has_session()) {
    if (!headset_ && c.laptop_to_pc.enabled) {
      headset_unavailable_ = false;
      open_playback(h);
    } else if (headset_ && (headset_->id != c.laptop_to_pc.output_device || !c.laptop_to_pc.enabled)) {
      open_playback(h);
    }
    mic_capture_failed_ = false;
    stop_capture(mic_capture_);
    start_mic_capture(h);
  }
  if (d.stream_source && laptop_capture_) {
    if (!c.laptop_to_pc.enabled) {
      stop_capture(laptop_capture_);
      restore_local_speakers(h);
    } else if (c.laptop_to_pc.mute_local_output) {
      silence_local_speakers(h);
    } else {
      restore_local_speakers(h);
    }
  } else if (d.stream_source && c.laptop_to_pc.enabled && laptop_sound_wanted_) {
    // Switched back on while the PC still plays it: the PC does not ask again.
    start_laptop_sound_capture(h);
  }
}

void AudioFeature::settings_applied(Host& h, const config::Config& before) {
  if (before.audio == h.config().audio) return;
  apply_audio_settings(h);
}

// The mute hotkeys switch the same settings as the UI's mute switches, and say so on screen.
bool AudioFeature::hotkey(Host& h, std::uint32_t action) {
  constexpr std::uint32_t kMicMute = 5, kLaptopAudioMute = 6;  // binding numbers of mic_mute, laptop_audio_mute
  if (action != kMicMute && action != kLaptopAudioMute) return false;
  auto& audio = h.edit_config().audio;
  if (action == kMicMute) {
    const bool muted = audio.mic_to_laptop.mute = !audio.mic_to_laptop.mute;
    h.push_ui_event(ui::ev::Osd{muted ? ui::OsdIcon::mic_off : ui::OsdIcon::mic, muted ? "Mikro stumm" : "Mikro aktiv"});
  } else {
    const bool muted = audio.laptop_to_pc.mute = !audio.laptop_to_pc.mute;
    h.push_ui_event(ui::ev::Osd{muted ? ui::OsdIcon::speaker_off : ui::OsdIcon::speaker,
                                muted ? "Laptop-Ton im Headset stumm" : "Laptop-Ton im Headset an"});
  }
  if (auto r = h.save_config(); !r) CV_LOG_WARN(kTarget, "saving the mute setting failed", "error", r.error());
  apply_audio_settings(h);
  h.mark_dirty();
  return true;
}

std::optional<engine::UiReply> AudioFeature::ui_request(Host& h, const ui::UiRequest& r) {
  if (std::holds_alternative<ui::req::ListAudioDevices>(r)) {
    // A listing that fails says why; empty lists would tell the user there are no devices.
    auto* dev = h.platform().audio_devices.get();
    if (!dev) return engine::UiReply(std::unexpected(platform::PlatformError::unsupported("audio devices").display()));
    ui::ev::AudioDevices out;
    for (auto kind : {platform::DeviceKind::Render, platform::DeviceKind::Capture}) {
      auto list = dev->list(kind);
      if (!list) return engine::UiReply(std::unexpected(list.error().display()));
      auto& rows = kind == platform::DeviceKind::Render ? out.render : out.capture;
      for (const auto& d : *list) rows.push_back({d.id, d.name, d.is_default, d.is_default_communications, d.is_virtual});
    }
    h.push_ui_event(std::move(out));
    return engine::UiReply(nlohmann::json{{"ok", true}});
  }
  if (std::holds_alternative<ui::req::PlayTestTone>(r)) {
    auto* pb = h.platform().audio_playback.get();
    const auto& dev = h.config().audio.laptop_to_pc.output_device;
    tone_.reset();
    std::expected<platform::StreamPtr, platform::PlatformError> s =
        pb ? pb->open(dev.empty() ? std::nullopt : std::optional(dev), std::make_shared<TestTone>())
           : std::unexpected(platform::PlatformError::unsupported("audio playback"));
    if (!s) return engine::UiReply(std::unexpected(std::string(kToneFailed) + s.error().display()));
    tone_ = std::move(*s);
    asio::co_spawn(h.executor(), tone_timer(h.event_poster(), ++tone_generation_), asio::detached);
    return engine::UiReply(nlohmann::json{{"ok", true}});
  }
  return std::nullopt;
}

void AudioFeature::snapshot(const Host& h, ui::AppState& s) const {
  const auto& c = h.config();
  auto& la = s.features.laptop_audio;
  la.enabled = c.audio.laptop_to_pc.enabled;
  la.muted = c.audio.laptop_to_pc.mute;
  la.state = la.enabled ? ui::FeatureState::ready : ui::FeatureState::off;
  if (laptop_rx_) {
    const auto st = laptop_rx_->stats();
    la.level = laptop_rx_->level();
    if (st.received != 0) la.codec = table_->incoming_opus.load() ? "opus" : "pcm";
    la.buffer_ms = st.fill_ms;
    la.latency_ms = st.fill_ms + kPlayoutMs;
    if (headset_) la.device_name = headset_->name;
    la.device_missing = headset_unavailable_;
    // Without an open output nothing pulls the receiver, whose playout state then stands still.
    const bool playing = headset_ && st.playing && st.received != 0;
    if (la.enabled && playing) la.state = ui::FeatureState::live;
    if (la.device_missing) la.detail = std::string(kHeadsetMissing);
    else if (la.muted && la.enabled && playing) la.detail = std::string(kMutedInHeadset);
    s.metrics.audio_buffer_fill_ms = st.fill_ms;
    s.metrics.audio_drift_ppm = st.drift_ppm;
    s.metrics.audio_loss_pct = st.loss_pct;
  } else if (laptop_capture_) {
    la.level = laptop_capture_->cells->take_level(now());
    la.codec = laptop_capture_->cells->opus.load() ? "opus" : "pcm";
    la.state = la.enabled ? ui::FeatureState::live : ui::FeatureState::off;
  }

  auto& mic = s.features.mic;
  mic.enabled = c.audio.mic_to_laptop.enabled;
  mic.muted = c.audio.mic_to_laptop.mute;
  mic.state = mic.enabled ? ui::FeatureState::ready : ui::FeatureState::off;
  if (c.device.headset_sink) {
    if (h.has_session() && !h.partner_has("audio.mic-sink")) {
      mic.state = ui::FeatureState::unavailable;
      mic.detail = std::string(kMicDriverMissing);
    }
    if (mic_capture_) {
      mic.level = mic_capture_->cells->take_level(now());
      mic.codec = mic_capture_->cells->opus.load() ? "opus" : "pcm";
      mic.state = ui::FeatureState::live;
      mic.detail = mic_use_text(partner_mic_in_use_ && partner_mic_in_use_->in_use ? partner_mic_in_use_->process : std::nullopt,
                                partner_mic_stats_);
    }
    mic.device_missing = mic_capture_failed_;
  } else if (!h.probe().virtual_cable) {
    mic.state = ui::FeatureState::unavailable;
    mic.detail = std::string(kMicDriverMissing);
  } else if (local_mic_users_ && local_mic_users_->in_use) {
    mic.state = ui::FeatureState::live;
  }
}

std::string mic_use_text(const std::optional<std::string>& process, const std::optional<corvane::v1::MicStats>& stats) {
  std::string text = process && !process->empty() ? fmt::format("Laptop nutzt dein Mikro ({})", *process)
                                                   : std::string("Laptop nutzt dein Mikro");
  if (stats) {
    // Rounded to the nearest whole number, a half to the even one.
    const double fill = std::nearbyint(static_cast<double>(stats->fill_ms()));
    text += fmt::format(" · Laptop-Puffer {:.0f} ms, {} Aussetzer", fill == 0 ? 0.0 : fill, stats->underruns() + stats->overruns());
  }
  return text;
}

}  // namespace cv::audio
