#include "video/cursor.hpp"

#include <gtest/gtest.h>

namespace cv::video {
namespace {

TEST(PointerShape, MonochromeHalvesItsHeight) {
  // 32 x 64 AND/XOR masks, 4 bytes a row: first pixel of the top row black, second white,
  // third transparent, fourth grey.
  std::vector<std::uint8_t> buf(4 * 64, 0);
  buf[0] = 0x30;        // AND bits of pixels 2 and 3
  buf[32 * 4] = 0x50;   // XOR bits of pixels 1 and 3
  auto s = convert_pointer_shape({1, 32, 64, 4, 3, 5}, buf);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->width, 32u);
  EXPECT_EQ(s->height, 32u);
  EXPECT_EQ(s->rgba.size(), 32u * 32 * 4);
  EXPECT_EQ(s->hot_x, 3);
  const std::vector<std::uint8_t> first(s->rgba.begin(), s->rgba.begin() + 16);
  EXPECT_EQ(first, (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 0, 128, 128, 128, 255}));
}

TEST(PointerShape, ColourKindsAndRefusals) {
  // Two pixels in a padded row of 12 bytes: BGRA (10, 20, 30, 40) and black with alpha 255.
  const std::vector<std::uint8_t> buf = {10, 20, 30, 40, 0, 0, 0, 255, 9, 9, 9, 9};
  EXPECT_EQ(convert_pointer_shape({2, 2, 1, 12}, buf)->rgba, (std::vector<std::uint8_t>{30, 20, 10, 40, 0, 0, 0, 255}));
  EXPECT_EQ(convert_pointer_shape({4, 2, 1, 12}, buf)->rgba, (std::vector<std::uint8_t>{30, 20, 10, 255, 0, 0, 0, 0}));
  struct Bad {
    PointerShapeInfo info;
    std::size_t size;
  };
  for (const auto& b : std::vector<Bad>{{{2, 0, 1, 12}, 12},
                                        {{2, 4, 1, 12}, 16},            // pitch shorter than a row
                                        {{2, 2, 2, 12}, 12},            // two rows, one row of bytes
                                        {{2, 0x40000000, 4, 0}, 12},    // 4 x width wraps 32 bits
                                        {{1, 8, 1, 1}, 2},              // a monochrome shape needs two rows
                                        {{1, 8, 4, 1}, 3},
                                        {{1, 64, 2, 1}, 2},             // a row of bits shorter than the width
                                        {{3, 2, 1, 12}, 12}}) {
    std::vector<std::uint8_t> data(b.size);
    EXPECT_FALSE(convert_pointer_shape(b.info, data)) << b.info.type << " " << b.info.width << "x" << b.info.height;
  }
}

TEST(PointerShape, Premultiply) {
  platform::CursorShapeImage s{{255, 128, 0, 128, 9, 9, 9, 0}, 2, 1, 0, 0};
  EXPECT_EQ(*premultiply_cursor(s), (std::vector<std::uint8_t>{0, 64, 128, 128, 0, 0, 0, 0}));
  platform::CursorShapeImage big{std::vector<std::uint8_t>(32 * 32 * 4 + 10, 255), 32, 32, 0, 0};
  EXPECT_EQ(premultiply_cursor(big)->size(), 4096u);
  platform::CursorShapeImage short_one{std::vector<std::uint8_t>(4095), 32, 32, 0, 0};
  EXPECT_FALSE(premultiply_cursor(short_one));
  EXPECT_FALSE(premultiply_cursor({{}, 0, 0, 0, 0}));
  EXPECT_FALSE(premultiply_cursor({std::vector<std::uint8_t>(16), 0x80000000u, 2, 0, 0}));
}

TEST(CursorSerials, NeverRepeatAcrossReopens) {
  CursorTracker t;
  t.new_shape({{1, 2, 3, 4}, 1, 1, 0, 0});
  auto first = t.update(0.5f, 0.5f, true);
  ASSERT_TRUE(first && first->shape);
  EXPECT_EQ(first->serial, 1u);
  EXPECT_FALSE(t.update(0.5f, 0.5f, true));  // nothing changed
  auto moved = t.update(0.6f, 0.5f, true);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->shape);
  EXPECT_EQ(moved->serial, 1u);

  // A re-open sends the pointer again; a shape converted after it gets a serial the partner
  // has not seen, so it replaces the one it shows.
  t.reopened();
  auto again = t.update(0.6f, 0.5f, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->shape);
  EXPECT_EQ(again->serial, 1u);
  t.new_shape({{5, 6, 7, 8}, 1, 1, 0, 0});
  auto fresh = t.update(0.6f, 0.5f, true);
  ASSERT_TRUE(fresh && fresh->shape);
  EXPECT_EQ(fresh->serial, 2u);
  EXPECT_EQ(fresh->shape->rgba, (std::vector<std::uint8_t>{5, 6, 7, 8}));
}

}  // namespace
}  // namespace cv::video
