#include "camera/nv12.hpp"
#include "camera/nv12_reference_for_test.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace cv::camera {
namespace {

std::vector<std::uint8_t> bgra(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < out.size(); i += 4) {
    out[i] = b;
    out[i + 1] = g;
    out[i + 2] = r;
    out[i + 3] = 255;
  }
  return out;
}

struct Nv12 {
  std::uint32_t w, h;
  std::vector<std::uint8_t> bytes;
  Nv12(std::uint32_t w_, std::uint32_t h_, std::uint8_t fill = 0) : w(w_), h(h_), bytes(std::size_t{w_} * h_ * 3 / 2, fill) {}
  std::uint8_t y(std::uint32_t x, std::uint32_t row) const { return bytes[std::size_t{row} * w + x]; }
  std::uint8_t u(std::uint32_t x, std::uint32_t row) const { return bytes[std::size_t{w} * h + (row / 2) * w + (x & ~1u)]; }
  std::uint8_t v(std::uint32_t x, std::uint32_t row) const { return bytes[std::size_t{w} * h + (row / 2) * w + (x | 1u)]; }
};

struct ColourCase {
  std::uint8_t r, g, b;
  Yuv want;
};
class Colour : public testing::TestWithParam<ColourCase> {};
TEST_P(Colour, LimitedRangeValues) {
  const auto c = GetParam();
  EXPECT_EQ(rgb_to_yuv(c.r, c.g, c.b), c.want);
  Nv12 out(4, 2);
  auto in = bgra(8, 4, c.b, c.g, c.r);
  scale_into_nv12(in, 8, 4, 32, out.bytes, 4, 2);
  EXPECT_EQ(out.y(3, 1), c.want.y);
  EXPECT_EQ(out.u(2, 0), c.want.u);
  EXPECT_EQ(out.v(2, 0), c.want.v);
}
// The placeholder's colours are an independent statement of the same formulas.
INSTANTIATE_TEST_SUITE_P(Table, Colour,
                         testing::Values(ColourCase{255, 255, 255, {235, 128, 128}}, ColourCase{0, 0, 0, {16, 128, 128}},
                                         ColourCase{29, 43, 79, {53, 145, 120}}, ColourCase{201, 210, 227, {196, 136, 123}},
                                         ColourCase{241, 133, 87, {147, 97, 177}},
                                         ColourCase{107, 117, 138, {116, 138, 123}}));

TEST(ScaleIntoNv12, ShortSourceReadsAsBlackAndBadTargetsWriteNothing) {
  auto in = bgra(4, 4, 255, 255, 255);
  in.resize(4 * 4 * 2);  // the lower half is missing
  Nv12 out(4, 4, 7);
  scale_into_nv12(in, 4, 4, 16, out.bytes, 4, 4);
  EXPECT_EQ(out.y(0, 0), 235);
  EXPECT_EQ(out.y(0, 3), 16);
  Nv12 untouched(3, 2, 7);
  scale_into_nv12(in, 4, 4, 16, untouched.bytes, 3, 2);  // odd width
  scale_into_nv12(in, 0, 4, 16, untouched.bytes, 2, 2);
  Nv12 small(4, 4, 7);
  small.bytes.pop_back();
  scale_into_nv12(in, 4, 4, 16, small.bytes, 4, 4);
  EXPECT_EQ(untouched.bytes, std::vector<std::uint8_t>(9, 7));
  EXPECT_EQ(small.bytes, std::vector<std::uint8_t>(23, 7));
}

struct OracleCase {
  std::uint32_t sw, sh;
  std::uint64_t pad;   // stride = sw x 4 + pad
  std::uint32_t dw, dh;
  std::uint64_t cut = 0;  // bytes missing at the source's end
  bool zero_stride = false;
};
class ScaleIntoNv12Oracle : public testing::TestWithParam<OracleCase> {};
TEST_P(ScaleIntoNv12Oracle, SameBytesAsPerPixelForm) {
  const auto c = GetParam();
  const std::uint64_t stride = c.zero_stride ? 0 : std::uint64_t{c.sw} * 4 + c.pad;
  const std::uint64_t full = c.zero_stride ? std::uint64_t{c.sw} * 4 : stride * c.sh;
  std::mt19937 gen(c.sw * 7919u + c.sh * 31u + c.dw * 13u + c.dh + static_cast<std::uint32_t>(c.cut));
  std::vector<std::uint8_t> in(full - std::min(c.cut, full));
  for (auto& b : in) b = static_cast<std::uint8_t>(gen());
  // Guard bytes after the picture: neither form may write past dw x dh x 3 / 2.
  const std::size_t n = std::size_t{c.dw} * c.dh * 3 / 2;
  std::vector<std::uint8_t> want(n + 16, 0xA5), got(n + 16, 0x5A);
  std::fill_n(got.begin(), n, 0xA5);
  reference::scale_into_nv12_per_pixel(in, c.sw, c.sh, stride, std::span(want).first(n), c.dw, c.dh);
  scale_into_nv12(in, c.sw, c.sh, stride, std::span(got).first(n), c.dw, c.dh);
  ASSERT_TRUE(std::equal(want.begin(), want.begin() + n, got.begin())) << "first difference at byte "
      << (std::mismatch(want.begin(), want.begin() + n, got.begin()).first - want.begin());
  for (std::size_t i = n; i < got.size(); ++i) ASSERT_EQ(got[i], 0x5A);
}
INSTANTIATE_TEST_SUITE_P(
    Table, ScaleIntoNv12Oracle,
    testing::Values(
        OracleCase{1, 1, 0, 2, 2}, OracleCase{1, 1, 0, 1920, 1080}, OracleCase{3, 5, 0, 2, 2}, OracleCase{3, 5, 1, 4, 6},
        OracleCase{7, 3, 3, 14, 6}, OracleCase{17, 11, 12, 10, 8}, OracleCase{2, 2, 0, 2, 2},
        OracleCase{641, 359, 60, 640, 360}, OracleCase{640, 360, 0, 640, 360}, OracleCase{640, 360, 0, 1280, 720},
        OracleCase{1280, 720, 0, 1280, 720}, OracleCase{1280, 720, 256, 1280, 720}, OracleCase{1280, 720, 0, 640, 360},
        OracleCase{1920, 1080, 0, 1280, 720}, OracleCase{1920, 1080, 64, 1920, 1080}, OracleCase{1920, 1080, 0, 2, 2},
        OracleCase{1280, 720, 0, 1920, 1080}, OracleCase{333, 777, 5, 1918, 2}, OracleCase{1919, 1079, 1, 1002, 998},
        // Sources cut short: inside a pixel, inside its alpha byte, a whole row, all but one byte.
        OracleCase{64, 48, 0, 64, 48, 1}, OracleCase{64, 48, 0, 64, 48, 2}, OracleCase{64, 48, 8, 64, 48, 3},
        OracleCase{64, 48, 0, 96, 72, 256}, OracleCase{31, 9, 7, 62, 18, 1000}, OracleCase{1280, 720, 0, 1280, 720, 5123},
        OracleCase{4, 4, 0, 4, 4, 63}, OracleCase{4, 4, 0, 4, 4, 64}, OracleCase{1, 1, 0, 2, 2, 1},
        // Every row the same bytes.
        OracleCase{40, 30, 0, 20, 16, 0, true}, OracleCase{40, 30, 0, 80, 60, 9, true}));

TEST(ScaleIntoNv12, HugeStrideNeverReadsOutside) {
  auto in = bgra(2, 2, 255, 255, 255);
  Nv12 out(2, 2, 7);
  scale_into_nv12(in, 2, 2, UINT64_MAX / 2, out.bytes, 2, 2);
  EXPECT_EQ(out.y(0, 0), 235);
  EXPECT_EQ(out.y(0, 1), 16);
}

// A source whose luma is its column + 256 x row (mod 256) and whose chroma pair is its pair
// index, so each destination byte names where it came from.
Nv12 indexed(std::uint32_t w, std::uint32_t h) {
  Nv12 p(w, h);
  for (std::uint32_t r = 0; r < h; ++r)
    for (std::uint32_t c = 0; c < w; ++c) p.bytes[std::size_t{r} * w + c] = static_cast<std::uint8_t>((c + 3 * r) & 0xFF);
  for (std::uint32_t r = 0; r < h / 2; ++r)
    for (std::uint32_t c = 0; c < w; ++c)
      p.bytes[std::size_t{w} * h + std::size_t{r} * w + c] = static_cast<std::uint8_t>((c / 2 + 5 * r + (c & 1) * 100) & 0xFF);
  return p;
}

TEST(ScaleNv12, DownscaleTakesEveryThirdPixelAndPair) {
  const Nv12 src = indexed(1920, 1080);
  Nv12 dst(640, 360);
  scale_nv12(src.bytes, 1920, 1080, dst.bytes, 640, 360);
  for (std::uint32_t r : {0u, 1u, 179u, 359u})
    for (std::uint32_t c : {0u, 1u, 333u, 639u}) {
      EXPECT_EQ(dst.y(c, r), src.y(3 * c, 3 * r));
      EXPECT_EQ(dst.u(c, r), src.u(3 * (c & ~1u), 3 * (r & ~1u)));
      EXPECT_EQ(dst.v(c, r), src.v(3 * (c & ~1u), 3 * (r & ~1u)));
    }
}

TEST(ScaleNv12, UpscaleDoublesEveryPixel) {
  const Nv12 src = indexed(640, 360);
  Nv12 dst(1280, 720);
  scale_nv12(src.bytes, 640, 360, dst.bytes, 1280, 720);
  for (std::uint32_t r : {0u, 1u, 2u, 3u, 719u})
    for (std::uint32_t c : {0u, 1u, 2u, 3u, 1279u}) {
      EXPECT_EQ(dst.y(c, r), src.y(c / 2, r / 2));
      EXPECT_EQ(dst.u(c, r), src.u(c / 2, r / 2));
      EXPECT_EQ(dst.v(c, r), src.v(c / 2, r / 2));
    }
}

TEST(ScaleNv12, EqualSizesCopyAndImpossibleSourcesWriteNothing) {
  const Nv12 src = indexed(4, 2);
  Nv12 dst(4, 2, 9);
  scale_nv12(src.bytes, 4, 2, dst.bytes, 4, 2);
  EXPECT_EQ(dst.bytes, src.bytes);
  // A source one pixel wide would take chroma pair sw / 2 - 1, far past its row.
  for (auto [sw, sh] : {std::pair{1u, 2u}, std::pair{2u, 1u}, std::pair{3u, 2u}, std::pair{0u, 0u}}) {
    std::vector<std::uint8_t> in(64, 1);
    Nv12 out(4, 2, 9);
    scale_nv12(in, sw, sh, out.bytes, 4, 2);
    EXPECT_EQ(out.bytes, std::vector<std::uint8_t>(12, 9)) << sw << "x" << sh;
  }
}

struct RectCase {
  Rect r;
  std::uint32_t first_col, last_col, first_row, last_row;  // filled luma, inclusive
};
class FillRect : public testing::TestWithParam<RectCase> {};
TEST_P(FillRect, EdgesRoundDownToEvenAndStayInside) {
  const auto c = GetParam();
  Nv12 p(16, 8, 0);
  fill_nv12_rect(p.bytes, 16, 8, c.r, rgb(255, 255, 255));
  for (std::uint32_t row = 0; row < 8; ++row)
    for (std::uint32_t col = 0; col < 16; ++col) {
      const bool in = col >= c.first_col && col <= c.last_col && row >= c.first_row && row <= c.last_row;
      ASSERT_EQ(p.y(col, row), in ? 235 : 0) << col << "," << row;
      ASSERT_EQ(p.u(col, row), in ? 128 : 0) << col << "," << row;
    }
}
INSTANTIATE_TEST_SUITE_P(Table, FillRect,
                         testing::Values(RectCase{{3, 0, 4, 2}, 2, 5, 0, 1}, RectCase{{10, 4, 100, 100}, 10, 15, 4, 7},
                                         RectCase{{0, 0, 16, 8}, 0, 15, 0, 7},
                                         RectCase{{0xFFFFFFFE, 0, 4, 2}, 1, 0, 1, 0}));  // nothing

TEST(FillRect, ShortPictureIsLeftAlone) {
  std::vector<std::uint8_t> p(10, 1);
  fill_nv12_rect(p, 4, 4, {0, 0, 4, 4}, 0);
  EXPECT_EQ(p, std::vector<std::uint8_t>(10, 1));
}

struct PlaceholderCase {
  std::uint32_t w, h;
  Rect body, window, lens, dot;
};
class Placeholder : public testing::TestWithParam<PlaceholderCase> {};
TEST_P(Placeholder, SymbolAtItsRectangles) {
  const auto c = GetParam();
  for (bool waiting : {false, true}) {
    Nv12 p(c.w, c.h, 0);
    draw_placeholder(p.bytes, c.w, c.h, waiting);
    auto inside = [](const Rect& r, std::uint32_t x, std::uint32_t y) {
      return x >= (r.x & ~1u) && x < ((r.x + r.width) & ~1u) && y >= (r.y & ~1u) && y < ((r.y + r.height) & ~1u);
    };
    auto expected = [&](std::uint32_t x, std::uint32_t y) -> std::uint8_t {
      if (inside(c.dot, x, y)) return waiting ? 147 : 116;
      if (inside(c.lens, x, y)) return 196;
      if (inside(c.window, x, y)) return 53;
      if (inside(c.body, x, y)) return 196;
      return 53;
    };
    for (std::uint32_t y = 0; y < c.h; y += 3)
      for (std::uint32_t x = 0; x < c.w; x += 3) ASSERT_EQ(p.y(x, y), expected(x, y)) << x << "," << y;
    EXPECT_EQ(p.u(0, 0), 145);
    EXPECT_EQ(p.v(0, 0), 120);
    EXPECT_EQ(p.u(c.dot.x + 2, c.dot.y + 2), waiting ? 97 : 138);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Table, Placeholder,
    testing::Values(PlaceholderCase{1280, 720, {460, 240, 300, 240}, {520, 300, 180, 120}, {760, 300, 120, 120}, {610, 540, 60, 60}},
                    PlaceholderCase{1920, 1080, {690, 360, 450, 360}, {780, 450, 270, 180}, {1140, 450, 180, 180}, {915, 810, 90, 90}},
                    PlaceholderCase{640, 360, {230, 120, 150, 120}, {260, 150, 90, 60}, {380, 150, 60, 60}, {305, 270, 30, 30}}));

TEST(Placeholder, ProbesAt720p) {
  Nv12 p(1280, 720);
  draw_placeholder(p.bytes, 1280, 720, true);
  EXPECT_EQ(p.y(0, 0), 53);
  EXPECT_EQ(p.y(470, 250), 196);
  EXPECT_EQ(p.y(600, 350), 53);
  EXPECT_EQ(p.y(620, 560), 147);
  // The dot at 1080p covers columns 914 to 1003 once its edges are rounded down to even.
  Nv12 q(1920, 1080);
  draw_placeholder(q.bytes, 1920, 1080, false);
  EXPECT_EQ(q.y(914, 820), 116);
  EXPECT_EQ(q.y(1003, 820), 116);
  EXPECT_EQ(q.y(1004, 820), 53);
}

TEST(Placeholder, NarrowAndTinyPicturesStayInside) {
  for (auto [w, h] : {std::pair{2u, 2u}, std::pair{4u, 200u}, std::pair{2u, 1080u}, std::pair{1920u, 2u}}) {
    std::vector<std::uint8_t> p(std::size_t{w} * h * 3 / 2 + 16, 0xEE);
    draw_placeholder(std::span(p).first(std::size_t{w} * h * 3 / 2), w, h, true);
    for (std::size_t i = std::size_t{w} * h * 3 / 2; i < p.size(); ++i) ASSERT_EQ(p[i], 0xEE);
    EXPECT_EQ(p[0], 53);
  }
  std::vector<std::uint8_t> short_pic(5, 1);
  draw_placeholder(short_pic, 4, 4, false);
  EXPECT_EQ(short_pic, std::vector<std::uint8_t>(5, 1));
}

}  // namespace
}  // namespace cv::camera
