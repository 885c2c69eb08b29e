#include "video/nv12.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace cv::video {
namespace {

// A picture as three separate planes with values that differ from pixel to pixel and from plane
// to plane, so a swapped, shifted or skipped sample shows.
struct Planes {
  std::uint32_t w, h;
  std::vector<std::uint8_t> y, u, v;
};

Planes known_planes(std::uint32_t w, std::uint32_t h) {
  Planes p{w, h, {}, {}, {}};
  std::uint32_t s = w * 7919u + h;
  auto next = [&] { return static_cast<std::uint8_t>((s = s * 1103515245u + 12345u) >> 16); };
  for (std::uint32_t i = 0; i < w * h; ++i) p.y.push_back(next());
  for (std::uint32_t i = 0; i < w / 2 * (h / 2); ++i) p.u.push_back(next()), p.v.push_back(next());
  return p;
}

constexpr std::uint8_t kPitchFill = 0xEE, kStrideFill = 0x55;

// The mapping a staging texture gives: luma rows, then the U/V pairs, each row `pitch` long with
// the bytes past the picture filled with something else.
std::vector<std::uint8_t> as_mapped_nv12(const Planes& p, std::uint64_t pitch) {
  std::vector<std::uint8_t> m(mapped_nv12_size(pitch, p.h), kPitchFill);
  for (std::uint32_t y = 0; y < p.h; ++y)
    for (std::uint32_t x = 0; x < p.w; ++x) m[y * pitch + x] = p.y[y * p.w + x];
  for (std::uint32_t y = 0; y < p.h / 2; ++y)
    for (std::uint32_t x = 0; x < p.w / 2; ++x) {
      m[(p.h + y) * pitch + 2 * x] = p.u[y * (p.w / 2) + x];
      m[(p.h + y) * pitch + 2 * x + 1] = p.v[y * (p.w / 2) + x];
    }
  return m;
}

// A frame's planes in buffers of their own, rows `pad` bytes longer than they need.
struct Target {
  std::vector<std::uint8_t> buf[3];
  Yuv420Planes planes;
};

Target target(std::uint32_t w, std::uint32_t h, bool planar, std::uint32_t pad) {
  Target t;
  t.planes.planar = planar;
  const std::uint32_t rows[3] = {h, h / 2, h / 2};
  const std::uint32_t widths[3] = {w, planar ? w / 2 : w, w / 2};
  for (int p = 0; p < (planar ? 3 : 2); ++p) {
    t.planes.stride[p] = widths[p] + pad;
    t.buf[p].assign(static_cast<std::size_t>(t.planes.stride[p]) * rows[p], kStrideFill);
    t.planes.data[p] = t.buf[p].data();
  }
  return t;
}

TEST(Nv12Planes, AMappedPictureCopiesIntoNv12AndPlanarFramesSampleForSample) {
  struct Case {
    std::uint32_t w, h;
    std::uint64_t pitch;
    std::uint32_t pad;
  };
  for (const auto& c : std::vector<Case>{
           {2, 2, 2, 0},        // the smallest picture, rows exactly as long as the picture
           {64, 32, 64, 0},     // pitch equal to the width
           {30, 6, 256, 0},     // a driver's pitch far beyond the width
           {320, 180, 384, 32},  // both sides padded
           {1920, 1080, 2048, 64},
       })
    for (bool planar : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " pitch " << c.pitch << (planar ? " planar" : " nv12"));
      const Planes p = known_planes(c.w, c.h);
      const auto mapped = as_mapped_nv12(p, c.pitch);
      Target t = target(c.w, c.h, planar, c.pad);
      ASSERT_EQ(copy_nv12_planes({mapped.data(), c.pitch, c.w, c.h}, t.planes), std::nullopt);
      std::size_t wrong = 0, overwritten = 0;
      const auto stride = [&](int plane) { return static_cast<std::size_t>(t.planes.stride[plane]); };
      for (std::uint32_t y = 0; y < c.h; ++y)
        for (std::uint32_t x = 0; x < c.w + c.pad; ++x) {
          const std::uint8_t got = t.buf[0][y * stride(0) + x];
          x < c.w ? wrong += got != p.y[y * c.w + x] : overwritten += got != kStrideFill;
        }
      for (std::uint32_t y = 0; y < c.h / 2; ++y)
        for (std::uint32_t x = 0; x < c.w / 2; ++x) {
          const std::uint8_t u = p.u[y * (c.w / 2) + x], v = p.v[y * (c.w / 2) + x];
          if (planar) {
            wrong += t.buf[1][y * stride(1) + x] != u;
            wrong += t.buf[2][y * stride(2) + x] != v;
          } else {
            wrong += t.buf[1][y * stride(1) + 2 * x] != u;
            wrong += t.buf[1][y * stride(1) + 2 * x + 1] != v;
          }
        }
      for (int plane = 1; plane < (planar ? 3 : 2); ++plane)
        for (std::uint32_t y = 0; y < c.h / 2; ++y)
          for (std::size_t x = planar ? c.w / 2 : c.w; x < stride(plane); ++x)
            overwritten += t.buf[plane][y * stride(plane) + x] != kStrideFill;
      EXPECT_EQ(wrong, 0u);
      EXPECT_EQ(overwritten, 0u);  // nothing written past a row of the picture
    }
}

TEST(Nv12Planes, BadLayoutsAreRefusedBeforeAnythingIsWritten) {
  const Planes p = known_planes(8, 4);
  const auto mapped = as_mapped_nv12(p, 16);
  struct Case {
    const char* what;
    MappedNv12 from;
    bool planar;
    std::int64_t stride_cut;  // taken from the chroma stride(s)
    int missing_plane;        // -1: none
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {"no width", {mapped.data(), 16, 0, 4}, false, 0, -1, "NV12 picture has no pixels"},
           {"no height", {mapped.data(), 16, 8, 0}, true, 0, -1, "NV12 picture has no pixels"},
           {"odd width", {mapped.data(), 16, 7, 4}, false, 0, -1, "NV12 picture size is odd"},
           {"odd height", {mapped.data(), 16, 8, 3}, true, 0, -1, "NV12 picture size is odd"},
           {"no data", {nullptr, 16, 8, 4}, false, 0, -1, "NV12 picture has no data"},
           {"pitch below width", {mapped.data(), 6, 8, 4}, false, 0, -1, "NV12 row pitch shorter than its width"},
           {"size past 64 bits", {mapped.data(), std::uint64_t{1} << 62, 8, 4}, false, 0, -1, "NV12 picture too large"},
           {"nv12 chroma stride short", {mapped.data(), 16, 8, 4}, false, 1, -1, "frame stride too short"},
           {"planar chroma stride short", {mapped.data(), 16, 8, 4}, true, 1, -1, "frame stride too short"},
           {"no V plane", {mapped.data(), 16, 8, 4}, true, 0, 2, "frame plane missing"},
       }) {
    SCOPED_TRACE(c.what);
    Target t = target(8, 4, c.planar, 0);
    for (int plane = 1; plane < 3; ++plane) t.planes.stride[plane] -= c.stride_cut;
    if (c.missing_plane >= 0) t.planes.data[c.missing_plane] = nullptr;
    const auto r = copy_nv12_planes(c.from, t.planes);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.text);
    for (const auto& b : t.buf)
      for (std::uint8_t v : b) ASSERT_EQ(v, kStrideFill);
  }
  EXPECT_EQ(mapped_nv12_size(std::uint64_t{1} << 62, 1080), 0u);
  EXPECT_EQ(mapped_nv12_size(2048, 1080), 2048u * 1620);
}

}  // namespace
}  // namespace cv::video
