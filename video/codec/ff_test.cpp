#include "video/codec/ff.hpp"

#include <gtest/gtest.h>

#include <algorithm>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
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

}  // namespace
}  // namespace cv::video::ff
