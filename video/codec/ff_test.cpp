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
