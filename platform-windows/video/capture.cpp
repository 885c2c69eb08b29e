#include "platform-windows/video/capture.hpp"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <optional>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "platform-windows/video/dxgi.hpp"
#include "platform-windows/video/secure.hpp"
#include "platform-windows/video/secure_mode.hpp"
#include "service/secure_capture.hpp"
#include "video/capture_policy.hpp"
#include "video/geometry.hpp"
#include "video/log_limit.hpp"
#include "video/pacing.hpp"

namespace cv::platform::win::video {
namespace {

namespace cvv = ::cv::video;
constexpr std::string_view kCaptureLog = "platform_windows::video::capture";

std::uint64_t qpc_now_us() {
  LARGE_INTEGER t{}, f{};
  QueryPerformanceCounter(&t);
  QueryPerformanceFrequency(&f);
  return cvv::ticks_to_us(static_cast<std::uint64_t>(t.QuadPart), static_cast<std::uint64_t>(f.QuadPart));
}

std::uint64_t qpc_ticks_to_us(std::int64_t ticks) {
  LARGE_INTEGER f{};
  QueryPerformanceFrequency(&f);
  return cvv::ticks_to_us(static_cast<std::uint64_t>(ticks), static_cast<std::uint64_t>(f.QuadPart));
}

// Four textures of the output's size; a frame's texture comes back when the frame is dropped.
struct TexturePool : std::enable_shared_from_this<TexturePool> {
  std::mutex mu;
  std::vector<Com<ID3D11Texture2D>> free;

  std::optional<std::pair<Com<ID3D11Texture2D>, std::shared_ptr<void>>> take() {
    std::lock_guard lk(mu);
    if (free.empty()) return std::nullopt;
    Com<ID3D11Texture2D> t = free.back();
    free.pop_back();
    auto slot = std::shared_ptr<void>(nullptr, [self = shared_from_this(), t](void*) {
      std::lock_guard lk(self->mu);
      self->free.push_back(t);
    });
    return std::pair{t, slot};
  }
};

std::expected<std::shared_ptr<TexturePool>, PlatformError> create_texture_pool(ID3D11Device* device,
                                                                             std::uint32_t width, std::uint32_t height) {
  auto pool = std::make_shared<TexturePool>();
  const auto td =
      texture_desc(width, height, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
  for (int i = 0; i < 4; ++i) {
    Com<ID3D11Texture2D> t;
    if (HRESULT hr = device->CreateTexture2D(&td, nullptr, t.put()); FAILED(hr))
      return std::unexpected(hr_error("CreateTexture2D (pool)", hr));
    if (!t) return std::unexpected(PlatformError::other("CreateTexture2D returned null"));
    pool->free.push_back(std::move(t));
  }
  return pool;
}

// A captured picture in its pool texture, on its way to the consumer.
VideoFrame pool_frame(Com<ID3D11Texture2D> texture, std::shared_ptr<void> slot, const D3dDevice& dev,
                      std::uint64_t adapter_luid, std::uint32_t width, std::uint32_t height, std::uint64_t at_us) {
  auto frame = std::make_shared<D3d11Frame>();
  frame->texture = std::move(texture);
  frame->device = dev.device;
  frame->adapter_luid = adapter_luid;
  frame->owner = std::move(slot);
  frame->format = DXGI_FORMAT_B8G8R8A8_UNORM;
  frame->width = width;
  frame->height = height;
  VideoFrame f;
  f.data = std::shared_ptr<GpuPicture>(std::move(frame));
  f.width = width;
  f.height = height;
  f.timestamp = at_us;
  return f;
}

struct CaptureState {
  D3dDevice dev;
  Com<IDXGIOutputDuplication> dup;
  std::shared_ptr<TexturePool> pool;
  std::uint32_t width = 0, height = 0;
};

std::expected<CaptureState, PlatformError> duplicate_output(const cvv::OutputInfo& target,
                                                            std::optional<D3dDevice> device) {
  auto adapter = adapter_by_index(target.adapter_index);
  if (!adapter) return std::unexpected(adapter.error());
  CaptureState st;
  if (device) {
    st.dev = std::move(*device);
  } else {
    auto d = create_d3d11_device(adapter->get());
    if (!d) return std::unexpected(d.error());
    st.dev = std::move(*d);
  }
  Com<IDXGIOutput> output;
  if (HRESULT hr = (*adapter)->EnumOutputs(target.output_index, output.put()); FAILED(hr) || !output)
    return std::unexpected(hr_error("EnumOutputs", FAILED(hr) ? hr : S_OK));
  auto output1 = output.as<IDXGIOutput1>();
  if (!output1) return std::unexpected(hr_error("IDXGIOutput1", E_NOINTERFACE));
  if (HRESULT hr = output1->DuplicateOutput(st.dev.device.get(), st.dup.put()); FAILED(hr) || !st.dup)
    return std::unexpected(hr_error("DuplicateOutput", FAILED(hr) ? hr : S_OK));
  DXGI_OUTDUPL_DESC desc{};
  st.dup->GetDesc(&desc);
  st.width = desc.ModeDesc.Width;
  st.height = desc.ModeDesc.Height;
  auto pool = create_texture_pool(st.dev.device.get(), st.width, st.height);
  if (!pool) return std::unexpected(pool.error());
  st.pool = std::move(*pool);
  return st;
}

struct ThreadArgs {
  cvv::OutputInfo target;
  std::uint32_t fps = 0;
  Sink<CaptureEvent> events;
  std::shared_ptr<std::atomic<bool>> stop, reset;
  std::shared_ptr<service::SecureCapture> secure;
  cvv::CursorTracker* cursor = nullptr;
  std::promise<std::optional<std::string>> setup;
};

// Finds the target again after the display configuration may have changed, and opens it on the
// given device when that is still usable and on the target's adapter.
std::expected<CaptureState, PlatformError> open_duplication(ThreadArgs& a, std::optional<D3dDevice> device) {
  if (auto outs = enumerate_outputs())
    if (auto hit = cvv::rematch_output(*outs, a.target)) {
      if (hit->adapter_index != a.target.adapter_index || hit->output_index != a.target.output_index)
        CV_LOG_INFO(kCaptureLog, "capture output was renumbered after a display change", "name", hit->device_name,
                    "adapter", hit->adapter_index, "output", hit->output_index);
      a.target = *hit;
    }
  if (device && (FAILED(device->device->GetDeviceRemovedReason()) || device->adapter_luid != a.target.adapter_luid))
    device.reset();
  return duplicate_output(a.target, std::move(device));
}

// The secure-desktop mode's world on the capture thread: the helper through the service pipe,
// a device on the helper's adapter, its texture reader and pool.
class WinSecureHost final : public SecureModeHost {
public:
  WinSecureHost(ThreadArgs& a, const std::optional<D3dDevice>& kept) : a_(a), kept_(kept) {}

  std::optional<CaptureState> resumed;  // the normal duplication, once it opened again

  bool stop_requested() override { return a_.stop->load(); }
  std::uint64_t now_us() override { return qpc_now_us(); }
  void sleep_ms(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  std::expected<SecureSession, std::string> start_helper() override {
    auto s = a_.secure->start(a_.target.x, a_.target.y, a_.target.width, a_.target.height);
    if (!s) return std::unexpected(s.error());
    session_ = SecureSession{s->luid, s->x, s->y, s->w, s->h};
    return session_;
  }
  std::expected<std::optional<SecurePicture>, std::string> poll_helper(std::uint32_t generation,
                                                                       std::uint16_t wait_ms) override {
    auto f = a_.secure->poll_frame(generation, wait_ms);
    if (!f) return std::unexpected(f.error());
    if (!*f) return std::optional<SecurePicture>();
    return SecurePicture{(*f)->generation, std::move((*f)->name), (*f)->w, (*f)->h,
                         (*f)->pointer_x,  (*f)->pointer_y,       (*f)->pointer_visible, (*f)->image};
  }
  void stop_helper() override { a_.secure->stop(); }

  std::expected<void, PlatformError> open_device(const SecureSession& s) override {
    if (kept_ && kept_->adapter_luid == s.adapter_luid && kept_->adapter_luid == a_.target.adapter_luid &&
        SUCCEEDED(kept_->device->GetDeviceRemovedReason())) {
      dev_ = *kept_;
    } else {
      auto adapter = adapter_by_luid(s.adapter_luid);
      if (!adapter) return std::unexpected(adapter.error());
      auto d = create_d3d11_device(adapter->get());
      if (!d) return std::unexpected(d.error());
      dev_ = std::move(*d);
    }
    auto reader = SecureTextureReader::create(dev_.device.get(), dev_.context.get());
    if (!reader) return std::unexpected(reader.error());
    reader_ = std::move(*reader);
    return new_pool(s.width, s.height);
  }
  std::expected<void, PlatformError> new_pool(std::uint32_t width, std::uint32_t height) override {
    auto pool = create_texture_pool(dev_.device.get(), width, height);
    if (!pool) return std::unexpected(pool.error());
    pool_ = std::move(*pool);
    return {};
  }
  std::unique_ptr<PoolTexture> take_texture() override {
    auto slot = pool_ ? pool_->take() : std::nullopt;
    if (!slot) return nullptr;
    return std::make_unique<Taken>(std::move(slot->first), std::move(slot->second));
  }
  std::expected<SecureCopy, PlatformError> copy_shared(const std::string& name, PoolTexture& into,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t wait_ms) override {
    return reader_->copy(name, static_cast<Taken&>(into).texture.get(), width, height, wait_ms);
  }
  bool reopen_duplication() override {
    auto st = open_duplication(a_, dev_);
    if (!st) return false;
    resumed = std::move(*st);
    return true;
  }

  bool send_cursor(CursorUpdate update) override { return a_.events(std::move(update)); }
  bool send_frame(std::unique_ptr<PoolTexture> picture, std::uint32_t width, std::uint32_t height,
                  std::uint64_t capture_us) override {
    auto& t = static_cast<Taken&>(*picture);
    return a_.events(CaptureFrame{
        pool_frame(std::move(t.texture), std::move(t.slot), dev_, session_.adapter_luid, width, height, capture_us)});
  }
  bool send_notice(std::optional<std::string> text) override { return a_.events(CaptureStatus{std::move(text)}); }

private:
  struct Taken final : PoolTexture {
    Taken(Com<ID3D11Texture2D> t, std::shared_ptr<void> s) : texture(std::move(t)), slot(std::move(s)) {}
    Com<ID3D11Texture2D> texture;
    std::shared_ptr<void> slot;  // gives the texture back to its pool
  };

  ThreadArgs& a_;
  const std::optional<D3dDevice>& kept_;
  SecureSession session_;
  D3dDevice dev_;
  std::optional<SecureTextureReader> reader_;
  std::shared_ptr<TexturePool> pool_;
};

// Re-creates the duplication until it works or the stop flag is set; while the desktop is a
// secure one, shows the helper's pictures meanwhile.
std::optional<CaptureState> capture_loop(ThreadArgs& a, std::optional<CaptureState> old, bool requested_reset) {
  std::optional<D3dDevice> kept;
  if (old && !requested_reset) kept = std::move(old->dev);
  old.reset();
  cvv::ReopenEpisode episode(qpc_now_us());
  SecureHoldOff secure_hold(qpc_now_us());
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (a.stop->load()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (a.stop->load()) return std::nullopt;
    const bool fresh = cvv::reopen_uses_new_device(attempt, requested_reset);
    auto st = open_duplication(a, fresh ? std::nullopt : kept);
    if (st) {
      if (requested_reset || attempt >= 2)
        CV_LOG_INFO(kCaptureLog, "capture re-opened", "attempts", attempt, "new_device", fresh);
      if (episode.notice_sent() && !a.events(CaptureStatus{})) return std::nullopt;
      return std::move(*st);
    }
    const std::int64_t code = st.error().kind == PlatformError::Kind::Os ? st.error().code : 0;
    if (code == cvv::kAccessDenied && a.secure && secure_hold.may_enter(qpc_now_us())) {
      WinSecureHost host(a, kept);
      const auto end = run_secure_mode(host, a.fps, episode.notice_sent());
      const bool withdraw = settle_capture_notice(episode, end, qpc_now_us());
      switch (end.kind) {
        case SecureModeEnd::Kind::Resumed:
          CV_LOG_INFO(kCaptureLog, "secure desktop is gone, normal capture resumes");
          if (withdraw && !a.events(CaptureStatus{})) return std::nullopt;
          return std::move(host.resumed);
        case SecureModeEnd::Kind::Stopped:
          return std::nullopt;
        case SecureModeEnd::Kind::Failed:
          CV_LOG_INFO(kCaptureLog, "no secure-desktop picture: " + end.error->display());
          secure_hold.failed(qpc_now_us());
          break;
      }
    }
    if (episode.should_log_failure(qpc_now_us()))
      CV_LOG_WARN(kCaptureLog, fmt::format("capture re-open failed: {}", st.error().display()), "attempts", attempt);
    if (auto notice = episode.notice_after_failure(qpc_now_us(), code, st.error().display()))
      (void)a.events(CaptureStatus{std::move(*notice)});
  }
}

void capture_thread(ThreadArgs a) {
  name_this_thread("cv-dxgi-capture");
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  auto first = duplicate_output(a.target, std::nullopt);
  if (!first) {
    a.setup.set_value("start DXGI capture: " + first.error().display());
    return;
  }
  a.setup.set_value(std::nullopt);
  std::optional<CaptureState> st = std::move(*first);
  cvv::FramePacer pacer(a.fps);
  std::uint64_t last_reopen = qpc_now_us() - 10'000'000;
  std::uint64_t last_nudge = qpc_now_us();
  bool image_seen = false;
  std::optional<VideoFrame> pending;
  std::vector<std::uint8_t> shape_buf;
  // Failures that repeat frame after frame are written once a second with a count.
  cvv::LogLimiter warn_limit(1'000'000);
  auto warn = [&](const std::string& text) {
    std::uint64_t held = 0;
    if (warn_limit.allow(qpc_now_us(), held)) CV_LOG_WARN(kCaptureLog, text, "suppressed", held);
  };

  auto deliver = [&]() {
    const std::uint64_t now = qpc_now_us();
    if (!pending || !pacer.due(now)) return true;
    pacer.delivered(now);
    const bool ok = a.events(CaptureFrame{std::move(*pending)});
    pending.reset();
    return ok;
  };
  auto reopen = [&](bool requested) {
    if (!requested) last_reopen = qpc_now_us();
    st = capture_loop(a, std::move(st), requested);
    if (!st) return false;
    a.cursor->reopened();
    image_seen = false;
    return true;
  };

  while (!a.stop->load()) {
    if (a.reset->exchange(false)) {
      CV_LOG_WARN(kCaptureLog, "capture reset requested: the picture stood still during input");
      if (!reopen(true)) break;
    }
    DXGI_OUTDUPL_FRAME_INFO info{};
    Com<IDXGIResource> resource;
    const HRESULT hr = st->dup->AcquireNextFrame(0, &info, resource.put());
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) {
      if (!image_seen && qpc_now_us() - last_nudge > 250'000) {
        last_nudge = qpc_now_us();
        InvalidateRect(nullptr, nullptr, TRUE);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!deliver()) break;
      continue;
    }
    if (FAILED(hr)) {
      if (!cvv::access_loss_is_silent(hr == DXGI_ERROR_ACCESS_LOST, qpc_now_us(), last_reopen))
        warn(fmt::format("AcquireNextFrame: {}; re-creating duplication", hr_error("AcquireNextFrame", hr).text));
      if (!reopen(false)) break;
      continue;
    }
    const bool new_image = info.LastPresentTime.QuadPart != 0 || (!image_seen && resource);
    std::optional<CursorUpdate> cursor_event;
    if (info.LastMouseUpdateTime.QuadPart != 0 || !image_seen) {
      if (info.PointerShapeBufferSize > 0) {
        shape_buf.assign(info.PointerShapeBufferSize, 0);
        UINT need = 0;
        DXGI_OUTDUPL_POINTER_SHAPE_INFO si{};
        if (SUCCEEDED(st->dup->GetFramePointerShape(static_cast<UINT>(shape_buf.size()), shape_buf.data(), &need, &si)))
          if (auto shape = cvv::convert_pointer_shape(
                  {si.Type, si.Width, si.Height, si.Pitch, si.HotSpot.x, si.HotSpot.y}, shape_buf))
            a.cursor->new_shape(std::move(*shape));
      }
      const float x = static_cast<float>(info.PointerPosition.Position.x) / static_cast<float>(std::max(st->width, 1u));
      const float y = static_cast<float>(info.PointerPosition.Position.y) / static_cast<float>(std::max(st->height, 1u));
      cursor_event = a.cursor->update(x, y, info.PointerPosition.Visible != FALSE);
    }
    if (new_image && resource) {
      auto desktop = resource.as<ID3D11Texture2D>();
      if (!desktop) {
        warn("capture copy failed: desktop resource -> texture");
      } else if (auto slot = st->pool->take()) {
        st->dev.context->CopyResource(slot->first.get(), desktop.get());
        pending = pool_frame(  // the newest image wins
            slot->first, slot->second, st->dev, st->dev.adapter_luid, st->width, st->height,
            info.LastPresentTime.QuadPart != 0 ? qpc_ticks_to_us(info.LastPresentTime.QuadPart) : qpc_now_us());
        image_seen = true;
      }
    }
    st->dup->ReleaseFrame();
    resource = Com<IDXGIResource>();
    if (cursor_event && !a.events(std::move(*cursor_event))) break;
    if (!deliver()) break;
  }
}

}  // namespace

std::expected<void, PlatformError> DxgiCapture::start_desktop_capture(std::uint32_t screen_id, std::uint32_t fps,
                                                                      Sink<CaptureEvent> events) {
  stop_capture();
  auto outputs = enumerate_outputs();
  if (!outputs) return std::unexpected(outputs.error());
  std::optional<ScreenInfo> screen;
  for (const auto& s : screens_->screens())
    if (s.id == screen_id) screen = s;
  if (!screen) return std::unexpected(PlatformError::device_not_found(fmt::format("screen {}", screen_id)));
  auto out = ::cv::video::find_output_for_rect(*outputs, screen->x, screen->y, screen->width, screen->height);
  if (!out)
    return std::unexpected(PlatformError::device_not_found(fmt::format(
        "no DXGI output for screen {} ({}x{} at {},{})", screen_id, screen->width, screen->height, screen->x, screen->y)));
  {
    std::lock_guard lk(name_mu_);
    adapter_name_ = out->adapter_description;
  }
  stop_ = std::make_shared<std::atomic<bool>>(false);
  reset_->store(false);
  ThreadArgs args;
  args.target = *out;
  args.fps = fps;
  args.events = std::move(events);
  args.stop = stop_;
  args.reset = reset_;
  args.secure = secure_;
  args.cursor = &cursor_;
  auto setup = args.setup.get_future();
  try {
    thread_ = std::thread(capture_thread, std::move(args));
  } catch (const std::system_error& e) {
    return std::unexpected(PlatformError::other(std::string("spawn capture thread: ") + e.what()));
  }
  std::optional<std::string> result;
  try {
    result = setup.get();
  } catch (const std::future_error&) {
    result = "capture thread died during setup";
  }
  if (result) {
    thread_.join();
    return std::unexpected(PlatformError::other(*result));
  }
  return {};
}

void DxgiCapture::stop_capture() {
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

std::string DxgiCapture::capture_adapter_name() const {
  std::lock_guard lk(name_mu_);
  return adapter_name_;
}

}  // namespace cv::platform::win::video
