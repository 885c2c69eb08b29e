#include "video/codec/decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <limits>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "base/log.hpp"
#include "video/codec/ff.hpp"

namespace cv::video::ff {
namespace {

constexpr std::string_view kDecoderLog = "video::decoder";
// Beyond any size a stream is negotiated at; a stream without a size is held to it.
constexpr std::uint32_t kMaxSide = 16384;

AVCodecID codec_id(platform::VideoCodec c) {
  switch (c) {
    case platform::VideoCodec::H264: return AV_CODEC_ID_H264;
    case platform::VideoCodec::Hevc: return AV_CODEC_ID_HEVC;
    case platform::VideoCodec::Av1: return AV_CODEC_ID_AV1;
  }
  return AV_CODEC_ID_H264;
}

// Decoded pictures to BGRA on up to eight threads.
SwsContext* make_bgra_scaler(int w, int h, AVPixelFormat from) {
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  return ff::make_scaler(w, h, from, w, h, AV_PIX_FMT_BGRA, threads);
}

}  // namespace

struct FfmpegDecoder::State {
  platform::StreamParams params;
  std::string name;
  std::shared_ptr<DecoderHwHook> hw;  // none: a software decoder
  bool picture_seen = false;
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  AVFrame* target = nullptr;  // wraps the picture buffer being written
  SwsContext* sws = nullptr;
  int sws_format = -1, sws_w = 0, sws_h = 0;
  // Picture buffers the caller has let go of are written again: a fresh 8 MB buffer per 1080p
  // picture costs more in page faults and zero-filling than the conversion into it.
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> buffers;

  std::shared_ptr<std::vector<std::uint8_t>> picture_buffer(std::size_t bytes) {
    for (auto& b : buffers) {
      if (b.use_count() == 1 && b->size() == bytes) {
        std::atomic_thread_fence(std::memory_order_acquire);  // the last reader's release comes first
        return b;
      }
    }
    std::erase_if(buffers, [&](const auto& b) { return b.use_count() == 1; });  // a size of the past
    // Room behind the picture's bytes for what the scaler writes past its last row; the
    // picture's size does not count it.
    auto b = std::make_shared<std::vector<std::uint8_t>>();
    b->reserve(bytes + ff::kBgraSpill);
    b->resize(bytes);
    if (buffers.size() < kKeptBuffers) buffers.push_back(b);
    return b;
  }
  static constexpr std::size_t kKeptBuffers = 4;

  ~State() {
    sws_freeContext(sws);
    av_frame_free(&target);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
  }
};

FfmpegDecoder::FfmpegDecoder(std::unique_ptr<State> st) : st_(std::move(st)) {}
FfmpegDecoder::~FfmpegDecoder() = default;

bool FfmpegDecoder::is_hardware() const { return st_->hw != nullptr; }
std::string FfmpegDecoder::decoder_name() const { return st_->name; }

std::expected<std::unique_ptr<FfmpegDecoder::State>, PlatformError> FfmpegDecoder::open_sw_state(
    const platform::StreamParams& params) {
  ffmpeg_init();
  const AVCodec* codec = avcodec_find_decoder(codec_id(params.codec));
  if (!codec) return std::unexpected(PlatformError::device_not_found("FFmpeg software decoder"));
  auto st = std::make_unique<State>();
  st->params = params;
  st->ctx = avcodec_alloc_context3(codec);
  if (!st->ctx) return std::unexpected(PlatformError::other("avcodec_alloc_context3 failed"));
  st->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  st->ctx->thread_count = 8;
  st->ctx->thread_type = FF_THREAD_SLICE;
  if (int rc = avcodec_open2(st->ctx, codec, nullptr); rc < 0)
    return std::unexpected(step_error("avcodec_open2(sw decoder)", rc));
  st->packet = av_packet_alloc();
  if (!st->packet) return std::unexpected(PlatformError::other("av_packet_alloc failed"));
  st->frame = av_frame_alloc();
  if (!st->frame) return std::unexpected(PlatformError::other("av_frame_alloc failed"));
  st->target = av_frame_alloc();
  if (!st->target) return std::unexpected(PlatformError::other("av_frame_alloc failed"));
  st->name = fmt::format("{} (software)", codec->name);
  return st;
}

std::expected<std::unique_ptr<FfmpegDecoder>, PlatformError> FfmpegDecoder::open_software(
    const platform::StreamParams& params) {
  auto st = open_sw_state(params);
  if (!st) return std::unexpected(std::move(st.error()));
  return std::unique_ptr<FfmpegDecoder>(new FfmpegDecoder(std::move(*st)));
}

std::expected<std::unique_ptr<FfmpegDecoder>, PlatformError> FfmpegDecoder::open_hardware(
    const platform::StreamParams& params, std::shared_ptr<DecoderHwHook> hook) {
  ffmpeg_init();
  auto try_open = [&]() -> std::expected<std::unique_ptr<State>, PlatformError> {
    const AVCodec* codec = avcodec_find_decoder_by_name(std::string(platform::codec_ffmpeg_name(params.codec)).c_str());
    if (!codec) return std::unexpected(PlatformError::device_not_found("FFmpeg native decoder"));
    auto st = std::make_unique<State>();
    st->params = params;
    st->ctx = avcodec_alloc_context3(codec);
    if (!st->ctx) return std::unexpected(PlatformError::other("avcodec_alloc_context3 failed"));
    if (auto r = hook->attach(st->ctx); !r) return std::unexpected(r.error());
    st->ctx->extra_hw_frames = 4;
    st->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    st->ctx->thread_count = 1;
    if (int rc = avcodec_open2(st->ctx, codec, nullptr); rc < 0)
      return std::unexpected(step_error("avcodec_open2(hw decoder)", rc));
    st->packet = av_packet_alloc();
    if (!st->packet) return std::unexpected(PlatformError::other("av_packet_alloc failed"));
    st->frame = av_frame_alloc();
    if (!st->frame) return std::unexpected(PlatformError::other("av_frame_alloc failed"));
    st->target = av_frame_alloc();
    if (!st->target) return std::unexpected(PlatformError::other("av_frame_alloc failed"));
    st->name = fmt::format("{} ({})", platform::codec_ffmpeg_name(params.codec), hook->description());
    st->hw = hook;
    return st;
  };
  auto st = hook ? try_open() : std::unexpected(PlatformError::unsupported("hardware decoding"));
  if (!st) {
    CV_LOG_WARN(kDecoderLog, fmt::format("D3D11VA decoder unavailable ({}); using software decode", st.error().display()));
    return open_software(params);
  }
  return std::unique_ptr<FfmpegDecoder>(new FfmpegDecoder(std::move(*st)));
}

std::expected<std::optional<platform::VideoFrame>, PlatformError> FfmpegDecoder::decode_packet(
    std::span<const std::uint8_t> bytes) {
  State& st = *st_;
  av_packet_unref(st.packet);
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - AV_INPUT_BUFFER_PADDING_SIZE))
    return std::unexpected(PlatformError::other("packet too large"));
  if (int rc = av_new_packet(st.packet, static_cast<int>(bytes.size())); rc < 0)
    return std::unexpected(step_error("av_new_packet", rc));
  if (!bytes.empty()) std::memcpy(st.packet->data, bytes.data(), bytes.size());
  if (int rc = avcodec_send_packet(st.ctx, st.packet); rc < 0 && rc != AVERROR(EAGAIN))
    return std::unexpected(step_error("avcodec_send_packet", rc));
  std::optional<platform::VideoFrame> picture;
  for (;;) {
    const int rc = avcodec_receive_frame(st.ctx, st.frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return std::unexpected(step_error("avcodec_receive_frame", rc));
    AVFrame* f = st.frame;
    if ((f->flags & AV_FRAME_FLAG_CORRUPT) || f->decode_error_flags) {
      // A picture patched over damaged data is no picture of the stream: shown, it would pass
      // for a healthy one while the stream stays broken.
      const int flags = f->decode_error_flags;
      av_frame_unref(f);
      return std::unexpected(PlatformError::other(fmt::format("decoded picture is damaged (error flags {})", flags)));
    }
    const std::uint32_t w = static_cast<std::uint32_t>(std::max(f->width, 0));
    const std::uint32_t h = static_cast<std::uint32_t>(std::max(f->height, 0));
    const std::uint32_t max_w = st.params.width ? st.params.width : kMaxSide;
    const std::uint32_t max_h = st.params.height ? st.params.height : kMaxSide;
    if (w == 0 || h == 0 || w > max_w || h > max_h) {
      av_frame_unref(f);
      return std::unexpected(
          PlatformError::other(fmt::format("decoded picture {}x{} does not fit the stream's {}x{}", w, h, max_w, max_h)));
    }
    platform::VideoFrame out;
    out.width = w;
    out.height = h;
    out.timestamp = f->pts == AV_NOPTS_VALUE ? 0 : static_cast<std::uint64_t>(f->pts);
    if (st.hw && st.hw->is_hw_frame(f)) {
      st.picture_seen = true;
      auto pic = st.hw->take_picture(f);
      av_frame_unref(f);
      if (!pic) return std::unexpected(pic.error());
      out.data = std::move(*pic);
    } else {
      if (!st.sws || st.sws_format != f->format || st.sws_w != f->width || st.sws_h != f->height) {
        sws_freeContext(st.sws);
        st.sws = make_bgra_scaler(f->width, f->height, static_cast<AVPixelFormat>(f->format));
        if (!st.sws) {
          st.sws_format = -1;
          av_frame_unref(f);
          return std::unexpected(PlatformError::other("sws_getContext failed for decoded picture"));
        }
        st.sws_format = f->format;
        st.sws_w = f->width;
        st.sws_h = f->height;
        const int* coef = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(st.sws, coef, 0, coef, 1, 0, 1 << 16, 1 << 16);
      }
      const std::size_t stride = bgra_stride(w);
      auto buf = st.picture_buffer(stride * h);
      auto scaled = scale_into_bgra(st.sws, st.target, f, buf->data(), buf->size(), static_cast<int>(stride));
      av_frame_unref(f);
      if (!scaled) return std::unexpected(std::move(scaled.error()));
      out.stride = stride;
      out.data = platform::BgraBuffer(std::move(buf));
    }
    picture = std::move(out);  // only the newest picture of this packet is kept
  }
  return picture;
}

std::expected<std::optional<platform::VideoFrame>, PlatformError> FfmpegDecoder::decode(
    std::span<const std::uint8_t> packet) {
  auto r = decode_packet(packet);
  if (r || !st_->hw || st_->picture_seen) return r;
  CV_LOG_WARN(kDecoderLog, fmt::format("D3D11VA decode failed before the first picture ({}); switching to software",
                                r.error().display()));
  auto sw = open_sw_state(st_->params);
  if (!sw) return std::unexpected(std::move(sw.error()));
  st_ = std::move(*sw);
  return decode_packet(packet);
}

}  // namespace cv::video::ff
