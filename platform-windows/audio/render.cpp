#include "platform-windows/audio/render.hpp"

#include <cstring>
#include <future>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "platform-windows/audio/endpoints.hpp"

namespace cv::platform::win::audio {

namespace {

constexpr REFERENCE_TIME kDepthBufferMs = 100;

std::string debug_form(const PlaybackInfo& i) {
  return fmt::format(
      "PlaybackInfo {{ device_id: {:?}, device_name: {:?}, low_latency: {}, period_frames: {}, buffer_frames: {}, "
      "fill_target_frames: {}, engine_latency_ms: {}, latency_ms: {} }}",
      i.device_id, i.device_name, i.low_latency, i.period_frames, i.buffer_frames, i.fill_target_frames,
      i.engine_latency_ms, i.latency_ms);
}

// The classic client: the device's default period (or the minimum buffer, when longer).
HRESULT init_render_client(IMMDevice* dev, std::uint32_t min_buffer_ms, Com<IAudioClient>& client, std::uint32_t& period) {
  HRESULT hr = dev->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
  if (FAILED(hr)) return hr;
  REFERENCE_TIME def = 0, min = 0;
  hr = client->GetDevicePeriod(&def, &min);
  if (FAILED(hr)) return client.reset(), hr;
  const auto fmt = float_format(2);
  const REFERENCE_TIME buffer = std::max<REFERENCE_TIME>(def, REFERENCE_TIME{min_buffer_ms} * 10000);
  hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, kClassicFlags, buffer, 0,
                          reinterpret_cast<const WAVEFORMATEX*>(&fmt), nullptr);
  if (FAILED(hr)) return client.reset(), hr;
  period = period_frames_from_hns(def);
  return S_OK;
}

// The low-latency road: the smallest shared engine period.
HRESULT init_low_latency(IMMDevice* dev, Com<IAudioClient>& client, std::uint32_t& period) {
  Com<IAudioClient3> c3;
  HRESULT hr = dev->Activate(__uuidof(IAudioClient3), CLSCTX_ALL, nullptr, c3.put_void());
  if (FAILED(hr)) return hr;
  const auto fmt = float_format(2);
  UINT32 def = 0, fund = 0, mn = 0, mx = 0;
  hr = c3->GetSharedModeEnginePeriod(reinterpret_cast<const WAVEFORMATEX*>(&fmt), &def, &fund, &mn, &mx);
  if (FAILED(hr)) return hr;
  hr = c3->InitializeSharedAudioStream(AUDCLNT_STREAMFLAGS_EVENTCALLBACK, mn, reinterpret_cast<const WAVEFORMATEX*>(&fmt), nullptr);
  if (FAILED(hr)) return hr;
  UINT32 cur = mn;
  {
    TaskMem<WAVEFORMATEX> cur_fmt;
    if (FAILED(c3->GetCurrentSharedModeEnginePeriod(&cur_fmt.p, &cur))) cur = mn;
  }
  CV_LOG_DEBUG(kPlaybackTarget, "IAudioClient3 engine periods (frames)", "default", def, "fundamental", fund, "min", mn, "max", mx,
               "cur", cur);
  hr = c3->QueryInterface(__uuidof(IAudioClient), client.put_void());
  if (FAILED(hr)) return hr;
  period = cur;
  return S_OK;
}

}  // namespace

struct RenderStream::Parts {
  PlaybackInfo info;
  std::shared_ptr<SharedEvent> stop;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
  std::shared_ptr<std::atomic<std::uint32_t>> gaps;
};

namespace {

struct RenderArgs {
  std::promise<std::expected<PlaybackInfo, PlatformError>> setup;
  std::optional<std::string> device;
  DepthCell depth;
  std::shared_ptr<PullSource> source;
  std::shared_ptr<std::atomic<std::uint32_t>> gaps;
  std::shared_ptr<SharedEvent> stop;
  std::shared_ptr<std::atomic<bool>> done;
};

StreamEnd render_loop(RenderArgs& a, IAudioClient* client, IAudioRenderClient* render, HANDLE event, std::uint32_t period,
                      std::uint32_t buffer_frames, std::uint32_t start_target) {
  auto failed = [](std::string_view call, HRESULT hr) {
    if (is_device_lost(hr)) return StreamEnd{StreamEnd::Kind::DeviceLost, {}};
    return StreamEnd{StreamEnd::Kind::Failed, fmt::format("{}: {}", call, hr_text(hr))};
  };
  std::uint32_t previous = start_target;
  const HANDLE waits[2] = {a.stop->h, event};
  for (;;) {
    const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, 200);
    if (w == WAIT_FAILED) return {StreamEnd::Kind::Failed, "WaitForMultipleObjects failed"};
    if (w == WAIT_OBJECT_0) return {StreamEnd::Kind::Stopped, {}};
    UINT32 queued = 0;
    HRESULT hr = client->GetCurrentPadding(&queued);
    if (FAILED(hr)) return failed("GetCurrentPadding", hr);
    if (queued == 0) a.gaps->fetch_add(1);
    const std::uint32_t target =
        a.depth ? render_fill_target(period, buffer_frames, a.depth->load() == LatencyMode::Robust) : start_target;
    const auto plan = render_write(queued, target, previous);
    previous = target;
    if (plan.frames == 0) continue;
    BYTE* data = nullptr;
    hr = render->GetBuffer(plan.frames, &data);
    if (FAILED(hr)) return failed("GetBuffer", hr);
    auto* out = reinterpret_cast<float*>(data);
    std::memset(out, 0, std::size_t{plan.silent} * 2 * sizeof(float));
    bool threw = false;
    if (plan.frames > plan.silent) {
      std::span<float> rest(out + std::size_t{plan.silent} * 2, std::size_t{plan.frames - plan.silent} * 2);
      try {
        a.source->fill(rest);
      } catch (...) {
        threw = true;
        std::memset(rest.data(), 0, rest.size_bytes());
      }
    }
    hr = render->ReleaseBuffer(plan.frames, 0);
    if (FAILED(hr)) return failed("ReleaseBuffer", hr);
    if (threw) return {StreamEnd::Kind::Failed, "PullSource::fill panicked"};
  }
}

void render_thread(RenderArgs a) {
  name_this_thread("cv-audio-render");
  struct Done {
    std::atomic<bool>& d;
    ~Done() { d.store(true); }
  } done{*a.done};
  ComApartment com;
  ProAudio mmcss;
  auto fail = [&](PlatformError e) { a.setup.set_value(std::unexpected(std::move(e))); };
  auto en = make_enumerator();
  if (!en) return fail(en.error());
  auto dev = open_endpoint(en->get(), DeviceKind::Render, a.device, eConsole);
  if (!dev) return fail(dev.error());
  PlaybackInfo info;
  {
    auto id = endpoint_id(dev->get());
    if (!id) return fail(id.error());
    info.device_id = *id;
  }
  info.device_name = endpoint_display_name(dev->get());
  Com<IAudioClient> client;
  std::uint32_t period = 0;
  if (a.depth) {
    if (HRESULT hr = init_render_client(dev->get(), kDepthBufferMs, client, period); FAILED(hr)) {
      return fail(os_error_with_context("initialise render stream", hr));
    }
  } else if (HRESULT hr = init_low_latency(dev->get(), client, period); SUCCEEDED(hr)) {
    info.low_latency = true;
  } else {
    CV_LOG_DEBUG(kPlaybackTarget, fmt::format("low-latency shared stream unavailable ({}); using default period", hr_text(hr)));
    client.reset();
    if (HRESULT hr2 = init_render_client(dev->get(), 0, client, period); FAILED(hr2)) {
      return fail(os_error_with_context("initialise render stream", hr2));
    }
  }
  struct Event {
    HANDLE h;
    ~Event() {
      if (h) ::CloseHandle(h);
    }
  } event{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  if (!event.h) return fail(os_error(last_error_hr()));
  HRESULT hr = client->SetEventHandle(event.h);
  if (FAILED(hr)) return fail(os_error_with_context("SetEventHandle", hr));
  UINT32 buffer = 0;
  hr = client->GetBufferSize(&buffer);
  if (FAILED(hr)) return fail(os_error_with_context("GetBufferSize", hr));
  Com<IAudioRenderClient> render;
  hr = client->GetService(__uuidof(IAudioRenderClient), render.put_void());
  if (FAILED(hr) || !render) return fail(os_error_with_context("GetService", FAILED(hr) ? hr : E_POINTER));
  const std::uint32_t target = render_fill_target(period, buffer, a.depth && a.depth->load() == LatencyMode::Robust);
  BYTE* data = nullptr;
  hr = render->GetBuffer(target, &data);
  if (FAILED(hr)) return fail(os_error_with_context("GetBuffer", hr));
  hr = render->ReleaseBuffer(target, AUDCLNT_BUFFERFLAGS_SILENT);
  if (FAILED(hr)) return fail(os_error_with_context("ReleaseBuffer", hr));
  hr = client->Start();
  if (FAILED(hr)) return fail(os_error_with_context("Start", hr));
  REFERENCE_TIME latency = 0;
  info.engine_latency_ms = SUCCEEDED(client->GetStreamLatency(&latency)) ? static_cast<float>(latency) / 10000.0f : 0.0f;
  info.period_frames = period;
  info.buffer_frames = buffer;
  info.fill_target_frames = target;
  info.latency_ms = render_latency_ms(target, period, info.engine_latency_ms);
  CV_LOG_INFO(kPlaybackTarget, "render stream started", "info", debug_form(info));
  a.setup.set_value(info);
  const StreamEnd end = render_loop(a, client.get(), render.get(), event.h, period, buffer, target);
  client->Stop();
  render.reset();
  client.reset();
  log_stream_end(end);
}

}  // namespace

RenderStream::RenderStream(std::unique_ptr<Parts> parts) : p_(std::move(parts)) {}

RenderStream::~RenderStream() {
  ::SetEvent(p_->stop->h);
  if (p_->thread.joinable()) p_->thread.join();
}

bool RenderStream::is_running() const { return !p_->done->load(); }
const PlaybackInfo& RenderStream::info() const { return p_->info; }
std::shared_ptr<std::atomic<std::uint32_t>> RenderStream::render_gaps() const { return p_->gaps; }

std::expected<std::unique_ptr<RenderStream>, PlatformError> start_render_stream(std::optional<std::string> device,
                                                                                std::shared_ptr<PullSource> source,
                                                                                DepthCell depth) {
  auto parts = std::make_unique<RenderStream::Parts>();
  parts->gaps = std::make_shared<std::atomic<std::uint32_t>>(0);
  parts->done = std::make_shared<std::atomic<bool>>(false);
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop) return std::unexpected(os_error(last_error_hr()));
  parts->stop = std::make_shared<SharedEvent>(stop);
  RenderArgs args{{}, std::move(device), std::move(depth), std::move(source), parts->gaps, parts->stop, parts->done};
  auto result = args.setup.get_future();
  try {
    parts->thread = std::thread(render_thread, std::move(args));
  } catch (const std::system_error& e) {
    return std::unexpected(PlatformError::other(fmt::format("spawn audio thread: {}", e.what())));
  }
  std::expected<PlaybackInfo, PlatformError> r = std::unexpected(PlatformError::other("audio thread died during start"));
  try {
    r = result.get();
  } catch (const std::future_error&) {
  }
  if (!r) {
    ::SetEvent(parts->stop->h);
    parts->thread.join();
    return std::unexpected(r.error());
  }
  parts->info = std::move(*r);
  return std::make_unique<RenderStream>(std::move(parts));
}

std::expected<StreamPtr, PlatformError> WinAudioPlayback::open(std::optional<std::string> device,
                                                               std::shared_ptr<PullSource> source) {
  auto s = start_render_stream(std::move(device), std::move(source), nullptr);
  if (!s) return std::unexpected(s.error());
  return StreamPtr(std::move(*s));
}

}  // namespace cv::platform::win::audio
