#include "platform-windows/camera/webcam_logic.hpp"

#include <gtest/gtest.h>

namespace cv::platform::win::camera {
namespace {

constexpr std::uint64_t pack(std::uint32_t hi, std::uint32_t lo) { return std::uint64_t{hi} << 32 | lo; }

TEST(WebcamLogic, AskedFormatHasFloors) {
  struct Case {
    std::uint32_t w, h, fps;
    WantedFormat want;
  } const cases[] = {{0, 0, 0, {2, 2, 1}}, {1, 1, 1, {2, 2, 1}}, {1280, 720, 30, {1280, 720, 30}}, {3, 0, 2, {3, 2, 2}}};
  for (const auto& c : cases) {
    const auto got = wanted_format(c.w, c.h, c.fps);
    EXPECT_EQ(got.width, c.want.width) << c.w;
    EXPECT_EQ(got.height, c.want.height) << c.h;
    EXPECT_EQ(got.fps, c.want.fps) << c.fps;
  }
}

TEST(WebcamLogic, NativeTypesComeFromThePackedSizeAndRate) {
  struct Case {
    const char* what;
    std::uint64_t size;
    std::optional<std::uint64_t> rate;
    std::uint32_t w, h;
    float fps;
  } const cases[] = {
      {"30/1", pack(1280, 720), pack(30, 1), 1280, 720, 30.0f},
      {"NTSC rate", pack(640, 480), pack(30000, 1001), 640, 480, 30000.0f / 1001.0f},
      {"denominator 0 counts as 1", pack(320, 240), pack(15, 0), 320, 240, 15.0f},
      {"no rate is 30 fps", pack(1920, 1080), std::nullopt, 1920, 1080, 30.0f},
      {"largest values", pack(0xFFFFFFFFu, 0xFFFFFFFFu), pack(60, 2), 0xFFFFFFFFu, 0xFFFFFFFFu, 30.0f},
  };
  for (const auto& c : cases) {
    const auto t = native_video_type(7, true, c.size, c.rate);
    EXPECT_EQ(t.index, 7u) << c.what;
    EXPECT_TRUE(t.compressed) << c.what;
    EXPECT_EQ(t.width, c.w) << c.what;
    EXPECT_EQ(t.height, c.h) << c.what;
    EXPECT_FLOAT_EQ(t.fps, c.fps) << c.what;
  }
  EXPECT_FALSE(native_video_type(0, false, pack(2, 2), std::nullopt).compressed);
}

TEST(WebcamLogic, ANtscRateSatisfiesThirtyAndBeatsAnMjpegTypeOfTheSameSize) {
  // The types as a camera lists them: raw at 29.97, MJPEG at 30, raw at 15, all 1280x720.
  const std::vector<NativeVideoType> types = {native_video_type(0, false, pack(1280, 720), pack(15, 1)),
                                              native_video_type(1, true, pack(1280, 720), pack(30, 1)),
                                              native_video_type(2, false, pack(1280, 720), pack(30000, 1001))};
  const auto asked = wanted_format(1280, 720, 30);
  const auto chosen = choose_native_type(types, asked.width, asked.height, asked.fps);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->index, 2u);
  EXPECT_EQ(webcam_description("USB Kamera", chosen, asked), "USB Kamera 1280x720 @ 30 fps (raw), asked 1280x720 @ 30");
}

TEST(WebcamLogic, PlainlyLockedPicturesAreBottomUpOnlyWithANegativeStride) {
  EXPECT_FALSE(bottom_up(std::nullopt));
  EXPECT_FALSE(bottom_up(0));
  EXPECT_FALSE(bottom_up(5120));
  EXPECT_TRUE(bottom_up(-5120));
  EXPECT_TRUE(bottom_up(-1));
}

TEST(WebcamLogic, OnlyPicturesThatFitABufferAreRead) {
  struct Case {
    std::uint32_t w, h;
    bool fits;
  } const cases[] = {
      {1920, 1080, true},
      {0, 1080, false},
      {1920, 0, false},
      {0x3FFFFFFFu, 1, true},             // 4 bytes short of 4 GiB
      {0x40000000u, 1, false},            // 4 GiB
      {0x8000u, 0x7FFFu, true},
      {0x8000u, 0x8000u, false},          // 4 GiB
      {0x80000000u, 0x80000000u, false},  // 2^64 bytes: a 64-bit product wraps to 0
      {0xFFFFFFFFu, 0xFFFFFFFFu, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(picture_fits_a_buffer(c.w, c.h), c.fits) << c.w << "x" << c.h;
    // A product checked for overflow agrees.
    std::uint64_t bytes = 0;
    const bool wrapped = __builtin_mul_overflow(std::uint64_t{c.w} * 4, std::uint64_t{c.h}, &bytes);
    EXPECT_EQ(c.fits, !wrapped && bytes > 0 && bytes <= 0xFFFFFFFFu) << c.w << "x" << c.h;
  }
}

TEST(WebcamLogic, DescriptionsOfAnOpening) {
  const auto mjpeg = native_video_type(3, true, pack(1920, 1080), pack(60, 1));
  EXPECT_EQ(webcam_description("Cam", mjpeg, wanted_format(0, 0, 0)), "Cam 1920x1080 @ 60 fps (MJPEG), asked 2x2 @ 1");
  EXPECT_EQ(webcam_description("Cam", std::nullopt, wanted_format(640, 480, 30)), "Cam (default format)");
}

TEST(WebcamLogic, TextsOfFailedCalls) {
  struct Case {
    std::string_view description;
    std::uint32_t hr;
    const char* want;
  } const cases[] = {
      {"Access is denied.\r\n", 0x80070005u, "Access is denied. (0x80070005)"},
      {"The request is invalid in the current state. ", 0xC00D36B2u, "The request is invalid in the current state. (0xC00D36B2)"},
      {"", 0xC00D3E85u, "0xC00D3E85"},
      {" \r\n", 0x8000FFFFu, "0x8000FFFF"},
      {"Stopped", 0x00000001u, "Stopped (0x00000001)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windows_call_text(c.description, static_cast<std::int32_t>(c.hr)), c.want) << c.want;
}

TEST(WebcamLogic, Utf16NamesMustPairTheirSurrogates) {
  struct Case {
    std::u16string units;
    bool valid;
  } const cases[] = {
      {u"", true},
      {u"Integrated Webcam", true},
      {u"Kamera \xD83D\xDCF7", true},
      {u"lone high \xD83D", false},
      {u"\xD83D then text", false},
      {u"lone low \xDCF7 here", false},
      {u"two highs \xD83D\xD83D\xDCF7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf16(c.units), c.valid) << c.units.size();
}

}  // namespace
}  // namespace cv::platform::win::camera
