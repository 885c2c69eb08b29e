#include "platform-sim/video/sim_video.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/blake3.hpp"
#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "video/bgra.hpp"
#include "video/codec/decoder.hpp"
#include "video/codec/encoder.hpp"
#include "video/geometry.hpp"
#include "video/pacing.hpp"
#include "video/test_pattern.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace cv::platform::sim {
namespace {

constexpr std::string_view kLog = "platform_sim::video";

// Codecs that close free all they had, but the allocator keeps the freed pages in the arena of
// each thread that used them: tens of megabytes after a probe of three encoders. Hand them back.
void return_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

CursorShapeImage arrow_shape(std::uint32_t k) {
  CursorShapeImage s;
  s.width = s.height = 16;
  s.hot_x = s.hot_y = 1;
  s.rgba.assign(16 * 16 * 4, 0);
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x <= y; ++x) {
      std::uint8_t* p = s.rgba.data() + (y * 16 + x) * 4;
      p[0] = static_cast<std::uint8_t>(40 * k);
      p[1] = 255;
      p[2] = static_cast<std::uint8_t>(255 - 40 * k);
      p[3] = 255;
    }
  return s;
}

}  // namespace

std::uint64_t video_clock_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string software_encoder_for(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "libx264";
    case VideoCodec::Hevc: return "libx265";
    case VideoCodec::Av1: return "libsvtav1";
  }
  return "libx264";
}

void CaptureScript::set_stalled(bool on) {
  std::lock_guard lk(mu);
  stalled = on;
  cv.notify_all();
}
void CaptureScript::interrupt(std::string problem) {
  std::lock_guard lk(mu);
  interrupted = std::move(problem);
  cv.notify_all();
}
void CaptureScript::resume() {
  std::lock_guard lk(mu);
  interrupted.reset();
  cv.notify_all();
}
void CaptureScript::change_shape() {
  std::lock_guard lk(mu);
  ++shape_changes;
  cv.notify_all();
}

void CaptureScript::reopen_with_new_shape() {
  std::lock_guard lk(mu);
  ++shape_changes;
  ++reopens_asked;
  cv.notify_all();
}

void CaptureScript::set_damaged(bool on, bool headers) {
  std::lock_guard lk(mu);
  damage_encoded = on;
  damage_headers = on && headers;
}

namespace {

// Overwrites a picture unit from `from` (past its unit header) to `end` with 0xff: no zero
// byte, so no start code comes out of it and the unit keeps its borders and length. The
// decoders meet it in the picture's own header, as they must: garbage further into the slice
// data the software decoders turn into a picture as if it were whole.
void spoil(std::vector<std::uint8_t>& data, std::size_t from, std::size_t end) {
  for (std::size_t i = from; i < end; ++i) data[i] = 0xff;
}

// Annex B units (H.264, HEVC): each picture unit's data after its headers.
void damage_annex_b(std::vector<std::uint8_t>& data, bool hevc, bool headers) {
  std::vector<std::size_t> starts;  // first byte after each start code
  for (std::size_t i = 0; i + 2 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  for (std::size_t n = 0; n < starts.size(); ++n) {
    const std::size_t begin = starts[n];
    std::size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : data.size();
    while (end > begin && data[end - 1] == 0) --end;  // the next start code's leading zero
    if (begin >= end) continue;
    const unsigned type = hevc ? (data[begin] >> 1) & 0x3f : data[begin] & 0x1f;
    const bool picture = hevc ? type <= 31 : type >= 1 && type <= 5;
    if (picture) spoil(data, headers ? begin : begin + (hevc ? 2 : 1), end);
  }
}

// AV1 OBUs: the data of each frame and tile group after its headers.
void damage_obus(std::vector<std::uint8_t>& data, bool headers) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::uint8_t header = data[pos];
    const unsigned type = (header >> 3) & 0x0f;
    std::size_t at = pos + 1 + ((header >> 2) & 1);
    std::size_t size = data.size() - std::min(at, data.size());
    if (header & 0x02) {
      size = 0;
      for (unsigned shift = 0; at < data.size() && shift < 56; shift += 7) {
        const std::uint8_t b = data[at++];
        size |= std::size_t{b & 0x7fu} << shift;
        if (!(b & 0x80)) break;
      }
    }
    const std::size_t end = std::min(data.size(), at + size);
    if (type == 4 || type == 6) spoil(data, headers ? pos : at, end);
    if (end <= pos) break;
    pos = end;
  }
}

}  // namespace

void damage_encoded_frame(VideoCodec codec, std::vector<std::uint8_t>& data, bool headers) {
  switch (codec) {
    case VideoCodec::H264: damage_annex_b(data, false, headers); break;
    case VideoCodec::Hevc: damage_annex_b(data, true, headers); break;
    case VideoCodec::Av1: damage_obus(data, headers); break;
  }
}

namespace {

// The stand-in encoder with a switch that damages the pictures it hands out, in their data
// after intact headers, as a stream gone bad reaches the decoder.
class DamagingEncoder final : public VideoEncoder {
public:
  DamagingEncoder(std::unique_ptr<VideoEncoder> inner, VideoCodec codec, std::shared_ptr<CaptureScript> script)
      : inner_(std::move(inner)), codec_(codec), script_(std::move(script)) {}
  std::expected<std::vector<EncodedFrame>, PlatformError> encode_frame(const VideoFrame& frame,
                                                                       bool force_keyframe) override {
    auto out = inner_->encode_frame(frame, force_keyframe);
    bool damage = false, headers = false;
    {
      std::lock_guard lk(script_->mu);
      damage = script_->damage_encoded;
      headers = script_->damage_headers;
    }
    if (out && damage)
      for (auto& f : *out) damage_encoded_frame(codec_, f.data, headers);
    return out;
  }
  void set_bitrate(std::uint32_t kbps) override { inner_->set_bitrate(kbps); }
  std::string encoder_name() const override { return inner_->encoder_name(); }
  std::string frame_path_description() const override { return inner_->frame_path_description(); }

private:
  std::unique_ptr<VideoEncoder> inner_;
  VideoCodec codec_;
  std::shared_ptr<CaptureScript> script_;
};

}  // namespace

std::string shape_hash(const CursorShapeImage& shape) {
  Blake3 hash;
  const std::uint32_t dims[4] = {shape.width, shape.height, static_cast<std::uint32_t>(shape.hot_x),
                                 static_cast<std::uint32_t>(shape.hot_y)};
  hash.update(std::span(reinterpret_cast<const std::uint8_t*>(dims), sizeof dims));
  hash.update(std::span(shape.rgba.data(), shape.rgba.size()));
  return to_hex(hash.digest()).substr(0, 16);
}

// Four buffers; a frame's buffer comes back when its last holder lets go.
struct TestPatternCapture::Pool : std::enable_shared_from_this<Pool> {
  std::mutex mu;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> free;

  Pool(std::size_t bytes) {
    for (int i = 0; i < 4; ++i) free.push_back(std::make_unique<std::vector<std::uint8_t>>(bytes));
  }
  std::shared_ptr<std::vector<std::uint8_t>> take() {
    std::lock_guard lk(mu);
    if (free.empty()) return nullptr;
    auto* raw = free.back().release();
    free.pop_back();
    return std::shared_ptr<std::vector<std::uint8_t>>(raw, [self = shared_from_this()](std::vector<std::uint8_t>* b) {
      std::lock_guard lk(self->mu);
      self->free.emplace_back(b);
    });
  }
};

TestPatternCapture::TestPatternCapture(std::shared_ptr<const ScreenSource> screens,
                                       std::shared_ptr<CaptureScript> script)
    : screens_(std::move(screens)), script_(std::move(script)) {}

TestPatternCapture::~TestPatternCapture() { stop_capture(); }

void TestPatternCapture::stop_capture() {
  if (stop_) stop_->store(true);
  if (script_) script_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::expected<void, PlatformError> TestPatternCapture::start_desktop_capture(std::uint32_t screen_id,
                                                                             std::uint32_t fps,
                                                                             Sink<CaptureEvent> events) {
  stop_capture();
  std::optional<ScreenInfo> screen;
  for (const auto& s : screens_->screens())
    if (s.id == screen_id) screen = s;
  if (!screen) return std::unexpected(PlatformError::device_not_found(fmt::format("screen {}", screen_id)));
  {
    std::lock_guard lk(script_->mu);
    if (script_->start_error) {
      auto e = std::exchange(script_->start_error, std::nullopt);
      return std::unexpected(PlatformError::other("start DXGI capture: " + *e));
    }
  }
  if (screen->width < 64 || screen->height < 64 || screen->width > 8192 || screen->height > 8192)
    return std::unexpected(PlatformError::other(
        fmt::format("start DXGI capture: screen {}x{} out of range", screen->width, screen->height)));
  reset_.store(false);
  stop_ = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, s = *screen, fps, events = std::move(events), stop = stop_]() mutable {
    name_this_thread("cv-sim-capture");
    run(std::move(s), fps, std::move(events), std::move(stop));
  });
  return {};
}

void TestPatternCapture::run(ScreenInfo screen, std::uint32_t fps, Sink<CaptureEvent> events,
                             std::shared_ptr<std::atomic<bool>> stop) {
  const std::uint32_t w = screen.width & ~1u, h = screen.height & ~1u;
  auto pool = std::make_shared<Pool>(std::size_t{w} * 4 * h);
  video::FramePacer pacer(fps);
  const std::uint64_t refresh_us = screen.refresh_mhz ? 1'000'000'000ull / screen.refresh_mhz : 16'666;
  std::uint64_t next_image_us = 0;
  std::uint32_t frame_no = 0;
  std::uint32_t shapes_seen = 0;
  std::uint32_t reopens_seen = 0;
  std::optional<VideoFrame> pending;
  bool reported = false;
  // A freshly opened duplication hands out the desktop's picture once, even on a screen that
  // stands still.
  bool fresh = false;
  auto reopen = [&] {
    cursor_.reopened();
    std::lock_guard lk(script_->mu);
    ++script_->reopens;
    reopens_seen = script_->reopens_asked;
    shapes_seen = script_->shape_changes;
    auto shape = arrow_shape(shapes_seen);
    script_->shape = shape_hash(shape);
    cursor_.new_shape(std::move(shape));
    fresh = true;
    next_image_us = 0;
  };
  reopen();
  while (!stop->load()) {
    if (reset_.exchange(false)) {
      CV_LOG_WARN(kLog, "capture reset requested: the picture stood still during input");
      reopen();
    }
    bool reopen_asked = false;
    {
      std::lock_guard lk(script_->mu);
      reopen_asked = script_->reopens_asked != reopens_seen;
    }
    if (reopen_asked) {
      CV_LOG_INFO(kLog, "capture re-opened (the desktop's access was lost)");
      reopen();
    }
    bool stalled = false;
    std::uint32_t shape_changes = 0;
    {
      std::unique_lock lk(script_->mu);
      if (script_->interrupted) {
        if (!reported && !events(CaptureStatus{script_->interrupted})) return;
        reported = true;
        script_->cv.wait_for(lk, std::chrono::milliseconds(150));
        continue;
      }
      stalled = script_->stalled;
      shape_changes = script_->shape_changes;
    }
    if (reported) {
      reported = false;
      reopen();
      if (!events(CaptureStatus{})) return;
    }
    const std::uint64_t now = video_clock_us();
    if ((!stalled || fresh) && now >= next_image_us) {
      fresh = false;
      next_image_us = next_image_us == 0 || now - next_image_us > refresh_us ? now + refresh_us : next_image_us + refresh_us;
      if (auto buf = pool->take()) {
        // The time goes in once the picture is drawn: drawing a 1080p picture takes the stand-in
        // milliseconds that a real capture, handed a finished desktop image, never spends.
        video::draw_pattern(*buf, w, h, std::uint64_t{w} * 4, {frame_no, 0});
        const std::uint64_t captured = video_clock_us();
        video::draw_stamp(*buf, w, h, std::uint64_t{w} * 4, {frame_no, captured});
        VideoFrame f;
        f.data = BgraBuffer(std::move(buf));
        f.stride = std::uint64_t{w} * 4;
        f.width = w;
        f.height = h;
        f.timestamp = captured;
        pending = std::move(f);  // the newest image wins; an older one goes back to the pool
      }
      ++frame_no;
    }
    if (shape_changes != shapes_seen) {
      shapes_seen = shape_changes;
      auto shape = arrow_shape(shapes_seen);
      {
        std::lock_guard lk(script_->mu);
        script_->shape = shape_hash(shape);
      }
      cursor_.new_shape(std::move(shape));
    }
    const auto pos = screens_->cursor_pos();
    const float cx = static_cast<float>(pos.x - screen.x) / static_cast<float>(std::max<std::uint32_t>(w, 1));
    const float cy = static_cast<float>(pos.y - screen.y) / static_cast<float>(std::max<std::uint32_t>(h, 1));
    const bool visible = cx >= 0 && cx < 1 && cy >= 0 && cy < 1;
    if (auto u = cursor_.update(cx, cy, visible); u && !events(std::move(*u))) return;
    if (pending && pacer.due(now)) {
      pacer.delivered(now);
      if (!events(CaptureFrame{std::move(*pending)})) return;
      pending.reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void PresenterScript::set_blocking(bool on) {
  std::lock_guard lk(mu);
  block_present = on;
  cv.notify_all();
}

void PresenterScript::user_close() {
  std::lock_guard lk(mu);
  ++user_closes;
  cv.notify_all();
}

// The viewer's window as the desktop knows it, shared with its close handles: its client area
// and the pointer state that the desktop's messages write and the status reads.
struct RecordingPresenter::Window {
  std::weak_ptr<SimDesktop> desktop;
  std::atomic<std::uint64_t> id{0};
  ScreenRect client;
  mutable std::mutex pointer_mu;
  std::uint32_t inside = 0;
  std::int32_t px = 0, py = 0;

  // Takes the window off the desktop; harmless when it is gone already.
  void destroy() {
    if (const auto was = id.exchange(0))
      if (auto d = desktop.lock()) d->close_window(was);
  }
};

RecordingPresenter::RecordingPresenter(Options o) : o_(std::move(o)), window_(std::make_shared<Window>()) {
  if (!o_.script) o_.script = std::make_shared<PresenterScript>();
  const auto& p = o_.placement;
  const auto size = [](std::int32_t v) { return static_cast<std::uint32_t>(std::max(v, 0)); };
  if (p.kind == 2) {
    window_->client = o_.desktop ? o_.desktop->default_window_place(size(p.x), size(p.y))
                                 : ScreenRect{0, 0, size(p.x), size(p.y)};
  } else {
    window_->client = {p.x, p.y, size(p.width), size(p.height)};
  }
  if (o_.desktop) {
    window_->desktop = o_.desktop;
    window_->id = o_.desktop->open_window(window_->client, [w = window_](const SimDesktop::PointerMessage& m) {
      std::lock_guard lk(w->pointer_mu);
      w->inside = m.inside ? 1 : 0;
      if (m.inside) w->px = m.x, w->py = m.y;
    });
  }
  {
    std::lock_guard lk(o_.script->mu);
    closes_at_start_ = o_.script->user_closes;
  }
  if (!o_.record.empty()) record_ = std::fopen(o_.record.string().c_str(), "ab");
}

RecordingPresenter::~RecordingPresenter() {
  close();
  window_->destroy();
  if (record_) std::fclose(record_);
}

std::expected<void, PlatformError> RecordingPresenter::present_frame(const VideoFrame& frame) {
  if (is_closed()) return std::unexpected(PlatformError::other("video window is closed"));
  {
    std::unique_lock lk(o_.script->mu);
    o_.script->cv.wait(lk, [&] {
      return !o_.script->block_present || closed_->load() || o_.script->user_closes != closes_at_start_;
    });
  }
  if (is_closed()) return std::unexpected(PlatformError::other("video window is closed"));
  const auto* bgra = frame.bgra();
  if (!bgra) return std::unexpected(PlatformError::other("GPU frame of unknown type"));
  if (auto bad = video::check_bgra_layout(frame.width, frame.height, frame.stride, bgra->size()))
    return std::unexpected(PlatformError::other(*bad));
  const std::uint64_t present_us = video_clock_us();
  const auto stamp = video::read_pattern_stamp(*bgra, frame.width, frame.height, frame.stride);
  Blake3 hash;
  const std::size_t row = std::size_t{frame.width} * 4;
  if (frame.stride == row) {
    // Rows without padding go in at once: fed row by row, the hasher works through each row's
    // partial chunk alone and takes three times as long, on the viewer's own thread.
    hash.update(std::span(bgra->data(), row * frame.height));
  } else {
    for (std::uint32_t y = 0; y < frame.height; ++y) hash.update(std::span(bgra->data() + y * frame.stride, row));
  }
  std::uint64_t n = 0;
  {
    std::lock_guard lk(mu_);
    scene_ = std::pair{frame.width, frame.height};
    n = count_++;
    if (record_) {
      fmt::print(record_, "{} {} {} {}\n", stamp ? static_cast<std::int64_t>(stamp->frame) : -1,
                 stamp ? stamp->capture_us : 0, present_us, to_hex(hash.digest()));
      std::fflush(record_);
    }
  }
  if (!o_.ppm_dir.empty() && o_.ppm_every > 0 && n % o_.ppm_every == 0) {
    const auto path = o_.ppm_dir / fmt::format("picture-{:06}.ppm", n);
    if (std::FILE* f = std::fopen(path.string().c_str(), "wb")) {
      fmt::print(f, "P6\n{} {}\n255\n", frame.width, frame.height);
      std::vector<std::uint8_t> row(std::size_t{frame.width} * 3);
      for (std::uint32_t y = 0; y < frame.height; ++y) {
        const std::uint8_t* p = bgra->data() + y * frame.stride;
        for (std::uint32_t x = 0; x < frame.width; ++x) {
          row[x * 3] = p[x * 4 + 2];
          row[x * 3 + 1] = p[x * 4 + 1];
          row[x * 3 + 2] = p[x * 4];
        }
        std::fwrite(row.data(), 1, row.size(), f);
      }
      std::fclose(f);
    }
  }
  {
    std::lock_guard lk(o_.script->mu);
    ++o_.script->presented;
  }
  o_.script->cv.notify_all();
  return {};
}

void RecordingPresenter::set_cursor(const CursorUpdate& u) {
  if (u.shape) {
    auto hash = shape_hash(*u.shape);
    std::lock_guard lk(o_.script->mu);
    o_.script->shown_shape = std::move(hash);
  }
  std::lock_guard lk(mu_);
  cursor_ = u;
  if (u.shape) shape_ = u.shape;
  cursor_->shape.reset();
}

bool RecordingPresenter::is_closed() const {
  bool user_closed = false;
  if (!closed_->load()) {
    std::lock_guard lk(o_.script->mu);
    user_closed = o_.script->user_closes != closes_at_start_;
  }
  if (!user_closed) return closed_->load();
  window_->destroy();
  return true;
}

void RecordingPresenter::close() { close_handle()(); }

std::function<void()> RecordingPresenter::close_handle() {
  return [closed = closed_, script = o_.script, window = window_] {
    closed->store(true);
    window->destroy();
    script->cv.notify_all();
  };
}

std::optional<PictureRect> RecordingPresenter::picture_rect() {
  if (is_closed()) return std::nullopt;
  const auto& c = window_->client;
  std::lock_guard lk(mu_);
  return video::picture_rect_of(c.x, c.y, static_cast<std::int32_t>(c.w), static_cast<std::int32_t>(c.h), scene_);
}

void RecordingPresenter::set_overlay_text(bool shown, std::string_view text) {
  std::lock_guard lk(mu_);
  overlay_shown_ = shown;
  overlay_text_ = text;
}

std::uint32_t RecordingPresenter::presenter_status() const {
  std::lock_guard lk(window_->pointer_mu);
  return window_->inside;
}

std::optional<std::pair<std::int32_t, std::int32_t>> RecordingPresenter::pointer() const {
  std::lock_guard lk(window_->pointer_mu);
  if (!window_->inside) return std::nullopt;
  return std::pair{window_->px, window_->py};
}

std::optional<CursorUpdate> RecordingPresenter::last_cursor() const {
  std::lock_guard lk(mu_);
  return cursor_;
}
std::optional<CursorShapeImage> RecordingPresenter::cursor_shape() const {
  std::lock_guard lk(mu_);
  return shape_;
}
std::pair<bool, std::string> RecordingPresenter::overlay() const {
  std::lock_guard lk(mu_);
  return {overlay_shown_, overlay_text_};
}

CodecReport probe_software_encoders() {
  CodecReport r;
  for (auto c : {VideoCodec::Hevc, VideoCodec::Av1, VideoCodec::H264}) {
    const std::string name = software_encoder_for(c);
    auto o = video::nvenc_default_options();
    o.encoder_override = name;
    auto e = video::ff::FfmpegEncoder::create({1280, 720, 60, 20'000, c, false}, o);
    if (!e || !(*e)->open(nullptr)) continue;
    r.codecs.push_back(c);
    if (r.name.empty()) r.name = name + " on the CPU";
  }
  // Software encoders set no size limit of their own (opening one at 8K to find out costs
  // seconds and gigabytes).
  if (!r.codecs.empty()) r.max_fps = 240;
  return r;
}

CodecReport probe_software_decoders() {
  CodecReport r;
  for (auto c : {VideoCodec::Hevc, VideoCodec::Av1, VideoCodec::H264})
    if (video::ff::FfmpegDecoder::open_software({0, 0, 0, 0, c, false})) r.codecs.push_back(c);
  return r;
}

CodecReport SimCodecBackend::encoder_capabilities() {
  std::lock_guard lk(enc_mu_);
  if (!enc_) {
    enc_ = probe_software_encoders();
    return_freed_memory();
  }
  return *enc_;
}

CodecReport SimCodecBackend::decoder_capabilities() {
  std::lock_guard lk(dec_mu_);
  if (!dec_) {
    dec_ = probe_software_decoders();
    return_freed_memory();
  }
  return *dec_;
}

std::expected<std::unique_ptr<VideoCapture>, PlatformError> SimCodecBackend::create_capture() {
  if (!o_.screens) return std::unexpected(PlatformError::unsupported("capture without screens"));
  return std::make_unique<TestPatternCapture>(o_.screens, o_.capture_script);
}

std::expected<std::unique_ptr<VideoEncoder>, PlatformError> SimCodecBackend::create_encoder(
    const StreamParams& params, std::string_view adapter_name) {
  CV_LOG_INFO(kLog, fmt::format("creating {} encoder for capture adapter '{}'", codec_printed_name(params.codec),
                                adapter_name));
  auto e = create_memory_encoder(params);
  if (!e) return e;
  return std::unique_ptr<VideoEncoder>(std::make_unique<DamagingEncoder>(std::move(*e), params.codec, o_.capture_script));
}

std::expected<std::unique_ptr<VideoEncoder>, PlatformError> SimCodecBackend::create_memory_encoder(
    const StreamParams& params) {
  auto o = video::nvenc_default_options();
  o.encoder_override = software_encoder_for(params.codec);
  auto e = video::ff::FfmpegEncoder::create(params, o);
  if (!e) return std::unexpected(std::move(e.error()));
  return std::unique_ptr<VideoEncoder>(std::move(*e));
}

std::expected<std::unique_ptr<VideoDecoder>, PlatformError> SimCodecBackend::create_decoder(
    const StreamParams& params) {
  return create_software_decoder(params);
}

std::expected<std::unique_ptr<VideoDecoder>, PlatformError> SimCodecBackend::create_software_decoder(
    const StreamParams& params) {
  auto d = video::ff::FfmpegDecoder::open_software(params);
  if (!d) return std::unexpected(std::move(d.error()));
  return std::unique_ptr<VideoDecoder>(std::move(*d));
}

std::expected<std::unique_ptr<VideoPresenter>, PlatformError> SimCodecBackend::create_presenter(
    const ViewerPlacement& placement) {
  RecordingPresenter::Options po;
  po.placement = placement;
  po.record = o_.record;
  po.ppm_dir = o_.ppm_dir;
  po.ppm_every = o_.ppm_every;
  po.script = o_.presenter_script;
  if (const auto s = std::dynamic_pointer_cast<const SimDesktopScreens>(o_.screens)) po.desktop = s->desktop();
  return std::make_unique<RecordingPresenter>(std::move(po));
}

}  // namespace cv::platform::sim
