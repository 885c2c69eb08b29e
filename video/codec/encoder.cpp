#include "video/codec/encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "base/log.hpp"
#include "video/bgra.hpp"
#include "video/codec/ff.hpp"
#include "video/geometry.hpp"

namespace cv::video::ff {
namespace {

constexpr std::string_view kEncoderLog = "video::encoder";

using platform::EncoderFramePath;

AVPixelFormat av_format(SoftwareFormat f) { return f == SoftwareFormat::Yuv420p ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12; }

// BGRA to the encoder's format and size, BT.709 full range in, limited out. With threads the
// rows are converted in slices at once: one core takes about as long for a 1080p picture as the
// software encoder itself.
SwsContext* make_scaler(std::uint32_t sw, std::uint32_t sh, int dw, int dh, AVPixelFormat format, int threads) {
  return ff::make_scaler(static_cast<int>(sw), static_cast<int>(sh), AV_PIX_FMT_BGRA, dw, dh, format, threads);
}

// Black in limited-range BT.709: luma 16, both chroma components 128.
void fill_black(AVFrame* f) {
  const bool planar = f->format == AV_PIX_FMT_YUV420P;
  std::memset(f->data[0], 16, static_cast<std::size_t>(f->linesize[0]) * f->height);
  const int chroma_rows = (f->height + 1) / 2;
  for (int p = 1; p < (planar ? 3 : 2); ++p)
    std::memset(f->data[p], 128, static_cast<std::size_t>(f->linesize[p]) * chroma_rows);
}

}  // namespace

PictureRoute picture_route(bool bgra, bool gpu_of_hook, EncoderFramePath path) {
  if (bgra) return PictureRoute::Scale;
  if (!gpu_of_hook) return PictureRoute::Refused;
  return path == EncoderFramePath::ZeroCopy ? PictureRoute::ZeroCopy : PictureRoute::ReadBack;
}

struct FfmpegEncoder::State {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* source = nullptr;  // wraps the BGRA picture being converted
  AVFrame* placed = nullptr;  // the part of `frame` the picture is scaled into
  SwsContext* sws = nullptr;
  int scaler_threads = 1;
  std::uint32_t sws_w = 0, sws_h = 0;
  int sws_dw = 0, sws_dh = 0;
  AVPixelFormat sw_format = AV_PIX_FMT_NV12;
  EncoderFramePath path = EncoderFramePath::SystemMemory;
  // GPU pictures on the system-memory path: converted on the GPU until a device cannot, then
  // read back as BGRA and scaled for as long as this state lives.
  enum class ReadBack : std::uint8_t { Undecided, Converted, Bgra } read_back = ReadBack::Undecided;
  const void* device = nullptr;
  bool sent_any = false;
  bool needs_eos = false;

  ~State() {
    // SVT-AV1 waits forever in its clean-up unless it had a picture and then the end of the
    // stream; one that never had a picture gets a blank one first.
    if (needs_eos && ctx && frame && packet && avcodec_is_open(ctx)) {
      if (!sent_any) {
        av_frame_unref(frame);
        frame->format = ctx->pix_fmt;
        frame->width = ctx->width;
        frame->height = ctx->height;
        if (av_frame_get_buffer(frame, 32) >= 0) {
          std::memset(frame->data[0], 16, static_cast<std::size_t>(frame->linesize[0]) * ctx->height);
          for (int p = 1; p < 3 && frame->data[p]; ++p)
            std::memset(frame->data[p], 128, static_cast<std::size_t>(frame->linesize[p]) * (ctx->height / 2));
          sent_any = avcodec_send_frame(ctx, frame) >= 0;
        }
      }
      if (sent_any && avcodec_send_frame(ctx, nullptr) >= 0)
        while (avcodec_receive_packet(ctx, packet) >= 0) av_packet_unref(packet);
    }
    sws_freeContext(sws);
    av_frame_free(&placed);
    av_frame_free(&source);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

FfmpegEncoder::FfmpegEncoder(const platform::StreamParams& params, EncoderOptions options,
                             std::shared_ptr<EncoderGpuHook> hook)
    : params_(params),
      options_(std::move(options)),
      hook_(std::move(hook)),
      bitrate_kbps_(std::max<std::uint32_t>(params.bitrate_kbps, 1000)) {}

FfmpegEncoder::~FfmpegEncoder() {
  state_.reset();
  if (hook_) hook_->reset();
}

std::expected<std::unique_ptr<FfmpegEncoder>, PlatformError> FfmpegEncoder::create(
    const platform::StreamParams& params, EncoderOptions options, std::shared_ptr<EncoderGpuHook> hook) {
  ffmpeg_init();
  if (auto bad = check_encoder_params(params)) return std::unexpected(std::move(*bad));
  return std::unique_ptr<FfmpegEncoder>(new FfmpegEncoder(params, std::move(options), std::move(hook)));
}

const AVCodecContext* FfmpegEncoder::context() const { return state_ ? state_->ctx : nullptr; }

std::expected<std::unique_ptr<FfmpegEncoder::State>, PlatformError> FfmpegEncoder::open_candidate(
    const std::string& name, const void* device) {
  if (name.find('\0') != std::string::npos) return std::unexpected(PlatformError::other("bad encoder name"));
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (!codec) return std::unexpected(PlatformError::device_not_found("FFmpeg encoder " + name));
  if (hook_) {
    if (auto why = hook_->missing_for(name)) return std::unexpected(std::move(*why));
  }
  auto st = std::make_unique<State>();
  st->ctx = avcodec_alloc_context3(codec);
  if (!st->ctx) return std::unexpected(PlatformError::other("avcodec_alloc_context3 failed"));
  const EncoderPlan plan =
      plan_encoder(name, bitrate_kbps_, params_.fps, device != nullptr, options_, std::thread::hardware_concurrency());
  AVCodecContext* c = st->ctx;
  c->width = static_cast<int>(params_.width);
  c->height = static_cast<int>(params_.height);
  c->time_base = AVRational{1, 1'000'000};
  c->framerate = AVRational{static_cast<int>(params_.fps), 1};
  c->bit_rate = plan.bit_rate;
  c->rc_max_rate = plan.bit_rate;
  c->rc_buffer_size = plan.rc_buffer_size;
  c->max_b_frames = 0;
  c->has_b_frames = 0;
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  c->thread_count = static_cast<int>(plan.threads);
  c->thread_type = FF_THREAD_SLICE;  // frame threads would hold pictures back
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_range = AVCOL_RANGE_MPEG;
  if (plan.gop_size) c->gop_size = *plan.gop_size;
  st->path = plan.path;
  st->sw_format = av_format(plan.sw_format);
  if (plan.path == EncoderFramePath::ZeroCopy) {
    if (!hook_) return std::unexpected(PlatformError::unsupported("zero-copy encoding without a GPU back end"));
    if (auto r = hook_->prepare_zero_copy(c, device); !r) return std::unexpected(r.error());
    st->device = device;
  } else {
    c->pix_fmt = st->sw_format;
  }
  AVDictionary* dict = nullptr;
  for (const auto& [k, v] : plan.options) set_dict_option(&dict, k, v);
  const int rc = avcodec_open2(c, codec, &dict);
  const auto unused = dict_keys(dict);
  av_dict_free(&dict);
  if (rc < 0) return std::unexpected(step_error(fmt::format("avcodec_open2({})", name), rc));
  if (!unused.empty())
    CV_LOG_DEBUG(kEncoderLog, fmt::format("encoder {}: unused options [{}]", name, fmt::join(unused, ", ")));
  st->frame = av_frame_alloc();
  if (!st->frame) return std::unexpected(PlatformError::other("av_frame_alloc failed"));
  st->packet = av_packet_alloc();
  if (!st->packet) return std::unexpected(PlatformError::other("av_packet_alloc failed"));
  st->source = av_frame_alloc();
  st->placed = av_frame_alloc();
  if (!st->source || !st->placed) return std::unexpected(PlatformError::other("av_frame_alloc failed"));
  st->scaler_threads = static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kSoftwareEncoderThreads));
  st->needs_eos = name == "libsvtav1";
  return st;
}

std::expected<void, PlatformError> FfmpegEncoder::open(const void* device) {
  ffmpeg_init();
  const std::uint32_t vendor = device && hook_ ? hook_->vendor_of(device) : 0;
  tried_ = encoder_candidates(params_.codec, vendor, options_);
  PlatformError pending = PlatformError::other("no encoder candidates");
  for (const auto& name : tried_) {
    auto st = open_candidate(name, device);
    if (!st) {
      CV_LOG_DEBUG(kEncoderLog, fmt::format("encoder {} unavailable: {}", name, st.error().display()));
      // The last resort's failure says nothing about the vendor's encoders, which the user sees.
      if (&name == &tried_.front() || !is_last_resort_encoder(name)) pending = std::move(st.error());
      continue;
    }
    CV_LOG_INFO(kEncoderLog, fmt::format("video encoder opened: {} ({})", name, platform::frame_path_name((*st)->path)));
    state_.reset();
    if (hook_) hook_->reset();
    state_ = std::move(*st);
    name_ = name;
    bitrate_pending_ = false;  // the open used the current target
    return {};
  }
  return std::unexpected(std::move(pending));
}

void FfmpegEncoder::set_bitrate(std::uint32_t kbps) {
  const std::uint32_t target = std::max<std::uint32_t>(kbps, 1000);
  if (target == bitrate_kbps_) return;
  bitrate_kbps_ = target;
  bitrate_pending_ = true;
}

std::string FfmpegEncoder::encoder_name() const {
  if (!state_) return fmt::format("{} (not opened)", platform::codec_printed_name(params_.codec));
  return name_;
}

std::string FfmpegEncoder::frame_path_description() const {
  if (!state_) return "not opened yet";
  if (state_->path == EncoderFramePath::ZeroCopy)
    return name_ + " zero-copy (D3D11 BGRA -> video processor NV12 -> NVENC)";
  return name_ + " system-memory NV12 (GPU read-back / swscale)";
}

std::expected<void, PlatformError> FfmpegEncoder::frame_buffer() {
  State& st = *state_;
  // The picture of the previous call is written again unless the encoder still holds it: a new
  // buffer per picture costs page faults on every frame.
  if (st.frame->format != st.sw_format || st.frame->width != st.ctx->width || st.frame->height != st.ctx->height ||
      !st.frame->buf[0]) {
    av_frame_unref(st.frame);
    st.frame->format = st.sw_format;
    st.frame->width = st.ctx->width;
    st.frame->height = st.ctx->height;
    if (int rc = av_frame_get_buffer(st.frame, 32); rc < 0)
      return std::unexpected(step_error("av_frame_get_buffer", rc));
  } else if (int rc = av_frame_make_writable(st.frame); rc < 0) {
    return std::unexpected(step_error("av_frame_make_writable", rc));
  }
  return {};
}

std::expected<void, PlatformError> FfmpegEncoder::fill_from_read_back(const platform::GpuPicture& picture) {
  State& st = *state_;
  if (st.read_back != State::ReadBack::Bgra) {
    if (auto r = frame_buffer(); !r) return r;
    auto done = hook_->read_back_converted(picture, st.frame);
    if (!done) return std::unexpected(std::move(done.error()));
    if (!done->unavailable) {
      if (st.read_back == State::ReadBack::Undecided)
        CV_LOG_INFO(kEncoderLog, fmt::format("{}: GPU pictures converted to {} on the GPU before the read-back", name_,
                                             av_get_pix_fmt_name(st.sw_format)));
      st.read_back = State::ReadBack::Converted;
      return {};
    }
    CV_LOG_INFO(kEncoderLog, fmt::format("{}: GPU pictures read back as BGRA and converted by swscale ({})", name_,
                                         done->unavailable->display()));
    st.read_back = State::ReadBack::Bgra;
  }
  auto copy = hook_->read_back(picture);
  if (!copy) return std::unexpected(std::move(copy.error()));
  return fill_from_bgra(*copy, true);
}

std::expected<void, PlatformError> FfmpegEncoder::fill_from_bgra(const platform::VideoFrame& f, bool fit) {
  State& st = *state_;
  const auto* buf = f.bgra();
  if (auto bad = check_bgra_layout(f.width, f.height, f.stride, buf ? buf->size() : 0))
    return std::unexpected(PlatformError::other(*bad));
  if (f.stride > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
      f.width > static_cast<std::uint32_t>(std::numeric_limits<int>::max() / 4) ||
      f.height > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
    return std::unexpected(PlatformError::other("BGRA frame too large"));
  if (auto r = frame_buffer(); !r) return r;
  FitRect place{0, 0, st.ctx->width, st.ctx->height};
  if (fit) place = fit_rect(f.width, f.height, static_cast<std::uint32_t>(st.ctx->width),
                            static_cast<std::uint32_t>(st.ctx->height));
  const int dw = place.right - place.left, dh = place.bottom - place.top;
  if (dw != st.ctx->width || dh != st.ctx->height) fill_black(st.frame);
  if (!st.sws || st.sws_w != f.width || st.sws_h != f.height || st.sws_dw != dw || st.sws_dh != dh) {
    sws_freeContext(st.sws);
    st.sws = make_scaler(f.width, f.height, dw, dh, st.sw_format, st.scaler_threads);
    st.sws_w = st.sws ? f.width : 0;
    st.sws_h = st.sws ? f.height : 0;
    st.sws_dw = st.sws ? dw : 0;
    st.sws_dh = st.sws ? dh : 0;
    if (!st.sws) return std::unexpected(PlatformError::other("sws_getContext failed"));
    const int* coef = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(st.sws, coef, 1, coef, 0, 0, 1 << 16, 1 << 16);
  }
  // The picture as a frame that borrows the caller's buffer, and the target as a frame that
  // borrows the placed part of the encoder's frame, so the scaler's rows can be split over its
  // threads.
  AVFrame* src = st.source;
  av_frame_unref(src);
  src->format = AV_PIX_FMT_BGRA;
  src->width = static_cast<int>(f.width);
  src->height = static_cast<int>(f.height);
  src->data[0] = const_cast<std::uint8_t*>(buf->data());
  src->linesize[0] = static_cast<int>(f.stride);
  src->buf[0] = av_buffer_create(src->data[0], buf->size(), [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
  if (!src->buf[0]) return std::unexpected(PlatformError::other("av_buffer_create failed"));
  AVFrame* dst = st.placed;
  av_frame_unref(dst);
  dst->format = st.sw_format;
  dst->width = dw;
  dst->height = dh;
  // Both corners are even, so the chroma planes start on whole samples (NV12's pairs included).
  const bool planar = st.sw_format == AV_PIX_FMT_YUV420P;
  dst->data[0] = st.frame->data[0] + static_cast<std::ptrdiff_t>(place.top) * st.frame->linesize[0] + place.left;
  for (int p = 1; p < (planar ? 3 : 2); ++p)
    dst->data[p] = st.frame->data[p] + static_cast<std::ptrdiff_t>(place.top / 2) * st.frame->linesize[p] +
                   (planar ? place.left / 2 : place.left);
  for (int p = 0; p < 3; ++p) dst->linesize[p] = st.frame->linesize[p];
  dst->buf[0] = av_buffer_create(st.frame->data[0], 1, [](void*, std::uint8_t*) {}, nullptr, 0);
  if (!dst->buf[0]) {
    av_frame_unref(src);
    return std::unexpected(PlatformError::other("av_buffer_create failed"));
  }
  const int rc = sws_scale_frame(st.sws, dst, src);
  av_frame_unref(dst);
  av_frame_unref(src);
  if (rc < 0) return std::unexpected(step_error("sws_scale_frame", rc));
  return {};
}

std::expected<std::vector<platform::EncodedFrame>, PlatformError> FfmpegEncoder::encode_frame(
    const platform::VideoFrame& f, bool force_keyframe) {
  const platform::GpuPicture* gpu = f.gpu();
  const void* device = gpu && hook_ ? hook_->device_of(*gpu) : nullptr;
  if (state_ && state_->path == EncoderFramePath::ZeroCopy && device && device != state_->device) {
    CV_LOG_INFO(kEncoderLog, "capture device changed; re-opening the video encoder on it");
    state_.reset();
    hook_->reset();
  }
  if (!state_) {
    if (auto r = open(device); !r) return std::unexpected(r.error());
  }
  State& st = *state_;
  if (bitrate_pending_) {
    bitrate_pending_ = false;
    const EncoderPlan plan = plan_encoder(name_, bitrate_kbps_, params_.fps, st.device != nullptr, options_);
    st.ctx->bit_rate = plan.bit_rate;
    st.ctx->rc_max_rate = plan.bit_rate;
    st.ctx->rc_buffer_size = plan.rc_buffer_size;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const PictureRoute route = picture_route(f.bgra() != nullptr, device != nullptr, st.path);
  if (route == PictureRoute::ZeroCopy || st.frame->hw_frames_ctx) av_frame_unref(st.frame);
  switch (route) {
    case PictureRoute::Scale:
      if (auto r = fill_from_bgra(f, false); !r) return std::unexpected(r.error());
      break;
    case PictureRoute::ReadBack:
      if (auto r = fill_from_read_back(*gpu); !r) return std::unexpected(r.error());
      break;
    case PictureRoute::ZeroCopy:
      if (auto r = hook_->fill_frame(st.ctx, st.frame, *gpu, params_.width, params_.height, st.path); !r)
        return std::unexpected(r.error());
      break;
    case PictureRoute::Refused: return std::unexpected(PlatformError::other("GPU frame of unknown type"));
  }
  st.frame->pts = static_cast<std::int64_t>(f.timestamp);
  set_frame_keyframe(st.frame, force_keyframe);
  st.frame->color_range = AVCOL_RANGE_MPEG;
  st.frame->colorspace = AVCOL_SPC_BT709;
  if (int rc = avcodec_send_frame(st.ctx, st.frame); rc < 0) return std::unexpected(step_error("avcodec_send_frame", rc));
  st.sent_any = true;
  std::vector<platform::EncodedFrame> out;
  for (;;) {
    const int rc = avcodec_receive_packet(st.ctx, st.packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return std::unexpected(step_error("avcodec_receive_packet", rc));
    platform::EncodedFrame e;
    e.data.assign(st.packet->data, st.packet->data + st.packet->size);
    e.timestamp = st.packet->pts == AV_NOPTS_VALUE ? f.timestamp : static_cast<std::uint64_t>(st.packet->pts);
    e.keyframe = (st.packet->flags & AV_PKT_FLAG_KEY) != 0;
    out.push_back(std::move(e));
    av_packet_unref(st.packet);
  }
  const auto t2 = std::chrono::steady_clock::now();
  const auto us = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(t2 - t0).count());
  for (auto& e : out) e.encode_us = static_cast<std::uint32_t>(std::min<std::int64_t>(us, UINT32_MAX));
  return out;
}

}  // namespace cv::video::ff
