#include "focus/engine/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "base/detached_thread.hpp"
#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "proto/streams.hpp"
#include "video/gate.hpp"
#include "video/rate.hpp"
#include "video/stream.hpp"

namespace cv::focus {

namespace {
constexpr std::string_view kPipeLog = "engine::focus";
constexpr std::uint32_t kInFlight = 6;
// Pictures an encoder may hold back at most, as far as their send time is concerned.
constexpr std::size_t kHeldPictures = 64;
using HeldPicture = std::pair<std::uint64_t, std::uint64_t>;

// A stream's codecs, their threads and picture buffers leave tens of MB in glibc's per-thread
// heaps when they are freed; focus mode gives them back when its thread ends, so an agent
// idles small again.
void give_back_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::uint64_t ms_between(Instant a, Instant b) {
  return b > a ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count()) : 0;
}

std::uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// One frame on a stream of its own; the permit (when held) is given back whatever happens.
asio::awaitable<void> send_focus_frame(std::shared_ptr<engine::SessionLink> link, video::VideoFrameHeader header,
                                       std::vector<std::uint8_t> data,
                                       std::shared_ptr<std::atomic<std::uint32_t>> permit) {
  struct Give {
    std::shared_ptr<std::atomic<std::uint32_t>> p;
    ~Give() {
      if (p) p->fetch_sub(1);
    }
  } give{std::move(permit)};
  auto opened = co_await link->open_uni_stream(proto::StreamKind::FocusVideo);
  if (!opened) co_return;
  // Of the frames in flight the older ones go first: a large keyframe is not overtaken by the
  // pictures that depend on it. Idle frames keep the default priority.
  if (give.p) {
    const auto priority = -static_cast<std::int32_t>(header.seq % (1u << 30));
    opened->set_priority(priority);
    CV_LOG_TRACE(kPipeLog, "focus frame stream", "seq", header.seq, "priority", priority);
  }
  auto written = co_await video::write_video_payload(*opened, header, std::as_bytes(std::span(data)));
  if (!written) {
    (void)opened->reset(0);
    co_return;
  }
  (void)opened->finish();
}

void run_source(SourceStart s) {
  using namespace std::chrono;
  name_this_thread("focus-source");
  const Clock& clk = *s.clock.clock;
  const Instant started = clk.now();
  auto now_ms = [&] { return ms_between(started, clk.now()); };
  auto& sh = *s.shared;
  auto in_flight = std::make_shared<std::atomic<std::uint32_t>>(0);
  KeyframeWindow kf;
  std::optional<std::uint64_t> last_send_ms;
  auto controller = video::RateController::starting_at(s.params.bitrate_kbps);
  bool first_output = false;
  std::uint64_t handed = 0;
  std::optional<std::string> last_encode_error;
  std::uint32_t last_shape_serial = 0;
  Instant last_picture = started, last_info = started, last_rate = started, next_tick = started;
  std::uint32_t cap_w = 0, cap_h = 0;
  std::uint64_t captured = 0, encoded = 0, encode_total_us = 0, skipped = 0;
  std::uint64_t encode_us_sum = 0, encode_count = 0, sent_frames = 0;
  std::deque<HeldPicture> held;  // pictures handed to the encoder: time stamp, agent clock when handed
  const auto wire_codec = static_cast<std::uint8_t>(s.params.codec);
  const auto size_word = video::VideoFrameHeader::make_picture_size(s.params.width, s.params.height);
  auto send_control = [&](corvane::v1::Control c) { s.link->send_control(std::move(c)); };

  for (;;) {
    bool closed = false;
    auto batch = s.events->take(next_tick, clk, closed);
    if (closed && batch.empty()) return;
    // Only the newest picture of a batch is encoded.
    std::size_t last_frame = batch.size();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (std::holds_alternative<platform::CaptureFrame>(batch[i])) last_frame = i;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto& ev = batch[i];
      if (auto* c = std::get_if<platform::CursorUpdate>(&ev)) {
        if (c->shape && c->serial != last_shape_serial) {
          last_shape_serial = c->serial;
          corvane::v1::Control m;
          auto* cs = m.mutable_cursor_shape();
          cs->set_serial(c->serial);
          cs->set_width(c->shape->width);
          cs->set_height(c->shape->height);
          cs->set_hot_x(c->shape->hot_x);
          cs->set_hot_y(c->shape->hot_y);
          cs->set_rgba(std::string(c->shape->rgba.begin(), c->shape->rgba.end()));
          send_control(std::move(m));
        }
        corvane::v1::Control m;
        auto* cp = m.mutable_cursor_pos();
        cp->set_x(c->x);
        cp->set_y(c->y);
        cp->set_visible(c->visible);
        cp->set_serial(c->serial);
        send_control(std::move(m));
      } else if (auto* st = std::get_if<platform::CaptureStatus>(&ev)) {
        if (st->problem) CV_LOG_WARN(kPipeLog, "focus source: capture interrupted", "problem", *st->problem);
        else CV_LOG_INFO(kPipeLog, "focus source: capture works again");
        std::lock_guard lk(sh.mu);
        sh.capture_problem = st->problem;
      } else if (auto* f = std::get_if<platform::CaptureFrame>(&ev)) {
        ++captured;
        if (i != last_frame) {
          ++skipped;
          continue;
        }
        last_picture = clk.now();
        cap_w = f->frame.width;
        cap_h = f->frame.height;
        if (++handed == 1) CV_LOG_INFO(kPipeLog, "focus source: first captured frame", "w", cap_w, "h", cap_h);
        const auto pic_ms = now_ms();
        const bool force = kf.decide(sh.keyframe_wanted.exchange(false), pic_ms);
        // An encoder may hold pictures (look-ahead) and hand out an earlier one's frame: each
        // frame is stamped with the moment its own picture went in, found by its time stamp.
        if (held.size() >= kHeldPictures) held.pop_front();
        held.emplace_back(f->frame.timestamp, s.clock.now_us());
        const auto t0 = clk.now();
        auto out = s.encoder->encode_frame(f->frame, force);
        const auto encode_us = static_cast<std::uint64_t>(duration_cast<microseconds>(clk.now() - t0).count());
        if (!out) {
          const auto text = out.error().display();
          CV_LOG_WARN(kPipeLog, fmt::format("encode failed: {}", text));
          last_encode_error = fmt::format("Video-Encoder ({}): {}", s.encoder->encoder_name(), text);
          continue;
        }
        if (!out->empty()) {
          sh.last_output_us.store(std::max<std::uint64_t>(s.clock.now_us(), 1));
          if (!first_output) {
            first_output = true;
            CV_LOG_INFO(kPipeLog, "focus source: first frame encoded", "encoder", s.encoder->encoder_name());
          }
        }
        encode_us_sum += encode_us;
        ++encode_count;
        ++encoded;
        encode_total_us += encode_us;
        const std::uint64_t stamp = s.clock.now_us() - std::min(s.clock.now_us(), encode_us);
        for (auto& ef : *out) {
          video::VideoFrameHeader hd;
          hd.seq = s.seq->fetch_add(1);
          hd.flags = video::VideoFrameHeader::make_flags(wire_codec, ef.keyframe, false);
          hd.picture_size = size_word;
          hd.ts_us = stamp;
          if (auto it = std::ranges::find(held, ef.timestamp, &HeldPicture::first); it != held.end()) {
            hd.ts_us = it->second;
            held.erase(it);
          }
          if (ef.keyframe) kf.sent_keyframe(pic_ms);
          last_send_ms = pic_ms;
          ++sent_frames;
          if (in_flight->fetch_add(1) >= kInFlight) {
            // Six frames are still being written: this one is dropped, the next picture makes up for it.
            in_flight->fetch_sub(1);
            sh.keyframe_wanted.store(true);
            continue;
          }
          asio::co_spawn(s.executor, send_focus_frame(s.link, hd, std::move(ef.data), in_flight), asio::detached);
        }
      }
    }
    if (clk.now() >= next_tick) {
      next_tick = clk.now() + milliseconds(100);
      const auto tick_ms = now_ms();
      if (!first_output && clk.now() - started > seconds(5)) {
        const auto reason = give_up_reason(last_encode_error, handed);
        CV_LOG_WARN(kPipeLog, "focus source: nothing sent, giving up", "reason", reason);
        corvane::v1::Control m;
        m.mutable_focus_failed()->set_reason(reason);
        m.mutable_focus_failed()->set_restart(false);
        send_control(std::move(m));
        return;
      }
      if (last_send_ms && tick_ms - std::min(tick_ms, *last_send_ms) >= 500) {
        last_send_ms = tick_ms;
        video::VideoFrameHeader hd;
        hd.seq = s.seq->fetch_add(1);
        hd.flags = video::VideoFrameHeader::make_flags(wire_codec, false, true);
        hd.picture_size = size_word;
        hd.ts_us = s.clock.now_us();
        asio::co_spawn(s.executor, send_focus_frame(s.link, hd, {}, nullptr), asio::detached);
      }
      if (kf.reraise(tick_ms)) sh.keyframe_wanted.store(true);
      if (first_output && clk.now() - last_info >= seconds(2)) {
        const double secs = std::max(duration<double>(clk.now() - last_info).count(), 0.001);
        corvane::v1::Control m;
        auto* info = m.mutable_focus_source_info();
        info->set_capture_width(cap_w);
        info->set_capture_height(cap_h);
        info->set_encoder(s.encoder->frame_path_description());
        info->set_adapter(s.adapter);
        info->set_capture_fps(clamp_u32(std::round(static_cast<double>(captured) / secs)));
        info->set_encoded_fps(clamp_u32(std::round(static_cast<double>(encoded) / secs)));
        info->set_encode_us(static_cast<std::uint32_t>(encode_total_us / std::max<std::uint64_t>(encoded, 1)));
        info->set_skipped(static_cast<std::uint32_t>(skipped));
        info->set_picture_age_ms(clamp_u32(static_cast<double>(ms_between(last_picture, clk.now()))));
        {
          std::lock_guard lk(sh.mu);
          info->set_capture_problem(sh.capture_problem.value_or(""));
        }
        send_control(std::move(m));
        captured = encoded = encode_total_us = skipped = 0;
        last_info = clk.now();
      }
      if (clk.now() - last_rate >= milliseconds(500)) {
        const float secs = std::max(duration<float>(clk.now() - last_rate).count(), 0.001f);
        last_rate = clk.now();
        video::RateReport r;
        {
          std::lock_guard lk(sh.mu);
          if (sh.viewer_stats) {
            r.loss_pct = sh.viewer_stats->loss_pct();
            r.decode_ms = static_cast<float>(sh.viewer_stats->decode_us()) / 1000.0f;
          }
        }
        if (auto ps = s.link->path_stats()) r.rtt_ms = static_cast<float>(ps->smoothed_rtt_us) / 1000.0f;
        r.encode_ms = encode_count ? static_cast<float>(encode_us_sum) / static_cast<float>(encode_count) / 1000.0f : 0;
        r.fps = clamp_u32(static_cast<double>(sent_frames) / secs);
        sent_frames = encode_us_sum = encode_count = 0;
        auto d = video::adapt_stream_rate(controller, tick_ms, r);
        if (d.kbps_changed) s.encoder->set_bitrate(d.kbps);
      }
    }
    if (sh.stop.load()) return;
  }
}

}  // namespace

bool CaptureQueue::push(platform::CaptureEvent e) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    q_.push_back(std::move(e));
  }
  cv_.notify_one();
  return true;
}

std::deque<platform::CaptureEvent> CaptureQueue::take(Instant until, const Clock& clock, bool& closed) {
  std::unique_lock lk(mu_);
  // The clock may be a test's: wait in short real steps and read it again.
  while (q_.empty() && !closed_ && clock.now() < until) cv_.wait_for(lk, std::chrono::milliseconds(10));
  closed = closed_;
  std::deque<platform::CaptureEvent> out;
  out.swap(q_);
  return out;
}

void CaptureQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

SourceHandle::SourceHandle(SourceStart start) : shared_(start.shared), events_(start.events) {
  start_detached_thread([s = std::move(start)]() mutable {
    run_source(std::move(s));  // the encoder goes with it
    give_back_memory();
  });
}

SourceHandle::~SourceHandle() {
  shared_->stop.store(true);
  std::unique_ptr<platform::VideoCapture> cap;
  {
    std::lock_guard lk(shared_->mu);
    cap = std::move(shared_->capture);
  }
  if (cap) cap->stop_capture();
  cap.reset();
  events_->close();
}

// ---- viewer --------------------------------------------------------------------------------

std::string_view stage_name(std::uint32_t stage) {
  static constexpr std::string_view names[] = {"waiting", "window state", "cursor", "overlay",
                                               "decode",  "present",      "decoder rebuild"};
  return stage < 7 ? names[stage] : "?";
}

void ViewerChannel::send(ViewerMessage m, ViewerStats* stats) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (std::holds_alternative<ReceivedFrame>(m)) {
      if (frames_ >= kMaxWaitingFrames) {
        auto oldest = std::ranges::find_if(q_, [](const ViewerMessage& v) { return std::holds_alternative<ReceivedFrame>(v); });
        if (oldest != q_.end()) {
          q_.erase(oldest);
          --frames_;
          if (stats) stats->lost_waiting.fetch_add(1);
        }
      }
      ++frames_;
    }
    q_.push_back(std::move(m));
  }
  cv_.notify_one();
}

std::optional<ViewerMessage> ViewerChannel::try_recv() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  ViewerMessage m = std::move(q_.front());
  q_.pop_front();
  if (std::holds_alternative<ReceivedFrame>(m)) --frames_;
  return m;
}

std::optional<ViewerMessage> ViewerChannel::recv(Instant until, const Clock& clock, bool& closed) {
  {
    std::unique_lock lk(mu_);
    while (q_.empty() && !closed_ && clock.now() < until) cv_.wait_for(lk, std::chrono::milliseconds(10));
    closed = closed_ && q_.empty();
  }
  return try_recv();
}

void ViewerChannel::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<NoPictureWatch::Stuck> NoPictureWatch::no_picture(Instant now) {
  if (last_ && now - *last_ >= kBound) reset();
  if (!since_) since_ = now;
  last_ = now;
  ++frames_;
  if (frames_ < kMinFrames || now - *since_ < kBound) return std::nullopt;
  const Stuck stuck{frames_, ms_between(*since_, now)};
  reset();
  return stuck;
}

namespace {

struct Viewer {
  ViewerStart s;
  video::FrameGate gate;
  ReorderBuffer reorder;
  Instant start;
  bool overlay_on = false;
  bool state_known = false;
  std::optional<platform::PictureRect> last_rect;
  bool last_closed = false;
  std::uint32_t last_status = 0;
  std::uint64_t late = 0, waiting = 0, keyframes_dropped = 0, decode_errors = 0, decoder_rebuilds = 0;
  std::optional<std::string> last_error;
  std::uint64_t presented_baseline = 0;
  std::optional<Instant> last_report;
  std::uint32_t consecutive_errors = 0;
  bool rebuilt = false, reported = false;
  std::optional<Instant> last_rebuild;
  NoPictureWatch no_picture;
  Instant window_timer;

  std::uint64_t now_ms() const { return ms_between(start, s.clock.now()); }
  void beat(std::uint32_t stage) {
    s.stats->stage.store(stage);
    s.stats->heartbeat_us.store(std::max<std::uint64_t>(s.clock.now_us(), 1));
  }
  void keyframe_request() {
    corvane::v1::Control m;
    m.mutable_keyframe_request();
    s.link->send_control(std::move(m));
  }
  void request(std::uint64_t nms) {
    gate.awaiting_keyframe = true;
    if (gate.grant_request(nms)) keyframe_request();
  }

  void decode_error(const ReceivedFrame& f, const std::string& text, std::uint64_t nms) {
    ++decode_errors;
    const bool key = (f.flags & video::VIDEO_FLAG_KEYFRAME) != 0;
    const auto n = ++consecutive_errors;
    if (!last_error) CV_LOG_WARN(kPipeLog, fmt::format("decode error: {}", text), "key", key, "decoder", s.decoder->decoder_name());
    last_error = text;
    enum { Rebuild, Report, Request } what = Request;
    if (n >= 3) what = !rebuilt ? Rebuild : !reported ? Report : Request;
    else if (n == 2 && key) what = !rebuilt ? Rebuild : !reported ? Report : Request;
    if (what == Rebuild) {
      if (last_rebuild && s.clock.now() - *last_rebuild < std::chrono::seconds(1)) {
        CV_LOG_DEBUG(kPipeLog, "video decoder was rebuilt less than 1 s ago; asking for a keyframe instead", "errors", n);
        rebuilt = false;
      } else {
        beat(6);
        auto fresh = s.backend->create_decoder(s.params);
        // The guard's second runs from the new decoder's first moment: making it can take a while
        // on a busy machine, and that time is none of the second the new one is given.
        last_rebuild = s.clock.now();
        if (fresh) {
          CV_LOG_WARN(kPipeLog, "video decoder was stuck; rebuilt it", "errors", n, "old", s.decoder->decoder_name(), "new",
                      (*fresh)->decoder_name());
          s.decoder = std::move(*fresh);
          no_picture.reset();
          ++decoder_rebuilds;
          consecutive_errors = 0;
          rebuilt = true;
        } else {
          CV_LOG_ERROR(kPipeLog, fmt::format("rebuilding the video decoder failed: {}", fresh.error().display()));
        }
      }
    } else if (what == Report) {
      CV_LOG_ERROR(kPipeLog, fmt::format("video decoder still failing after a rebuild; restarting focus mode: {}", text));
      auto ev = std::make_shared<ViewerDecodeFailed>();
      ev->generation = s.generation;
      ev->error = text;
      s.post(ev);
      reported = true;
    }
    request(nms);
  }

  // A frame that gave no picture (decoded without one, or held back waiting for a keyframe).
  // Frames keep coming while no picture comes out: the decoder is as stuck as one that reports
  // errors, and goes that road at once (rebuild, then the engine's restart).
  void decoder_silent(const ReceivedFrame& f, std::uint64_t nms) {
    const auto stuck = no_picture.no_picture(s.clock.now());
    if (!stuck) return;
    const auto text = fmt::format("no picture from the decoder for {} frames in {} ms", stuck->frames, stuck->ms);
    CV_LOG_WARN(kPipeLog, "video decoder gives no pictures", "frames", stuck->frames, "ms", stuck->ms);
    consecutive_errors = std::max<std::uint32_t>(consecutive_errors, 2);
    decode_error(f, text, nms);
  }

  void process(ReceivedFrame& f, bool last) {
    const auto nms = now_ms();
    const bool key = (f.flags & video::VIDEO_FLAG_KEYFRAME) != 0;
    const std::uint64_t laptop_sent =
        static_cast<std::uint64_t>(std::max<std::int64_t>(static_cast<std::int64_t>(f.sent_us) - s.stats->clock_offset_us.load(), 0));
    const std::uint64_t now_us = s.clock.now_us();
    const std::uint64_t age = now_us > laptop_sent ? now_us - laptop_sent : 0;
    auto g = video::gate_frame(gate, f.seq, key, nms);
    if (g.request_keyframe) keyframe_request();
    if (f.flags & video::VIDEO_FLAG_KEEPALIVE) return;
    if (g.verdict != video::GateVerdict::Decode) {
      if (g.verdict == video::GateVerdict::WaitKeyframe) ++waiting;
      else ++late;
      if (key) ++keyframes_dropped;
      // A keyframe asked for again and again that never comes leaves the picture standing as well.
      if (g.verdict == video::GateVerdict::WaitKeyframe) decoder_silent(f, nms);
      return;
    }
    beat(4);
    const auto t0 = s.clock.now();
    auto pic = s.decoder->decode(f.payload);
    const auto decode_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(s.clock.now() - t0).count());
    if (!pic) {
      decode_error(f, pic.error().display(), nms);
      return;
    }
    if (!*pic) {
      decoder_silent(f, nms);
      return;
    }
    no_picture.reset();
    consecutive_errors = 0;
    beat(5);
    if (last) {
      if (!s.presenter->present_frame(**pic)) return;
    }
    if (s.stats->presented_frames.fetch_add(1) == 0) CV_LOG_INFO(kPipeLog, "focus mode: first picture shown");
    auto& st = *s.stats;
    st.decoded_frames.fetch_add(1);
    st.decoded_bytes.fetch_add(f.payload.size());
    st.decode_us_total.fetch_add(decode_us);
    st.decode_samples.fetch_add(1);
    const std::uint64_t now2 = s.clock.now_us();
    st.total_us_total.fetch_add(now2 > laptop_sent ? now2 - laptop_sent : 0);
    const auto since_arrival = static_cast<std::uint64_t>(
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(s.clock.now() - f.arrived).count(), 0));
    st.network_us_total.fetch_add(age > since_arrival ? age - since_arrival : 0);
    rebuilt = false;
  }

  void report_drops() {
    const auto sum = late + waiting + decode_errors;
    const auto now = s.clock.now();
    if (sum == 0) return;
    if (last_report && now - *last_report < std::chrono::seconds(5)) return;
    const auto presented = s.stats->presented_frames.load();
    CV_LOG_WARN(kPipeLog, "focus viewer dropped frames", "late", late, "stale", 0, "waiting_for_keyframe", waiting,
                "keyframes_dropped", keyframes_dropped, "decode_errors", decode_errors, "decoder_rebuilds",
                decoder_rebuilds, "last_error", last_error.value_or("none"), "presented", presented - presented_baseline);
    last_error.reset();
    last_report = now;
    late = waiting = keyframes_dropped = decode_errors = decoder_rebuilds = 0;
    presented_baseline = presented;
  }

  void run() {
    start = s.clock.now();
    window_timer = start;
    for (;;) {
      beat(0);
      bool closed = false;
      auto first = s.channel->recv(s.clock.now() + std::chrono::milliseconds(40), *s.clock.clock, closed);
      if (closed) break;
      beat(1);
      auto rect = s.presenter->picture_rect();
      const bool is_closed = s.presenter->is_closed();
      const auto status = s.presenter->presenter_status();
      if (!state_known || rect != last_rect || is_closed != last_closed || status != last_status) {
        state_known = true;
        last_rect = rect;
        last_closed = is_closed;
        last_status = status;
        auto ev = std::make_shared<ViewerStateChanged>();
        ev->generation = s.generation;
        ev->rect = rect;
        ev->closed = is_closed;
        ev->status = status;
        s.post(ev);
      }
      std::vector<ReceivedFrame> batch;
      bool stop = false;
      for (auto m = std::move(first); m && !stop; m = s.channel->try_recv()) {
        std::visit(
            [&](auto& v) {
              using T = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<T, ViewerCursor>) {
                beat(2);
                s.presenter->set_cursor(v.update);
              } else if constexpr (std::is_same_v<T, ViewerOverlayEnabled>) {
                beat(3);
                overlay_on = v.on;
                std::string text;
                {
                  std::lock_guard lk(s.stats->text_mu);
                  text = s.stats->overlay_text;
                }
                s.presenter->set_overlay_text(v.on, text);
              } else if constexpr (std::is_same_v<T, ViewerOverlayText>) {
                beat(3);
                if (v.text) {
                  s.presenter->set_overlay_text(true, *v.text);
                } else {
                  std::string text;
                  {
                    std::lock_guard lk(s.stats->text_mu);
                    text = s.stats->overlay_text;
                  }
                  s.presenter->set_overlay_text(overlay_on, text);
                }
              } else if constexpr (std::is_same_v<T, ViewerStop>) {
                stop = true;
              } else {
                reorder.push(std::move(v), s.clock.now(), batch);
              }
            },
            *m);
      }
      if (stop) break;
      reorder.take_in_order(s.clock.now(), batch);
      for (std::size_t i = 0; i < batch.size(); ++i) process(batch[i], i + 1 == batch.size());
      report_drops();
      if (s.clock.now() - window_timer > std::chrono::milliseconds(500)) {
        s.stats->loss_permille.store(loss_permille(gate.window_lost, gate.window_frames));
        gate.window_lost = 0;
        gate.window_frames = 0;
        window_timer = s.clock.now();
        if (gate.awaiting_keyframe && gate.grant_request(now_ms())) keyframe_request();
      }
    }
    s.presenter->close();
  }
};

asio::awaitable<void> read_focus_frame(net::RecvStream stream, std::weak_ptr<ViewerChannel> channel,
                                       std::shared_ptr<ViewerStats> stats, AgentClock clock) {
  auto rec = co_await video::read_video_payload(stream);
  if (!rec) co_return;  // cut short or too long: nothing of it is shown
  stats->last_frame_us.store(std::max<std::uint64_t>(clock.now_us(), 1));
  ReceivedFrame f;
  f.seq = rec->header.seq;
  f.flags = rec->header.flags;
  f.size_word = rec->header.picture_size;
  f.sent_us = rec->header.ts_us;
  const auto* p = reinterpret_cast<const std::uint8_t*>(rec->payload.data());
  f.payload.assign(p, p + rec->payload.size());
  f.arrived = clock.now();
  if (auto ch = channel.lock()) ch->send(std::move(f), stats.get());
}

asio::awaitable<void> accept_focus_streams(UnboundedMpsc<net::RecvStream>::Receiver incoming,
                                           std::weak_ptr<ViewerChannel> channel, std::shared_ptr<ViewerStats> stats,
                                           AgentClock clock) {
  auto ex = co_await asio::this_coro::executor;
  while (auto stream = co_await incoming.recv()) {
    asio::co_spawn(ex, read_focus_frame(std::move(*stream), channel, stats, clock), asio::detached);
  }
}

}  // namespace

std::unique_ptr<ViewerHandle> ViewerHandle::start(ViewerStart s) {
  std::unique_ptr<ViewerHandle> h(new ViewerHandle());
  h->channel_ = s.channel;
  h->stats_ = s.stats;
  h->close_ = s.presenter->close_handle();
  h->generation_ = s.generation;
  try {
    start_detached_thread([v = std::make_shared<Viewer>(Viewer{std::move(s)})]() mutable {
      name_this_thread("focus-decode");
      v->run();
      v.reset();  // decoder, presenter and buffered frames
      give_back_memory();
    });
  } catch (const std::exception&) {
    return nullptr;
  }
  return h;
}

ViewerHandle::~ViewerHandle() {
  channel_->send(ViewerStop{});
  channel_->close();
  if (close_) close_();
}

void spawn_frame_intake(asio::any_io_executor ex, UnboundedMpsc<net::RecvStream>::Receiver incoming,
                        std::weak_ptr<ViewerChannel> channel, std::shared_ptr<ViewerStats> stats, AgentClock clock) {
  asio::co_spawn(ex, accept_focus_streams(std::move(incoming), std::move(channel), std::move(stats), clock),
                 asio::detached);
}

}  // namespace cv::focus
