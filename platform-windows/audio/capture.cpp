#include "platform-windows/audio/capture.hpp"

#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "platform-windows/audio/endpoints.hpp"

namespace cv::platform::win::audio {

namespace {

struct CaptureClient {
  Com<IAudioClient> client;
  Com<IAudioCaptureClient> capture;
  HANDLE event = nullptr;
  WORD format_channels = 1;
  WORD delivered_channels = 1;
  CaptureClient() = default;
  CaptureClient(CaptureClient&& o) noexcept
      : client(std::move(o.client)), capture(std::move(o.capture)), event(std::exchange(o.event, nullptr)),
        format_channels(o.format_channels), delivered_channels(o.delivered_channels) {}
  CaptureClient& operator=(CaptureClient&& o) noexcept {
    if (this != &o) {
      close();
      client = std::move(o.client);
      capture = std::move(o.capture);
      event = std::exchange(o.event, nullptr);
      format_channels = o.format_channels;
      delivered_channels = o.delivered_channels;
    }
    return *this;
  }
  ~CaptureClient() { close(); }
  void close() {
    if (client) client->Stop();
    capture.reset();
    client.reset();
    if (event) ::CloseHandle(event);
    event = nullptr;
  }
};

std::expected<CaptureClient, HRESULT> init_capture_client(IMMDevice* dev, WORD channels, WORD delivered, DWORD extra) {
  CaptureClient c;
  HRESULT hr = dev->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, c.client.put_void());
  if (FAILED(hr)) return std::unexpected(hr);
  REFERENCE_TIME def = 0, min = 0;
  hr = c.client->GetDevicePeriod(&def, &min);
  if (FAILED(hr)) return std::unexpected(hr);
  const auto fmt = float_format(channels);
  hr = c.client->Initialize(AUDCLNT_SHAREMODE_SHARED, kClassicFlags | extra, def, 0, reinterpret_cast<const WAVEFORMATEX*>(&fmt), nullptr);
  if (FAILED(hr)) return std::unexpected(hr);
  c.event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!c.event) return std::unexpected(last_error_hr());
  hr = c.client->SetEventHandle(c.event);
  if (FAILED(hr)) return std::unexpected(hr);
  hr = c.client->GetService(__uuidof(IAudioCaptureClient), c.capture.put_void());
  if (FAILED(hr) || !c.capture) return std::unexpected(FAILED(hr) ? hr : E_POINTER);
  hr = c.client->Start();
  if (FAILED(hr)) return std::unexpected(hr);
  c.format_channels = channels;
  c.delivered_channels = delivered;
  return c;
}

std::expected<CaptureClient, PlatformError> open_loopback(IMMDeviceEnumerator* en, const std::optional<std::string>& id) {
  auto dev = open_endpoint(en, DeviceKind::Render, id, eConsole);
  if (!dev) return std::unexpected(dev.error());
  auto c = init_capture_client(dev->get(), 2, 2, AUDCLNT_STREAMFLAGS_LOOPBACK);
  if (!c) return std::unexpected(os_error_with_context("initialise loopback capture", c.error()));
  return std::move(*c);
}

struct MixOutput {
  std::string name;
  CaptureClient c;
};

StreamEnd lost_or_failed(std::string_view what, HRESULT hr) {
  if (is_device_lost(hr)) return {StreamEnd::Kind::DeviceLost, {}};
  return {StreamEnd::Kind::Failed, fmt::format("{}: {}", what, hr_text(hr))};
}

StreamEnd capture_loop(CaptureClient& c, HANDLE stop, const Sink<CapturedChunk>& sink) {
  const std::vector<float> silence(std::size_t{c.delivered_channels} * kChunkFrames, 0.0f);
  SilenceFiller filler(qpc_now_us());
  std::uint32_t discontinuities = 0;
  const HANDLE waits[2] = {stop, c.event};
  for (;;) {
    const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, 10);
    if (w == WAIT_FAILED) return {StreamEnd::Kind::Failed, "WaitForMultipleObjects failed"};
    if (w == WAIT_OBJECT_0) return {StreamEnd::Kind::Stopped, {}};
    for (;;) {
      UINT32 size = 0;
      HRESULT hr = c.capture->GetNextPacketSize(&size);
      if (FAILED(hr)) return lost_or_failed("GetNextPacketSize", hr);
      if (size == 0) break;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 qpc = 0;
      hr = c.capture->GetBuffer(&data, &frames, &flags, nullptr, &qpc);
      if (FAILED(hr)) return lost_or_failed("GetBuffer", hr);
      const std::uint64_t ts = packet_timestamp(qpc, flags, qpc_now_us(), frames);
      if (flags & kFlagDiscontinuity) {
        ++discontinuities;
        if (log_discontinuity(discontinuities)) {
          CV_LOG_DEBUG(kCaptureTarget, fmt::format("audio capture discontinuity (#{})", discontinuities));
        }
      }
      const std::size_t n = std::size_t{frames} * c.delivered_channels;
      bool sent;
      if ((flags & kFlagSilent) || !data) {
        if (n <= silence.size()) {
          sent = send_chunks(std::span(silence).first(n), c.delivered_channels, ts, sink);
        } else {
          sent = send_chunks(std::vector<float>(n, 0.0f), c.delivered_channels, ts, sink);
        }
      } else if (c.format_channels == c.delivered_channels) {
        sent = send_chunks(std::span(reinterpret_cast<const float*>(data), n), c.delivered_channels, ts, sink);
      } else {
        const auto mono = downmix_to_mono(
            std::span(reinterpret_cast<const float*>(data), std::size_t{frames} * c.format_channels), c.format_channels);
        sent = send_chunks(mono, c.delivered_channels, ts, sink);
      }
      hr = c.capture->ReleaseBuffer(frames);
      if (FAILED(hr)) return lost_or_failed("ReleaseBuffer", hr);
      if (!sent) return {StreamEnd::Kind::SinkClosed, {}};
      filler.delivered(ts, frames);
    }
    for (auto ts : filler.due(qpc_now_us())) {
      if (!send_chunks(silence, c.delivered_channels, ts, sink)) return {StreamEnd::Kind::SinkClosed, {}};
    }
  }
}

StreamEnd mix_loop(std::vector<MixOutput>& outs, HANDLE stop, const Sink<CapturedChunk>& sink) {
  LoopbackMixer mixer(outs.size(), qpc_now_us());
  for (;;) {
    std::vector<HANDLE> waits{stop};
    for (const auto& o : outs) waits.push_back(o.c.event);
    const DWORD w = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, 10);
    if (w == WAIT_FAILED) return {StreamEnd::Kind::Failed, "WaitForMultipleObjects failed"};
    if (w == WAIT_OBJECT_0) return {StreamEnd::Kind::Stopped, {}};
    for (std::size_t i = 0; i < outs.size();) {
      HRESULT hr = S_OK;
      for (;;) {
        UINT32 size = 0;
        hr = outs[i].c.capture->GetNextPacketSize(&size);
        if (FAILED(hr) || size == 0) break;
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        hr = outs[i].c.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (FAILED(hr)) break;
        if ((flags & kFlagSilent) || !data) {
          mixer.append_silence(i, frames);
        } else {
          mixer.append(i, std::span(reinterpret_cast<const float*>(data), std::size_t{frames} * 2));
        }
        hr = outs[i].c.capture->ReleaseBuffer(frames);
        if (FAILED(hr)) break;
      }
      if (SUCCEEDED(hr)) {
        ++i;
        continue;
      }
      if (i == 0) return lost_or_failed("loopback", hr);
      CV_LOG_INFO(kCaptureTarget, fmt::format("output left the mix: {}", hr_text(hr)), "device", outs[i].name);
      outs.erase(outs.begin() + static_cast<std::ptrdiff_t>(i));
      mixer.remove(i);
    }
    if (auto step = mixer.step(qpc_now_us())) {
      if (!send_chunks(step->samples, 2, step->timestamp_us, sink)) return {StreamEnd::Kind::SinkClosed, {}};
      mixer.produced(step->frames);
    }
  }
}

struct CaptureArgs {
  CaptureSource source;
  std::promise<std::expected<void, PlatformError>> setup;
  Sink<CapturedChunk> sink;
  std::shared_ptr<SharedEvent> stop;
  std::shared_ptr<std::atomic<bool>> done;
};

void capture_thread(CaptureArgs a) {
  name_this_thread("cv-audio-capture");
  struct Done {
    std::atomic<bool>& d;
    ~Done() { d.store(true); }
  } done{*a.done};
  ComApartment com;
  ProAudio mmcss;
  std::optional<CaptureClient> single;
  std::vector<MixOutput> mix;
  {
    auto en = make_enumerator();
    if (!en) return a.setup.set_value(std::unexpected(en.error()));
    if (a.source.tag == CaptureSource::Tag::Microphone) {
      auto dev = open_endpoint(en->get(), DeviceKind::Capture, a.source.id, eCommunications);
      if (!dev) return a.setup.set_value(std::unexpected(dev.error()));
      auto c = init_capture_client(dev->get(), 1, 1, 0);
      if (!c) {
        CV_LOG_DEBUG(kCaptureTarget, fmt::format("mono microphone format refused ({}); using stereo + downmix", hr_text(c.error())));
        c = init_capture_client(dev->get(), 2, 1, 0);
        if (!c) return a.setup.set_value(std::unexpected(os_error_with_context("initialise microphone capture", c.error())));
      }
      single.emplace(std::move(*c));
    } else if (a.source.id) {
      auto c = open_loopback(en->get(), a.source.id);
      if (!c) return a.setup.set_value(std::unexpected(c.error()));
      single.emplace(std::move(*c));
    } else {
      auto outputs = list_render_endpoints(en->get());
      if (!outputs) {
        CV_LOG_DEBUG(kCaptureTarget, fmt::format("listing outputs failed ({}); loopback of the default only", outputs.error().display()));
      }
      if (!outputs || outputs->size() < 2) {
        auto c = open_loopback(en->get(), std::nullopt);
        if (!c) return a.setup.set_value(std::unexpected(c.error()));
        single.emplace(std::move(*c));
      } else {
        for (std::size_t i = 0; i < outputs->size(); ++i) {
          const auto& [id, name] = (*outputs)[i];
          auto c = open_loopback(en->get(), id);
          if (!c) {
            if (i == 0) return a.setup.set_value(std::unexpected(c.error()));
            CV_LOG_DEBUG(kCaptureTarget, fmt::format("loopback not possible: {}", c.error().display()), "device", name);
            continue;
          }
          mix.push_back({name, std::move(*c)});
        }
        if (mix.size() == 1) {
          single.emplace(std::move(mix.front().c));
          mix.clear();
        } else {
          std::string names;
          for (const auto& o : mix) names += (names.empty() ? "" : ", ") + o.name;
          CV_LOG_INFO(kCaptureTarget, "laptop sound: mixing the loopback of all outputs", "outputs", names);
        }
      }
    }
  }
  a.setup.set_value({});
  const StreamEnd end = single ? capture_loop(*single, a.stop->h, a.sink) : mix_loop(mix, a.stop->h, a.sink);
  single.reset();
  mix.clear();
  a.sink = nullptr;  // the consumer sees the end of the stream
  log_stream_end(end);
}

class CaptureHandle final : public AudioStreamHandle {
public:
  CaptureHandle(std::shared_ptr<SharedEvent> stop, std::thread t, std::shared_ptr<std::atomic<bool>> done)
      : stop_(std::move(stop)), t_(std::move(t)), done_(std::move(done)) {}
  ~CaptureHandle() override {
    ::SetEvent(stop_->h);
    if (t_.joinable()) t_.join();
  }
  bool is_running() const override { return !done_->load(); }

private:
  std::shared_ptr<SharedEvent> stop_;
  std::thread t_;
  std::shared_ptr<std::atomic<bool>> done_;
};

}  // namespace

std::expected<StreamPtr, PlatformError> WinAudioCapture::start(CaptureSource source, Sink<CapturedChunk> chunks) {
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop) return std::unexpected(os_error(last_error_hr()));
  auto stop_ev = std::make_shared<SharedEvent>(stop);
  auto done = std::make_shared<std::atomic<bool>>(false);
  CaptureArgs args{std::move(source), {}, std::move(chunks), stop_ev, done};
  auto result = args.setup.get_future();
  std::thread t;
  try {
    t = std::thread(capture_thread, std::move(args));
  } catch (const std::system_error& e) {
    return std::unexpected(PlatformError::other(fmt::format("spawn audio thread: {}", e.what())));
  }
  std::expected<void, PlatformError> r = std::unexpected(PlatformError::other("audio thread died during start"));
  try {
    r = result.get();
  } catch (const std::future_error&) {
  }
  if (!r) {
    ::SetEvent(stop_ev->h);
    t.join();
    return std::unexpected(r.error());
  }
  return std::make_unique<CaptureHandle>(stop_ev, std::move(t), done);
}

}  // namespace cv::platform::win::audio
