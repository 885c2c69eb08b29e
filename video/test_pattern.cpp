#include "video/test_pattern.hpp"

#include <cmath>

namespace cv::video {
namespace {

bool stamp_bit(const PatternStamp& s, std::uint32_t i) {
  return i < 32 ? ((s.frame >> i) & 1) != 0 : ((s.capture_us >> (i - 32)) & 1) != 0;
}

}  // namespace

void draw_pattern(std::span<std::uint8_t> out, std::uint32_t w, std::uint32_t h, std::uint64_t stride,
                  const PatternStamp& s) {
  if (stride < std::uint64_t{4} * w || out.size() / (stride ? stride : 1) < h) return;
  // Soft diagonal bands that move with the frame number, and a bright bar sweeping across;
  // tables per frame keep it cheap enough for a capture thread at 60 fps.
  const std::uint32_t shift = s.frame * 4;
  const auto tri = [](std::uint32_t t) { return static_cast<std::uint8_t>(t < 256 ? t : 511 - t); };
  std::vector<std::uint16_t> u_of(w);
  std::vector<std::uint8_t> bar(w);
  for (std::uint32_t x = 0; x < w; ++x) {
    u_of[x] = static_cast<std::uint16_t>((x + shift) % 512);
    bar[x] = (x + s.frame * 8) % w < 16;
  }
  std::uint8_t mix[1024];
  for (std::uint32_t i = 0; i < 1024; ++i) mix[i] = tri(i / 2);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* p = out.data() + y * stride;
    const std::uint32_t v = (y + shift / 2) % 512;
    const std::uint8_t g = tri(v);
    for (std::uint32_t x = 0; x < w; ++x, p += 4) {
      const std::uint32_t u = u_of[x];
      if (bar[x]) {
        p[0] = p[1] = p[2] = 230;
      } else {
        p[0] = tri(u);
        p[1] = g;
        p[2] = mix[u + v];
      }
      p[3] = 255;
    }
  }
  draw_stamp(out, w, h, stride, s);
}

void draw_stamp(std::span<std::uint8_t> out, std::uint32_t w, std::uint32_t h, std::uint64_t stride,
                const PatternStamp& s) {
  if (stride < std::uint64_t{4} * w || out.size() / (stride ? stride : 1) < h) return;
  const std::uint32_t cols = w / kStampBlock;
  if (cols == 0 || cols * (h / kStampBlock) < kStampBits) return;
  for (std::uint32_t i = 0; i < kStampBits; ++i) {
    const std::uint32_t bx = (i % cols) * kStampBlock, by = (i / cols) * kStampBlock;
    const std::uint8_t v = stamp_bit(s, i) ? 235 : 16;
    for (std::uint32_t y = by; y < by + kStampBlock; ++y) {
      std::uint8_t* p = out.data() + y * stride + std::size_t{bx} * 4;
      for (std::uint32_t x = 0; x < kStampBlock; ++x, p += 4) p[0] = p[1] = p[2] = v;
    }
  }
}

std::vector<std::uint8_t> pattern_frame(std::uint32_t w, std::uint32_t h, const PatternStamp& s) {
  std::vector<std::uint8_t> out(std::size_t{w} * 4 * h);
  draw_pattern(out, w, h, std::uint64_t{w} * 4, s);
  return out;
}

std::optional<PatternStamp> read_pattern_stamp(std::span<const std::uint8_t> bgra, std::uint32_t w, std::uint32_t h,
                                               std::uint64_t stride) {
  const std::uint32_t cols = w / kStampBlock;
  if (cols == 0 || cols * (h / kStampBlock) < kStampBits || stride < std::uint64_t{4} * w ||
      bgra.size() / stride < h)
    return std::nullopt;
  PatternStamp s;
  for (std::uint32_t i = 0; i < kStampBits; ++i) {
    const std::uint32_t bx = (i % cols) * kStampBlock, by = (i / cols) * kStampBlock;
    unsigned sum = 0;
    // The block's centre, away from the edges where compression smears.
    for (std::uint32_t y = by + 2; y < by + 6; ++y)
      for (std::uint32_t x = bx + 2; x < bx + 6; ++x) sum += bgra[y * stride + std::size_t{x} * 4 + 1];
    if (sum / 16 >= 128) {
      if (i < 32)
        s.frame |= 1u << i;
      else
        s.capture_us |= 1ull << (i - 32);
    }
  }
  return s;
}

double bgra_psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint32_t w, std::uint32_t h,
                 std::uint64_t stride) {
  double se = 0;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const std::size_t i = y * stride + std::size_t{x} * 4 + c;
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
      }
  const double mse = se / (3.0 * w * h);
  if (mse == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace cv::video
