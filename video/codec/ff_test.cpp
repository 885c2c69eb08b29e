#include "video/codec/ff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace cv::video::ff {
namespace {

std::string line(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = format_line(nullptr, level, fmt, ap);
  va_end(ap);
  return s;
}

TEST(FfmpegFormats, TheHardwareFormatOrNone) {
  const AVPixelFormat d3d[] = {AV_PIX_FMT_D3D11VA_VLD, AV_PIX_FMT_D3D11, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
  const AVPixelFormat sw_only[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_NONE};
  const AVPixelFormat empty[] = {AV_PIX_FMT_NONE};
  // Past the end marker nothing counts.
  const AVPixelFormat after_end[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE, AV_PIX_FMT_D3D11, AV_PIX_FMT_NONE};
  struct Case {
    const AVPixelFormat* offered;
    AVPixelFormat want;
  };
  for (const auto& c : std::vector<Case>{{d3d, AV_PIX_FMT_D3D11},
                                         {sw_only, AV_PIX_FMT_NONE},
                                         {empty, AV_PIX_FMT_NONE},
                                         {after_end, AV_PIX_FMT_NONE},
                                         {nullptr, AV_PIX_FMT_NONE}})
    EXPECT_EQ(pick_hw_format(c.offered, AV_PIX_FMT_D3D11), c.want);
}

TEST(FfmpegLog, LevelsAreForwardedOrDropped) {
  struct Case {
    int level;
    std::optional<log::Level> want;
  };
  for (const auto& c : std::vector<Case>{{AV_LOG_PANIC, log::Level::Warn},
                                         {AV_LOG_FATAL, log::Level::Warn},
                                         {AV_LOG_ERROR, log::Level::Warn},
                                         {17, log::Level::Debug},
                                         {AV_LOG_WARNING, log::Level::Debug},
                                         {25, std::nullopt},
                                         {AV_LOG_INFO, std::nullopt},
                                         {AV_LOG_DEBUG, std::nullopt}})
    EXPECT_EQ(forwarded_level(c.level), c.want) << c.level;
}

TEST(FfmpegLog, LinesAreTrimmedAndCut) {
  EXPECT_EQ(line(AV_LOG_WARNING, "concealing %d errors\n", 3), "concealing 3 errors");
  const std::string long_text(3000, 'x');
  EXPECT_EQ(line(AV_LOG_ERROR, "%s", long_text.c_str()), std::string(1023, 'x'));
  EXPECT_EQ(line(AV_LOG_ERROR, "bad \xff byte \t \n"), "bad \xEF\xBF\xBD byte");
}

TEST(FfmpegHelpers, ErrorTextsAndDictionaries) {
  EXPECT_EQ(error_text(AVERROR(EAGAIN)), "Resource temporarily unavailable (-11)");
  EXPECT_EQ(step_error("avcodec_send_packet", AVERROR_INVALIDDATA).display(),
            "avcodec_send_packet: Invalid data found when processing input (-1094995529)");
  AVDictionary* d = nullptr;
  set_dict_option(&d, "preset", "p2");
  set_dict_option(&d, "tune", "ull");
  set_dict_option(&d, "preset", "p4");  // set again: one key
  auto keys = dict_keys(d);
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"preset", "tune"}));
  av_dict_free(&d);
  EXPECT_TRUE(dict_keys(nullptr).empty());
}

// The decoder converts into buffers of bgra_stride() rows with kBgraSpill behind them, as here.
// For the formats decoders give and widths around the scaler's pixel groups, every pixel must
// be written (with tight rows, yuv420p at 70 wide kept its last 6 columns unwritten), and what
// it writes past the end must fit in that room (one installed here wrote 60 bytes past a
// 1-pixel-wide yuv420p picture with tight rows).
TEST(FfmpegScaler, ItWritesAllOfADecoderPictureAndPastItOnlyIntoTheRoomLeft) {
  constexpr std::uint8_t kMark = 0xA5;
  std::size_t worst = 0;
  for (AVPixelFormat from : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_NV12,
                             AV_PIX_FMT_YUV420P10LE}) {
    for (int threads : {1, 4}) {
      for (int h : {1, 2, 4, 7}) {
        // The threaded cases start at four rows: fewer leave next to nothing to split into
        // slices, and under wine each scaler's threads take milliseconds to start.
        if (threads > 1 && h < 4) continue;
        for (int w = 1; w <= 70; ++w) {
          SCOPED_TRACE(::testing::Message() << av_get_pix_fmt_name(from) << " " << w << "x" << h << ", " << threads
                                            << " threads");
          SwsContext* sws = make_scaler(w, h, from, w, h, AV_PIX_FMT_BGRA, threads);
          ASSERT_NE(sws, nullptr);
          AVFrame* src = av_frame_alloc();
          src->format = from;
          src->width = w;
          src->height = h;
          ASSERT_GE(av_frame_get_buffer(src, 0), 0);
          for (int p = 0; p < AV_NUM_DATA_POINTERS && src->buf[p]; ++p)
            std::memset(src->buf[p]->data, 0x40, src->buf[p]->size);
          const std::size_t stride = bgra_stride(static_cast<std::uint32_t>(w));
          const std::size_t bytes = stride * h;
          // Four times the room, so that a scaler that writes further shows how far.
          std::vector<std::uint8_t> buf(bytes + 4 * kBgraSpill, kMark);
          AVFrame* dst = av_frame_alloc();
          EXPECT_TRUE(scale_into_bgra(sws, dst, src, buf.data(), bytes, static_cast<int>(stride)));
          av_frame_free(&dst);
          av_frame_free(&src);
          sws_freeContext(sws);
          int unwritten = 0;  // a converted pixel is opaque
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) unwritten += buf[y * stride + x * 4 + 3] != 0xFF;
          EXPECT_EQ(unwritten, 0);
          std::size_t past = 0;
          for (std::size_t i = bytes; i < buf.size(); ++i)
            if (buf[i] != kMark) past = i - bytes + 1;
          EXPECT_LE(past, kBgraSpill);
          worst = std::max(worst, past);
        }
      }
    }
  }
  RecordProperty("most_bytes_written_past_the_end", static_cast<int>(worst));
}

}  // namespace
}  // namespace cv::video::ff
