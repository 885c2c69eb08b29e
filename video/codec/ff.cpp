#include "video/codec/ff.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "base/utf8.hpp"
#include "video/log_limit.hpp"

namespace cv::video::ff {
namespace {

std::uint64_t mono_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// One limiter for warnings and one for errors, shared by every FFmpeg thread.
std::mutex limit_mu;
LogLimiter warn_limit{1'000'000};
LogLimiter error_limit{1'000'000};

}  // namespace

void ffmpeg_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(ffmpeg_log_callback);
  });
}

std::optional<log::Level> forwarded_level(int level) {
  if (level > AV_LOG_WARNING) return std::nullopt;
  if (level > AV_LOG_ERROR) return log::Level::Debug;
  return log::Level::Warn;
}

std::string format_line(void* avcl, int level, const char* fmt, va_list args) {
  char buf[1024];
  int print_prefix = 1;
  va_list copy;
  va_copy(copy, args);
  av_log_format_line2(avcl, level, fmt, copy, buf, sizeof buf, &print_prefix);
  va_end(copy);
  buf[sizeof buf - 1] = '\0';
  std::string line = to_valid_utf8(std::string_view(buf));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  return line;
}

void ffmpeg_log_callback(void* avcl, int level, const char* fmt, va_list args) {
  const auto out = forwarded_level(level);
  if (!out || !log::would_log(*out)) return;
  std::uint64_t held = 0;
  {
    std::lock_guard lk(limit_mu);
    auto& limiter = *out == log::Level::Warn ? error_limit : warn_limit;
    if (!limiter.allow(mono_us(), held)) return;
  }
  const std::string line = format_line(avcl, level, fmt, args);
  if (held > 0)
    log::event(*out, kTarget, line, "suppressed", held);
  else
    log::event(*out, kTarget, line);
}

std::string error_text(int code) {
  char buf[160] = {};
  if (av_strerror(code, buf, sizeof buf) < 0 && buf[0] == '\0')
    fmt::format_to_n(buf, sizeof buf - 1, "Error number {} occurred", code);
  return fmt::format("{} ({})", to_valid_utf8(std::string_view(buf)), code);
}

platform::PlatformError step_error(std::string_view step, int code) {
  return platform::PlatformError::other(fmt::format("{}: {}", step, error_text(code)));
}

void set_dict_option(AVDictionary** dict, const std::string& key, const std::string& value) {
  av_dict_set(dict, key.c_str(), value.c_str(), 0);
}

std::vector<std::string> dict_keys(const AVDictionary* dict) {
  std::vector<std::string> keys;
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 42, 100)
  for (const AVDictionaryEntry* e = nullptr; (e = av_dict_iterate(dict, e));) keys.push_back(to_valid_utf8(e->key));
#else
  for (const AVDictionaryEntry* e = nullptr; (e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX));)
    keys.push_back(to_valid_utf8(e->key));
#endif
  return keys;
}

void set_frame_keyframe(AVFrame* frame, bool key) {
#ifdef AV_FRAME_FLAG_KEY
  if (key)
    frame->flags |= AV_FRAME_FLAG_KEY;
  else
    frame->flags &= ~AV_FRAME_FLAG_KEY;
#else
  frame->key_frame = key ? 1 : 0;
#endif
  frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
}

bool frame_is_keyframe(const AVFrame* frame) {
#ifdef AV_FRAME_FLAG_KEY
  return (frame->flags & AV_FRAME_FLAG_KEY) != 0;
#else
  return frame->key_frame != 0;
#endif
}

std::expected<void, platform::PlatformError> scale_into_bgra(SwsContext* sws, AVFrame* target, const AVFrame* from,
                                                             std::uint8_t* to, std::size_t size, int stride) {
  av_frame_unref(target);
  target->format = AV_PIX_FMT_BGRA;
  target->width = from->width;
  target->height = from->height;
  target->data[0] = to;
  target->linesize[0] = stride;
  target->buf[0] = av_buffer_create(to, size, [](void*, std::uint8_t*) {}, nullptr, 0);
  if (!target->buf[0]) return std::unexpected(platform::PlatformError::other("av_buffer_create failed"));
  const int scaled = sws_scale_frame(sws, target, from);
  av_frame_unref(target);
  if (scaled < 0) return std::unexpected(step_error("sws_scale_frame", scaled));
  return {};
}

SwsContext* make_scaler(int sw, int sh, AVPixelFormat from, int dw, int dh, AVPixelFormat to, int threads) {
  SwsContext* c = sws_alloc_context();
  if (!c) return nullptr;
  if (av_opt_set_int(c, "srcw", sw, 0) < 0 || av_opt_set_int(c, "srch", sh, 0) < 0 ||
      av_opt_set_int(c, "src_format", from, 0) < 0 || av_opt_set_int(c, "dstw", dw, 0) < 0 ||
      av_opt_set_int(c, "dsth", dh, 0) < 0 || av_opt_set_int(c, "dst_format", to, 0) < 0 ||
      av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0) < 0 || av_opt_set_int(c, "threads", threads, 0) < 0 ||
      sws_init_context(c, nullptr, nullptr) < 0) {
    sws_freeContext(c);
    return nullptr;
  }
  return c;
}

AVPixelFormat pick_hw_format(const AVPixelFormat* offered, AVPixelFormat hw) {
  for (const AVPixelFormat* p = offered; p && *p != AV_PIX_FMT_NONE; ++p)
    if (*p == hw) return hw;
  return AV_PIX_FMT_NONE;
}

}  // namespace cv::video::ff
