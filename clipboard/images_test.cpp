// DIB to PNG and PNG to CF_DIBV5, judged by pngcheck and by PNGs that python writes by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/command_for_test.hpp"
#include "base/temp_dir_for_test.hpp"
#include "clipboard/images.hpp"

// The oracles (python3, pngcheck) are programs of the build machine: the Windows build's run
// of these tests has none to start, and the portable code they judge is the native build's.
#ifdef _WIN32
#define NEEDS_BUILD_MACHINE_TOOLS() GTEST_SKIP() << "needs the build machine's python3 and pngcheck"
#else
#define NEEDS_BUILD_MACHINE_TOOLS() (void)0
#endif

namespace cv::clipboard {
namespace {

using Bytes = std::vector<std::uint8_t>;

// pngcheck's verdict on the PNG: its colour description, or the error it found.
std::string pngcheck(const Bytes& png) {
  test::TempDir dir;
  const auto f = dir.path() / "x.png";
  std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return test::output_of("pngcheck -v " + f.string());
}

// A PNG written by python (struct + zlib) from its IHDR fields, extra chunks and raw rows.
Bytes python_png(const std::string& fields) {
  test::TempDir dir;
  const auto prog = dir.path() / "p.py", out = dir.path() / "o.png";
  std::ofstream(prog) << "import struct, zlib, sys\n"
                         "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
                         "w, h, depth, ctype, extra, rows = " << fields << "\n"
                         "png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, ctype, 0, 0, 0))\n"
                         "for t, d in extra: png += chunk(t, d)\n"
                         "png += chunk(b'IDAT', zlib.compress(b''.join(b'\\0' + r for r in rows))) + chunk(b'IEND', b'')\n"
                         "open(sys.argv[1], 'wb').write(png)\n";
  test::output_of("python3 " + prog.string() + " " + out.string());
  std::ifstream in(out, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A packed DIB: header of `header_size` bytes, then `extra` (masks, palette), then the rows.
Bytes dib(std::uint32_t header_size, std::int32_t w, std::int32_t h, std::uint16_t bits, std::uint32_t compression,
          const Bytes& extra, const Bytes& pixels) {
  Bytes d(header_size, 0);
  put32(d, 0, header_size);
  put32(d, 4, static_cast<std::uint32_t>(w));
  put32(d, 8, static_cast<std::uint32_t>(h));
  d[12] = 1;
  d[14] = static_cast<std::uint8_t>(bits);
  put32(d, 16, compression);
  d.insert(d.end(), extra.begin(), extra.end());
  d.insert(d.end(), pixels.begin(), pixels.end());
  return d;
}

Bytes le32s(std::initializer_list<std::uint32_t> v) {
  Bytes out;
  for (auto x : v)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  return out;
}

// The RGBA pixels of a PNG, top row first, read back through the CF_DIBV5 conversion.
Bytes rgba_of(const Bytes& png) {
  auto d = png_to_dibv5(png);
  EXPECT_TRUE(d) << d.error();
  if (!d) return {};
  const std::uint32_t w = (*d)[4] | ((*d)[5] << 8), h = (*d)[8] | ((*d)[9] << 8);
  Bytes out;
  for (std::uint32_t r = 0; r < h; ++r) {
    const std::uint8_t* row = d->data() + 124 + (h - 1 - r) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) out.insert(out.end(), {row[x * 4 + 2], row[x * 4 + 1], row[x * 4], row[x * 4 + 3]});
  }
  return out;
}

TEST(DecodeDib, AlphaIsKeptOnlyWhereTheBitmapCarriesSome) {
  NEEDS_BUILD_MACHINE_TOOLS();
  const Bytes px = {1, 2, 3, 0, 4, 5, 6, 0};  // two pixels, B G R A, alpha 0
  auto plain = decode_dib(dib(40, 2, 1, 32, 0, {}, px));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_NE(pngcheck(*plain).find("RGB,"), std::string::npos) << pngcheck(*plain);
  EXPECT_EQ(rgba_of(*plain), (Bytes{3, 2, 1, 255, 6, 5, 4, 255}));

  auto v5_zero = decode_dib(dib(124, 2, 1, 32, 0, {}, px));
  ASSERT_TRUE(v5_zero);
  EXPECT_EQ(rgba_of(*v5_zero), (Bytes{3, 2, 1, 255, 6, 5, 4, 255}));

  auto v5_alpha = decode_dib(dib(124, 2, 1, 32, 0, {}, {1, 2, 3, 0x80, 4, 5, 6, 0}));
  ASSERT_TRUE(v5_alpha);
  EXPECT_NE(pngcheck(*v5_alpha).find("RGB+alpha"), std::string::npos) << pngcheck(*v5_alpha);
  EXPECT_EQ(rgba_of(*v5_alpha), (Bytes{3, 2, 1, 0x80, 6, 5, 4, 0}));
}

TEST(DecodeDib, SixteenBitPixelsScaleTheirChannels) {
  // 0x7FFF white, 0 black, red 16 of 31 -> 132; padded to a 4-byte row.
  auto rgb555 = decode_dib(dib(40, 3, 1, 16, 0, {}, {0xFF, 0x7F, 0, 0, 0x00, 0x40, 0, 0}));
  ASSERT_TRUE(rgb555) << rgb555.error();
  EXPECT_EQ(rgba_of(*rgb555), (Bytes{255, 255, 255, 255, 0, 0, 0, 255, 132, 0, 0, 255}));
  // 5-6-5 with its masks behind a 40-byte header: pure green.
  auto rgb565 = decode_dib(dib(40, 1, 1, 16, 3, le32s({0xF800, 0x7E0, 0x1F}), {0xE0, 0x07, 0, 0}));
  ASSERT_TRUE(rgb565) << rgb565.error();
  EXPECT_EQ(rgba_of(*rgb565), (Bytes{0, 255, 0, 255}));
}

TEST(DecodeDib, RowOrderAndPalettes) {
  const Bytes rows = {0, 0, 255, 0, 0, 255, 0, 0};  // 24-bit 1x2 stored bottom row first: red, green
  auto bottom_up = decode_dib(dib(40, 1, 2, 24, 0, {}, rows));
  auto top_down = decode_dib(dib(40, 1, -2, 24, 0, {}, {0, 255, 0, 0, 0, 0, 255, 0}));
  ASSERT_TRUE(bottom_up && top_down);
  EXPECT_EQ(*bottom_up, *top_down);
  EXPECT_EQ(rgba_of(*bottom_up), (Bytes{0, 255, 0, 255, 255, 0, 0, 255}));

  // 4 bits, two colours used: indices 0, 1 and 5 (beyond the table: black).
  Bytes d = dib(40, 3, 1, 4, 0, le32s({0x00112233, 0x00AABBCC}), {0x01, 0x50, 0, 0});
  put32(d, 32, 2);
  auto pal = decode_dib(d);
  ASSERT_TRUE(pal) << pal.error();
  EXPECT_EQ(rgba_of(*pal), (Bytes{0x11, 0x22, 0x33, 255, 0xAA, 0xBB, 0xCC, 255, 0, 0, 0, 255}));
  EXPECT_EQ(palette_to_rgb(le32s({0x00010203})), (std::vector<Rgb>{{1, 2, 3}}));
}

TEST(DecodeDib, AnEmbeddedProfileAfterThePixelsLeavesThemInPlace) {
  const Bytes px = {10, 20, 30, 255};
  const Bytes profile = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  // As packed DIBs carry it: pixels at the end of the header, the profile behind them.
  Bytes after = dib(124, 1, 1, 32, 0, {}, px);
  put32(after, 56, 0x4D424544);
  put32(after, 112, 124 + 4);
  put32(after, 116, 8);
  after.insert(after.end(), profile.begin(), profile.end());
  auto a = decode_dib(after);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(rgba_of(*a), (Bytes{30, 20, 10, 255}));
  // A profile that sits where the pixels would begin is skipped.
  Bytes before = dib(124, 1, 1, 32, 0, profile, px);
  put32(before, 56, 0x4D424544);
  put32(before, 112, 124);
  put32(before, 116, 8);
  auto b = decode_dib(before);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(rgba_of(*b), (Bytes{30, 20, 10, 255}));
}

TEST(DecodeDib, EmbeddedPngPassesUnchanged) {
  NEEDS_BUILD_MACHINE_TOOLS();
  const Bytes png = python_png("1, 1, 8, 2, [], [b'\\x01\\x02\\x03']");
  ASSERT_FALSE(png.empty());
  auto r = decode_dib(dib(40, 1, 1, 0, 5, {}, png));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, png);
}

TEST(DecodeDib, BadBitmapsAreRefusedWithTheirReason) {
  struct Case {
    std::string name;
    Bytes data;
    std::string error;
  };
  Bytes short_row = dib(40, 2, 2, 24, 0, {}, Bytes(15, 0));
  Bytes palette_cut = dib(40, 1, 1, 8, 0, Bytes(100, 0), {});
  Bytes masks_cut = dib(40, 1, 1, 16, 3, Bytes(8, 0), {});
  const std::vector<Case> cases = {
      {"three bytes", {1, 2, 3}, "DIB too short"},
      {"header 12", dib(12, 1, 1, 24, 0, {}, Bytes(4, 0)), "unsupported DIB header size 12"},
      {"header past the data", [] { Bytes d(40, 0); put32(d, 0, 41); return d; }(), "unsupported DIB header size 41"},
      {"width 0", dib(40, 0, 1, 24, 0, {}, {}), "invalid DIB dimensions"},
      {"height 0", dib(40, 1, 0, 24, 0, {}, {}), "invalid DIB dimensions"},
      {"height min", dib(40, 1, INT32_MIN, 24, 0, {}, {}), "invalid DIB dimensions"},
      {"too many pixels", dib(40, 16385, 16385, 24, 0, {}, {}), "DIB too large"},
      {"rle8", dib(40, 1, 1, 8, 1, {}, {}), "RLE-compressed DIBs are not supported"},
      {"jpeg", dib(40, 1, 1, 24, 4, {}, {}), "unsupported DIB compression 4"},
      {"png without png", dib(40, 1, 1, 24, 5, {}, Bytes(8, 0)), "unsupported DIB compression 5"},
      {"two bits", dib(40, 1, 1, 2, 0, {}, Bytes(4, 0)), "unsupported DIB bit depth 2"},
      {"masks cut", masks_cut, "DIB too short"},
      {"palette cut", palette_cut, "DIB palette truncated"},
      {"last row short", short_row, "DIB pixel data truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_dib(c.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(PngToDibV5, WritesTheV5HeaderAndBottomUpRows) {
  NEEDS_BUILD_MACHINE_TOOLS();
  const Bytes png = python_png("1, 1, 8, 6, [], [bytes([10, 20, 30, 40])]");
  auto d = png_to_dibv5(png);
  ASSERT_TRUE(d) << d.error();
  Bytes want(124, 0);
  put32(want, 0, 124);
  put32(want, 4, 1);
  put32(want, 8, 1);
  want[12] = 1;
  want[14] = 32;
  put32(want, 16, 3);
  put32(want, 20, 4);
  put32(want, 40, 0xFF0000);
  put32(want, 44, 0xFF00);
  put32(want, 48, 0xFF);
  put32(want, 52, 0xFF000000);
  put32(want, 56, 0x73524742);
  put32(want, 108, 4);
  want.insert(want.end(), {30, 20, 10, 40});
  EXPECT_EQ(*d, want);
}

TEST(PngToDibV5, ExpandsGreyTransparencyAndSixteenBits) {
  NEEDS_BUILD_MACHINE_TOOLS();
  // Grey 8-bit with value 7 transparent.
  auto grey = python_png("2, 1, 8, 0, [(b'tRNS', b'\\x00\\x07')], [bytes([7, 200])]");
  EXPECT_EQ(rgba_of(grey), (Bytes{7, 7, 7, 0, 200, 200, 200, 255}));
  // RGB 16-bit: each sample reduced to its high byte.
  auto deep = python_png("1, 1, 16, 2, [], [bytes([0x12, 0x34, 0xAB, 0xCD, 0xFF, 0xFF])]");
  EXPECT_EQ(rgba_of(deep), (Bytes{0x12, 0xAB, 0xFF, 255}));
  // Indexed with a palette.
  auto indexed = python_png("2, 1, 8, 3, [(b'PLTE', bytes([1, 2, 3, 4, 5, 6]))], [bytes([1, 0])]");
  EXPECT_EQ(rgba_of(indexed), (Bytes{4, 5, 6, 255, 1, 2, 3, 255}));
}

TEST(PngToDibV5, RefusesHugeAndBrokenPngsBeforeDecoding) {
  NEEDS_BUILD_MACHINE_TOOLS();
  auto huge = png_to_dibv5(python_png("20000, 20000, 8, 2, [], []"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "PNG too large");
  // Within the pixel limit but far more pixels than its bytes could hold: refused unallocated.
  auto claims = png_to_dibv5(python_png("16000, 16000, 8, 6, [], []"));
  ASSERT_FALSE(claims);
  EXPECT_EQ(claims.error(), "PNG data too short for its size");
  EXPECT_FALSE(png_to_dibv5(Bytes{1, 2, 3}));
  auto truncated = python_png("4, 4, 8, 2, [], [bytes(12)] * 4");
  truncated.resize(truncated.size() - 20);
  EXPECT_FALSE(png_to_dibv5(truncated));
}

TEST(EncodePng, PngcheckAcceptsWhatWeWrite) {
  NEEDS_BUILD_MACHINE_TOOLS();
  RgbaPicture pic{3, 2, Bytes(3 * 2 * 4, 255)};
  auto opaque = encode_png(pic);
  ASSERT_TRUE(opaque);
  const auto v = pngcheck(*opaque);
  EXPECT_NE(v.find("No errors detected"), std::string::npos) << v;
  EXPECT_NE(v.find("3 x 2 image, 24-bit RGB, non-interlaced"), std::string::npos) << v;
  pic.pixels[3] = 0;
  auto alpha = encode_png(pic);
  ASSERT_TRUE(alpha);
  EXPECT_NE(pngcheck(*alpha).find("32-bit RGB+alpha"), std::string::npos);
  EXPECT_EQ(image_conversion_error("DIB too short").display(), "clipboard image conversion: DIB too short");
}

}  // namespace
}  // namespace cv::clipboard
