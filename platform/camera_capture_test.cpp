#include "platform/camera_capture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace cv::platform {
namespace {

struct ChoiceCase {
  std::vector<NativeVideoType> types;
  std::uint32_t w, h, fps;
  std::optional<std::uint32_t> index;
};
class NativeChoice : public testing::TestWithParam<ChoiceCase> {};
TEST_P(NativeChoice, ClosestFormatWins) {
  const auto c = GetParam();
  auto got = choose_native_type(c.types, c.w, c.h, c.fps);
  ASSERT_EQ(got.has_value(), c.index.has_value());
  if (got) EXPECT_EQ(got->index, *c.index);
}
const NativeVideoType k720{false, 0, 1280, 720, 30}, k360{false, 1, 640, 360, 30}, kMjpg1080{true, 2, 1920, 1080, 30},
    k480{false, 3, 640, 480, 30}, k720slow{false, 4, 1280, 720, 15}, kMjpg720{true, 5, 1280, 720, 30},
    k1080{false, 6, 1920, 1080, 30};
INSTANTIATE_TEST_SUITE_P(
    Table, NativeChoice,
    testing::Values(ChoiceCase{{}, 640, 360, 30, std::nullopt},
                    ChoiceCase{{k480}, 1920, 1080, 60, 3u},                      // a single type is taken
                    ChoiceCase{{k720, k360, kMjpg1080}, 640, 360, 30, 1u},       // exact
                    ChoiceCase{{k720, k360, kMjpg1080}, 1920, 1080, 30, 2u},     // only big enough one
                    ChoiceCase{{k480, k720}, 640, 360, 30, 0u},                  // aspect before area
                    ChoiceCase{{k720slow, kMjpg720}, 1280, 720, 30, 5u},         // fast enough before raw
                    ChoiceCase{{kMjpg720, k720}, 1280, 720, 30, 0u},             // raw before compressed
                    ChoiceCase{{k1080, k720}, 960, 540, 30, 0u},                 // nearest area, big enough
                    ChoiceCase{{k720, k720}, 1280, 720, 30, 0u},                 // earliest wins a tie
                    ChoiceCase{{k360, k720}, 0, 0, 0, 1u}));                     // floors: 2x2@1

// Three rows of one pixel each: row r holds the bytes r, r, r, r.
std::vector<std::uint8_t> rows3() { return {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}; }

TEST(WebcamRows, PlainBuffersCopyOrFlip) {
  const auto in = rows3();
  EXPECT_EQ(copy_webcam_rows(in.data(), in.size(), 1, 3, false), in);
  EXPECT_EQ(copy_webcam_rows(in.data(), in.size(), 1, 3, true),
            (std::vector<std::uint8_t>{2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0}));
}

TEST(WebcamRows, TwoDimensionalBuffersFollowTheirPitch) {
  // Rows of 8 bytes with the picture's 4 at the start; a negative pitch from the last row up.
  std::vector<std::uint8_t> padded = {0, 0, 0, 0, 9, 9, 9, 9, 1, 1, 1, 1, 9, 9, 9, 9, 2, 2, 2, 2, 9, 9, 9, 9};
  EXPECT_EQ(copy_webcam_rows_2d(padded.data(), 8, 1, 3), rows3());
  EXPECT_EQ(copy_webcam_rows_2d(padded.data() + 16, -8, 1, 3),
            (std::vector<std::uint8_t>{2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0}));
}

TEST(WebcamRows, ShortBuffersAreDroppedNotSentBlack) {
  const auto in = rows3();
  EXPECT_EQ(copy_webcam_rows(in.data(), in.size() - 1, 1, 3, false), std::nullopt);
  EXPECT_EQ(copy_webcam_rows(nullptr, 0, 1, 3, true), std::nullopt);
  EXPECT_EQ(copy_webcam_rows_2d(in.data(), 3, 1, 3), std::nullopt);   // pitch shorter than a row
  EXPECT_EQ(copy_webcam_rows_2d(in.data(), -3, 1, 3), std::nullopt);
  EXPECT_EQ(copy_webcam_rows_2d(nullptr, 4, 1, 3), std::nullopt);
  EXPECT_EQ(copy_webcam_rows(in.data(), in.size(), 0, 3, false), std::nullopt);
}

TEST(WebcamRows, APictureWhoseByteCountWrapsIsNotRead) {
  // 2^31 x 2^31 pictures of four bytes are 2^64 bytes: a count that wraps to nothing.
  const auto in = rows3();
  constexpr std::uint32_t kHuge = 0x8000'0000u;
  EXPECT_EQ(copy_webcam_rows(in.data(), in.size(), kHuge, kHuge, false), std::nullopt);
  EXPECT_EQ(copy_webcam_rows(in.data(), in.size(), kHuge, kHuge, true), std::nullopt);
  EXPECT_EQ(copy_webcam_rows_2d(in.data(), std::numeric_limits<std::int64_t>::max(), kHuge, kHuge), std::nullopt);
  EXPECT_EQ(copy_webcam_rows_2d(in.data(), std::numeric_limits<std::int64_t>::min(), kHuge, kHuge), std::nullopt);
}

}  // namespace
}  // namespace cv::platform
