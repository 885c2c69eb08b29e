#include "clipboard/images.hpp"

#include <spng.h>

#include <bit>
#include <cstdlib>
#include <memory>

namespace cv::clipboard {

namespace {

constexpr std::uint32_t kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3, kBiPng = 5, kBiAlphaBitfields = 6;
constexpr std::uint32_t kProfileEmbedded = 0x4D424544;
constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (m) {
      shift = std::countr_zero(m);
      max = m >> shift;
    }
  }
  std::uint8_t take(std::uint32_t px, std::uint8_t none) const {
    if (!mask) return none;
    std::uint64_t v = (px & mask) >> shift;
    if (max != 255) v = (v * 255 + max / 2) / max;
    return static_cast<std::uint8_t>(v > 255 ? 255 : v);
  }
};

struct SpngCtx {
  spng_ctx* ctx;
  explicit SpngCtx(int flags) : ctx(spng_ctx_new(flags)) {}
  ~SpngCtx() { spng_ctx_free(ctx); }
};

}  // namespace

std::vector<Rgb> palette_to_rgb(std::span<const std::uint8_t> table) {
  std::vector<Rgb> out;
  out.reserve(table.size() / 4);
  for (std::size_t i = 0; i + 4 <= table.size(); i += 4) out.push_back({table[i + 2], table[i + 1], table[i]});
  return out;
}

platform::PlatformError image_conversion_error(const std::string& text) {
  return platform::PlatformError::other("clipboard image conversion: " + text);
}

std::expected<std::vector<std::uint8_t>, std::string> decode_dib(std::span<const std::uint8_t> d) {
  using E = std::unexpected<std::string>;
  const std::size_t n = d.size();
  if (n < 4) return E("DIB too short");
  const std::uint32_t header = u32(d, 0);
  if (n >= 20 && u32(d, 16) == kBiPng && header <= n && n - header >= 8 &&
      std::equal(kPngSignature, kPngSignature + 8, d.begin() + header)) {
    return std::vector<std::uint8_t>(d.begin() + header, d.end());
  }
  if (header < 40 || header > n) return E("unsupported DIB header size " + std::to_string(header));
  const auto width = static_cast<std::int32_t>(u32(d, 4));
  const auto height = static_cast<std::int32_t>(u32(d, 8));
  if (width <= 0 || height == 0 || height == INT32_MIN) return E("invalid DIB dimensions");
  const std::uint64_t w = static_cast<std::uint64_t>(width);
  const std::uint64_t h = height < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(height)) : static_cast<std::uint64_t>(height);
  if (w * h > kMaxImagePixels) return E("DIB too large");
  const std::uint16_t bits = u16(d, 14);
  const std::uint32_t compression = u32(d, 16);
  if (compression == kBiRle8 || compression == kBiRle4) return E("RLE-compressed DIBs are not supported");
  if (compression != kBiRgb && compression != kBiBitfields && compression != kBiAlphaBitfields) {
    return E("unsupported DIB compression " + std::to_string(compression));
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return E("unsupported DIB bit depth " + std::to_string(bits));
  }

  std::uint64_t offset = header;
  Channel red, green, blue, alpha;
  std::vector<Rgb> palette;
  const bool fields = compression == kBiBitfields || compression == kBiAlphaBitfields;
  if (fields && (bits == 16 || bits == 32)) {
    if (header < 52) {
      const std::uint64_t count = compression == kBiAlphaBitfields ? 4 : 3;
      if (offset + 4 * count > n) return E("DIB too short");
      red = Channel(u32(d, offset));
      green = Channel(u32(d, offset + 4));
      blue = Channel(u32(d, offset + 8));
      if (count == 4) alpha = Channel(u32(d, offset + 12));
      offset += 4 * count;
    } else {
      red = Channel(u32(d, 40));
      green = Channel(u32(d, 44));
      blue = Channel(u32(d, 48));
      if (header >= 56) alpha = Channel(u32(d, 52));
    }
  } else if (bits == 16) {
    red = Channel(0x7C00);
    green = Channel(0x3E0);
    blue = Channel(0x1F);
  } else if (bits == 32) {
    red = Channel(0xFF0000);
    green = Channel(0xFF00);
    blue = Channel(0xFF);
    if (header >= 108) alpha = Channel(0xFF000000);
  } else if (bits <= 8) {
    const std::uint32_t used = u32(d, 32);
    const std::uint64_t entries = (used != 0 && used <= (1u << bits)) ? used : (1u << bits);
    if (offset + entries * 4 > n) return E("DIB palette truncated");
    palette = palette_to_rgb(d.subspan(offset, entries * 4));
    offset += entries * 4;
  }
  // A packed DIB carries an embedded profile after the pixels (bV5ProfileData is its offset
  // from the header); only when it says the profile sits where the pixels would begin do the
  // pixels follow it.
  if (header >= 124 && u32(d, 56) == kProfileEmbedded && u32(d, 112) == offset) offset += u32(d, 116);

  const std::uint64_t stride = ((w * bits + 31) / 32) * 4;
  std::uint64_t total;
  if (__builtin_mul_overflow(stride, h, &total) || __builtin_add_overflow(total, offset, &total)) return E("DIB too large");
  if (n < total) return E("DIB pixel data truncated");

  RgbaPicture pic;
  pic.width = static_cast<std::uint32_t>(w);
  pic.height = static_cast<std::uint32_t>(h);
  pic.pixels.resize(w * h * 4);
  bool any_alpha = false;
  for (std::uint64_t r = 0; r < h; ++r) {
    const std::uint64_t stored = height > 0 ? h - 1 - r : r;
    const std::uint8_t* row = d.data() + offset + stored * stride;
    std::uint8_t* out = pic.pixels.data() + r * w * 4;
    for (std::uint64_t x = 0; x < w; ++x, out += 4) {
      switch (bits) {
        case 1:
        case 4:
        case 8: {
          const std::uint64_t bit = x * bits;
          const unsigned byte = row[bit / 8];
          const unsigned idx = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
          const Rgb c = idx < palette.size() ? palette[idx] : Rgb{};
          out[0] = c.r, out[1] = c.g, out[2] = c.b, out[3] = 255;
          break;
        }
        case 24:
          out[0] = row[x * 3 + 2], out[1] = row[x * 3 + 1], out[2] = row[x * 3], out[3] = 255;
          break;
        default: {
          const std::uint32_t px = bits == 16 ? std::uint32_t{u16({row, stride}, x * 2)} : u32({row, stride}, x * 4);
          out[0] = red.take(px, 0), out[1] = green.take(px, 0), out[2] = blue.take(px, 0), out[3] = alpha.take(px, 255);
          if (alpha.mask && out[3] != 0) any_alpha = true;
        }
      }
    }
  }
  if (alpha.mask && !any_alpha) {
    for (std::size_t i = 3; i < pic.pixels.size(); i += 4) pic.pixels[i] = 255;
  }
  return encode_png(pic);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaPicture& pic) {
  using E = std::unexpected<std::string>;
  if (pic.width == 0 || pic.height == 0 || pic.pixels.size() != std::uint64_t{pic.width} * pic.height * 4) {
    return E("invalid picture size");
  }
  bool opaque = true;
  for (std::size_t i = 3; i < pic.pixels.size() && opaque; i += 4) opaque = pic.pixels[i] == 255;
  std::vector<std::uint8_t> rgb;
  if (opaque) {
    rgb.resize(pic.pixels.size() / 4 * 3);
    for (std::size_t i = 0, o = 0; i < pic.pixels.size(); i += 4, o += 3) {
      rgb[o] = pic.pixels[i], rgb[o + 1] = pic.pixels[i + 1], rgb[o + 2] = pic.pixels[i + 2];
    }
  }
  SpngCtx c(SPNG_CTX_ENCODER);
  if (!c.ctx) return E("PNG encoder could not be created");
  spng_set_option(c.ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(c.ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_set_option(c.ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
  spng_ihdr ihdr{};
  ihdr.width = pic.width;
  ihdr.height = pic.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = opaque ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int rc = spng_set_ihdr(c.ctx, &ihdr)) return E(spng_strerror(rc));
  const auto& img = opaque ? rgb : pic.pixels;
  if (int rc = spng_encode_image(c.ctx, img.data(), img.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) return E(spng_strerror(rc));
  std::size_t len = 0;
  int err = 0;
  std::unique_ptr<void, decltype(&std::free)> buf(spng_get_png_buffer(c.ctx, &len, &err), &std::free);
  if (!buf) return E(spng_strerror(err));
  const auto* p = static_cast<const std::uint8_t*>(buf.get());
  return std::vector<std::uint8_t>(p, p + len);
}

std::expected<std::vector<std::uint8_t>, std::string> png_to_dibv5(std::span<const std::uint8_t> png) {
  using E = std::unexpected<std::string>;
  SpngCtx c(0);
  if (!c.ctx) return E("PNG decoder could not be created");
  // The decoder's own buffers (chunks it keeps) stay within 64 MiB.
  spng_set_chunk_limits(c.ctx, 64u << 20, 64u << 20);
  if (int rc = spng_set_png_buffer(c.ctx, png.data(), png.size())) return E(spng_strerror(rc));
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(c.ctx, &ihdr)) return E(spng_strerror(rc));
  const std::uint64_t w = ihdr.width, h = ihdr.height;
  if (w * h > kMaxImagePixels) return E("PNG too large");
  // Deflate expands at most about 1032-fold: a PNG whose rows could not fit in its bytes is
  // refused before its picture is allocated.
  const std::uint64_t channels = ihdr.color_type == 2 ? 3 : ihdr.color_type == 4 ? 2 : ihdr.color_type == 6 ? 4 : 1;
  const std::uint64_t raw = h * (1 + (w * channels * ihdr.bit_depth + 7) / 8);
  if (raw / 1032 > png.size()) return E("PNG data too short for its size");
  std::size_t size = 0;
  if (int rc = spng_decoded_image_size(c.ctx, SPNG_FMT_RGBA8, &size)) return E(spng_strerror(rc));
  if (size != w * h * 4) return E("PNG decode size mismatch");
  std::vector<std::uint8_t> rgba(size, 0);
  if (int rc = spng_decode_image(c.ctx, rgba.data(), rgba.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) return E(spng_strerror(rc));

  std::vector<std::uint8_t> out(124 + size, 0);
  put32(out, 0, 124);
  put32(out, 4, static_cast<std::uint32_t>(w));
  put32(out, 8, static_cast<std::uint32_t>(h));
  out[12] = 1;
  out[14] = 32;
  put32(out, 16, kBiBitfields);
  put32(out, 20, static_cast<std::uint32_t>(size));
  put32(out, 40, 0xFF0000);
  put32(out, 44, 0xFF00);
  put32(out, 48, 0xFF);
  put32(out, 52, 0xFF000000);
  put32(out, 56, 0x73524742);
  put32(out, 108, 4);
  std::uint8_t* dst = out.data() + 124;
  for (std::uint64_t r = 0; r < h; ++r) {
    const std::uint8_t* src = rgba.data() + (h - 1 - r) * w * 4;
    for (std::uint64_t x = 0; x < w; ++x, src += 4, dst += 4) dst[0] = src[2], dst[1] = src[1], dst[2] = src[0], dst[3] = src[3];
  }
  return out;
}

}  // namespace cv::clipboard
