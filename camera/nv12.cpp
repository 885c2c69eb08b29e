#include "camera/nv12.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace cv::camera {

namespace {
// Arithmetic shift: rounds towards minus infinity for negative sums.
constexpr int asr8(int v) { return v >= 0 ? v >> 8 : -((-v + 255) >> 8); }
constexpr std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }
constexpr int luma(int r, int g, int b) { return asr8(47 * r + 157 * g + 16 * b + 128) + 16; }
constexpr int chroma_u(int r, int g, int b) { return asr8(-26 * r - 86 * g + 112 * b + 128) + 128; }
constexpr int chroma_v(int r, int g, int b) { return asr8(112 * r - 102 * g - 10 * b + 128) + 128; }

constexpr std::uint64_t need(std::uint64_t w, std::uint64_t h) { return w * h * 3 / 2; }
}  // namespace

Yuv rgb_to_yuv(int r, int g, int b) {
  return {clamp8(luma(r, g, b)), clamp8(chroma_u(r, g, b)), clamp8(chroma_v(r, g, b))};
}

namespace {
// One 2 x 2 block row: s0, s1 are the two source rows, off the byte offsets of the sampled
// columns. No checks here: the caller has made sure every offset + 3 lies inside both rows.
// Signed >> is an arithmetic shift, which is the rounding towards minus infinity the formulas
// want; the results stay within 16..240, the clamps only make that plain to the compiler.
template <bool Identity>
void convert_rows(const std::uint8_t* __restrict s0, const std::uint8_t* __restrict s1,
                  const std::uint64_t* __restrict off, std::uint8_t* __restrict y0, std::uint8_t* __restrict y1,
                  std::uint8_t* __restrict uv, std::uint32_t dw) {
  auto y_of = [](int r, int g, int b) {
    return static_cast<std::uint8_t>(std::clamp(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16, 0, 255));
  };
  for (std::uint32_t i = 0; i < dw; i += 2) {
    const std::uint64_t a = Identity ? std::uint64_t{i} * 4 : off[i];
    const std::uint64_t c = Identity ? a + 4 : off[i + 1];
    const int b0 = s0[a], g0 = s0[a + 1], r0 = s0[a + 2];
    const int b1 = s0[c], g1 = s0[c + 1], r1 = s0[c + 2];
    const int b2 = s1[a], g2 = s1[a + 1], r2 = s1[a + 2];
    const int b3 = s1[c], g3 = s1[c + 1], r3 = s1[c + 2];
    y0[i] = y_of(r0, g0, b0);
    y0[i + 1] = y_of(r1, g1, b1);
    y1[i] = y_of(r2, g2, b2);
    y1[i + 1] = y_of(r3, g3, b3);
    const int rm = (r0 + r1 + r2 + r3 + 2) >> 2;
    const int gm = (g0 + g1 + g2 + g3 + 2) >> 2;
    const int bm = (b0 + b1 + b2 + b3 + 2) >> 2;
    uv[i] = static_cast<std::uint8_t>(std::clamp(((-26 * rm - 86 * gm + 112 * bm + 128) >> 8) + 128, 0, 255));
    uv[i + 1] = static_cast<std::uint8_t>(std::clamp(((112 * rm - 102 * gm - 10 * bm + 128) >> 8) + 128, 0, 255));
  }
}

// Where a source row starts and how many of its bytes may be read, for a source that may be
// shorter than sh rows of `stride` bytes. A row wholly past the end gets no bytes.
struct SourceRow {
  const std::uint8_t* data = nullptr;
  std::uint64_t readable = 0;
};
SourceRow source_row(std::span<const std::uint8_t> src, std::uint64_t row, std::uint64_t stride) {
  const std::uint64_t len = src.size();
  if (len < 3 || (stride != 0 && row > (len - 3) / stride)) return {};
  const std::uint64_t base = row * stride;  // at most len - 3: no overflow
  return {src.data() + base, len - base};
}
}  // namespace

void scale_into_nv12(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh, std::uint64_t stride,
                     std::span<std::uint8_t> dst, std::uint32_t dw, std::uint32_t dh) {
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0 || dw % 2 != 0 || dh % 2 != 0) return;
  if (dst.size() < need(dw, dh)) return;
  // Byte offsets of the sampled columns; columns only grow, so the last one is the widest read.
  std::vector<std::uint64_t> off(dw);
  for (std::uint32_t i = 0; i < dw; ++i)
    off[i] = std::min<std::uint64_t>(std::uint64_t{i} * sw / dw, sw - 1) * 4;
  const std::uint64_t widest = off[dw - 1] + 3;
  const bool identity = sw == dw;
  std::uint8_t* y_plane = dst.data();
  std::uint8_t* uv_plane = dst.data() + std::uint64_t{dw} * dh;
  for (std::uint32_t j = 0; j < dh; j += 2) {
    const SourceRow s0 = source_row(src, std::min<std::uint64_t>(std::uint64_t{j} * sh / dh, sh - 1), stride);
    const SourceRow s1 = source_row(src, std::min<std::uint64_t>(std::uint64_t{j + 1} * sh / dh, sh - 1), stride);
    std::uint8_t* y0 = y_plane + std::uint64_t{j} * dw;
    std::uint8_t* y1 = y0 + dw;
    std::uint8_t* uv = uv_plane + std::uint64_t{j / 2} * dw;
    if (s0.readable >= widest && s1.readable >= widest) {
      if (identity)
        convert_rows<true>(s0.data, s1.data, off.data(), y0, y1, uv, dw);
      else
        convert_rows<false>(s0.data, s1.data, off.data(), y0, y1, uv, dw);
      continue;
    }
    // A source cut short inside these rows: its missing pixels count as black. Rare, so this
    // copies the two rows into zeroed scratch rows and converts those.
    std::vector<std::uint8_t> t0(widest, 0), t1(widest, 0);
    auto take = [&](const SourceRow& s, std::vector<std::uint8_t>& t) {
      // Only whole pixels: a pixel whose three colour bytes are not all there stays black.
      for (std::uint64_t at = 0; at + 3 <= std::min(s.readable, widest); at += 4) {
        t[at] = s.data[at];
        t[at + 1] = s.data[at + 1];
        t[at + 2] = s.data[at + 2];
      }
    };
    take(s0, t0);
    take(s1, t1);
    convert_rows<false>(t0.data(), t1.data(), off.data(), y0, y1, uv, dw);
  }
}

void scale_nv12(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh,
                std::span<std::uint8_t> dst, std::uint32_t dw, std::uint32_t dh) {
  // Odd or single-pixel sources would make the chroma arithmetic (sw / 2 - 1) underflow.
  if (sw < 2 || sh < 2 || sw % 2 != 0 || sh % 2 != 0) return;
  if (src.size() < need(sw, sh) || dst.size() < need(dw, dh)) return;
  if (sw == dw && sh == dh) {
    std::memcpy(dst.data(), src.data(), static_cast<std::size_t>(need(dw, dh)));
    return;
  }
  if (dw == 0 || dh == 0) return;
  std::vector<std::uint32_t> cols(dw);
  for (std::uint32_t i = 0; i < dw; ++i)
    cols[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{i} * sw / dw, sw - 1));
  for (std::uint32_t j = 0; j < dh; ++j) {
    const std::uint64_t sr = std::min<std::uint64_t>(std::uint64_t{j} * sh / dh, sh - 1);
    const std::uint8_t* s = src.data() + sr * sw;
    std::uint8_t* d = dst.data() + std::uint64_t{j} * dw;
    for (std::uint32_t i = 0; i < dw; ++i) d[i] = s[cols[i]];
  }
  if (dw <= 1) return;
  const std::uint8_t* suv = src.data() + std::uint64_t{sw} * sh;
  std::uint8_t* duv = dst.data() + std::uint64_t{dw} * dh;
  const std::uint64_t shalf = sh / 2, swp = sw / 2, dhalf = dh / 2, dwp = dw / 2;
  for (std::uint64_t r = 0; r < dhalf; ++r) {
    const std::uint64_t sr = std::min<std::uint64_t>(r * shalf / dhalf, shalf - 1);
    const std::uint8_t* s = suv + sr * sw;
    std::uint8_t* d = duv + r * dw;
    for (std::uint64_t p = 0; p < dwp; ++p) {
      const std::uint64_t sp = std::min<std::uint64_t>(p * swp / dwp, swp - 1);
      d[2 * p] = s[2 * sp];
      d[2 * p + 1] = s[2 * sp + 1];
    }
  }
}

void fill_nv12_rect(std::span<std::uint8_t> pic, std::uint32_t w, std::uint32_t h, Rect rc, std::uint32_t colour) {
  if (pic.size() < need(w, h)) return;
  auto edge = [](std::uint64_t v, std::uint32_t limit) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v & ~std::uint64_t{1}, limit));
  };
  const std::uint32_t x0 = edge(rc.x, w), x1 = edge(std::uint64_t{rc.x} + rc.width, w);
  const std::uint32_t y0 = edge(rc.y, h), y1 = edge(std::uint64_t{rc.y} + rc.height, h);
  const Yuv c = rgb_to_yuv(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
  for (std::uint32_t row = y0; row < y1; ++row)
    for (std::uint32_t col = x0; col < x1; ++col) pic[std::uint64_t{row} * w + col] = c.y;
  std::uint8_t* uv = pic.data() + std::uint64_t{w} * h;
  for (std::uint32_t r = y0 / 2; r < y1 / 2; ++r)
    for (std::uint32_t p = x0 / 2; p < x1 / 2; ++p) {
      uv[std::uint64_t{r} * w + 2 * p] = c.u;
      uv[std::uint64_t{r} * w + 2 * p + 1] = c.v;
    }
}

void draw_placeholder(std::span<std::uint8_t> pic, std::uint32_t w, std::uint32_t h, bool waiting) {
  if (pic.size() >= need(w, h)) {
    const std::uint64_t luma_n = std::uint64_t{w} * h;
    std::memset(pic.data(), 53, static_cast<std::size_t>(luma_n));
    const std::uint64_t end = luma_n + std::uint64_t{h / 2} * w;
    for (std::uint64_t i = luma_n; i < end; i += 2) {
      pic[i] = 0x91;
      if (i + 1 < end) pic[i + 1] = 0x78;
    }
  }
  const std::int64_t f = h / 12 >= 3 ? h / 12 : 2;
  const std::int64_t cx = w / 2, cy = h / 2;
  // Rectangles left of or above the picture are clipped at its edge.
  auto rect = [&](std::int64_t x, std::int64_t y, std::int64_t rw, std::int64_t rh, std::uint32_t colour) {
    if (x < 0) { rw += x; x = 0; }
    if (y < 0) { rh += y; y = 0; }
    if (rw <= 0 || rh <= 0) return;
    fill_nv12_rect(pic, w, h,
                   {static_cast<std::uint32_t>(std::min<std::int64_t>(x, UINT32_MAX)),
                    static_cast<std::uint32_t>(std::min<std::int64_t>(y, UINT32_MAX)),
                    static_cast<std::uint32_t>(std::min<std::int64_t>(rw, UINT32_MAX)),
                    static_cast<std::uint32_t>(std::min<std::int64_t>(rh, UINT32_MAX))},
                   colour);
  };
  const std::uint32_t light = rgb(201, 210, 227), dark = rgb(29, 43, 79);
  rect(cx - 3 * f, cy - 2 * f, 5 * f, 4 * f, light);
  rect(cx - 2 * f, cy - f, 3 * f, 2 * f, dark);
  rect(cx + 2 * f, cy - f, 2 * f, 2 * f, light);
  rect(cx - f / 2, cy + 3 * f, f, f, waiting ? rgb(241, 133, 87) : rgb(107, 117, 138));
}

}  // namespace cv::camera
