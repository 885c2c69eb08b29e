// Draws the programs' icon from the product's mark and writes it as an .ico file with the sizes
// Windows asks for (16, 20, 24, 32 and 48 pixels as 32-bit bitmaps with their mask, 256 as PNG):
// icon_art <output.ico>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "app/shell/mark_art.hpp"

namespace {

using namespace cv::app::art;
using Bytes = std::vector<std::uint8_t>;

// A rounded navy tile with the white mark on it, so that the icon stands out on light and dark
// backgrounds alike. The mark lies on the pixel grid (every pixel of it fully white), only the
// tile's rounded corners are smoothed. RGBA, top row first.
Bytes draw(int size) {
  const Rgb tile = hex(0x21264e), ink = hex(0xffffff);
  constexpr int kSub = 8;
  constexpr double kRadius = 6.0, kMarkScale = 0.74;
  // The mark shrunk about its middle to leave a margin on the tile.
  const double unit = size / 32.0;
  const Grid g{unit * (16 - 16.5 * kMarkScale), unit * (16 - 16.6 * kMarkScale), unit * kMarkScale};
  const auto mark = glyph_boxes(g, false);
  Bytes px(static_cast<std::size_t>(size) * size * 4);
  for (int py = 0; py < size; ++py) {
    for (int px_ = 0; px_ < size; ++px_) {
      // The tile: the square with its corners rounded.
      int in = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const double x = (px_ + (sx + 0.5) / kSub) / unit, y = (py + (sy + 0.5) / kSub) / unit;
          const double cx = std::clamp(x, kRadius, 32 - kRadius), cy = std::clamp(y, kRadius, 32 - kRadius);
          in += std::hypot(x - cx, y - cy) <= kRadius;
        }
      }
      auto* o = &px[(static_cast<std::size_t>(py) * size + px_) * 4];
      if (in == 0) continue;
      const Rgb& c = in_any(mark, px_, py) ? ink : tile;
      o[0] = static_cast<std::uint8_t>(std::lround(c.r * 255));
      o[1] = static_cast<std::uint8_t>(std::lround(c.g * 255));
      o[2] = static_cast<std::uint8_t>(std::lround(c.b * 255));
      o[3] = static_cast<std::uint8_t>(std::lround(in / double(kSub * kSub) * 255));
    }
  }
  return px;
}

void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// The icon image Windows reads for the small sizes: a BITMAPINFOHEADER of twice the height, the
// BGRA rows bottom-up, then the 1-bit mask (set where the picture is clear), rows padded to 4 bytes.
Bytes dib(const Bytes& rgba, int size) {
  const std::uint32_t mask_row = static_cast<std::uint32_t>((size + 31) / 32 * 4);
  const std::uint32_t image = static_cast<std::uint32_t>(size * size * 4) + mask_row * static_cast<std::uint32_t>(size);
  Bytes b;
  put32(b, 40);
  put32(b, static_cast<std::uint32_t>(size));
  put32(b, static_cast<std::uint32_t>(size * 2));
  put16(b, 1);
  put16(b, 32);
  put32(b, 0);  // BI_RGB
  put32(b, image);
  for (int i = 0; i < 4; ++i) put32(b, 0);
  for (int y = size - 1; y >= 0; --y) {
    for (int x = 0; x < size; ++x) {
      const auto* p = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      b.insert(b.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  for (int y = size - 1; y >= 0; --y) {
    Bytes row(mask_row, 0);
    for (int x = 0; x < size; ++x) {
      if (rgba[(static_cast<std::size_t>(y) * size + x) * 4 + 3] == 0) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: icon_art <output.ico>\n");
    return 2;
  }
  constexpr int kSizes[] = {16, 20, 24, 32, 48, 256};
  std::vector<Bytes> images;
  for (int size : kSizes) {
    const Bytes rgba = draw(size);
    images.push_back(size == 256 ? cv::app::art::png(rgba, size) : dib(rgba, size));
    if (images.back().empty()) {
      std::fprintf(stderr, "icon_art: PNG encoding failed\n");
      return 1;
    }
  }
  // ICONDIR, one ICONDIRENTRY per image, then the images.
  Bytes ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, static_cast<unsigned>(images.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int size = kSizes[i];
    ico.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));  // 0 stands for 256
    ico.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
    ico.push_back(0);  // no palette
    ico.push_back(0);
    put16(ico, 1);   // planes
    put16(ico, 32);  // bits per pixel
    put32(ico, static_cast<std::uint32_t>(images[i].size()));
    put32(ico, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& img : images) ico.insert(ico.end(), img.begin(), img.end());
  std::ofstream f(argv[1], std::ios::binary);
  f.write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
  return f ? 0 : 1;
}
