// The built-in tray pictures, decoded with libspng and checked against their description.
#include "app/shell/tray.hpp"

#include <gtest/gtest.h>

#include <spng.h>

#include <cmath>

namespace cv::app {
namespace {

struct Image {
  std::uint32_t w = 0, h = 0;
  std::vector<std::uint8_t> rgba;
};

Image decode(std::string_view png) {
  Image img;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx, &ihdr) == 0) {
    EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
    EXPECT_EQ(ihdr.bit_depth, 8);
    std::size_t n = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &n);
    img.rgba.resize(n);
    if (spng_decode_image(ctx, img.rgba.data(), n, SPNG_FMT_RGBA8, 0) == 0) {
      img.w = ihdr.width;
      img.h = ihdr.height;
    }
  }
  spng_ctx_free(ctx);
  return img;
}

bool has_colour(const Image& img, std::uint32_t rgb) {
  for (std::size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
    const std::uint32_t c = (img.rgba[i] << 16) | (img.rgba[i + 1] << 8) | img.rgba[i + 2];
    if (img.rgba[i + 3] == 255 && c == rgb) return true;
  }
  return false;
}

int max_alpha(const Image& img) {
  int a = 0;
  for (std::size_t i = 3; i < img.rgba.size(); i += 4) a = std::max<int>(a, img.rgba[i]);
  return a;
}

TEST(TrayPictures, ThirtyTwoPicturesAsDescribed) {
  for (int state = 0; state < 4; ++state) {
    for (bool light : {false, true}) {
      for (int size : kTrayPictureSizes) {
        const auto s = static_cast<TrayIconState>(state);
        const Image img = decode(tray_picture(s, light, size));
        ASSERT_EQ(img.w, static_cast<std::uint32_t>(size));
        ASSERT_EQ(img.h, static_cast<std::uint32_t>(size));
        const std::uint32_t ink = light ? 0x21264e : 0xffffff;
        if (s == TrayIconState::Disconnected) {
          EXPECT_EQ(max_alpha(img), 128);
        } else {
          EXPECT_EQ(max_alpha(img), 255);
          EXPECT_TRUE(has_colour(img, ink)) << state << light << size;
        }
        if (s == TrayIconState::MicLive) {
          EXPECT_TRUE(has_colour(img, 0xf18557));
        }
        if (s == TrayIconState::FocusActive) {
          EXPECT_TRUE(has_colour(img, light ? 0x194093 : 0xa3c7eb));
        }
        if (s == TrayIconState::Connected) {
          EXPECT_FALSE(has_colour(img, 0xf18557));
        }
      }
    }
  }
  EXPECT_NE(tray_picture(TrayIconState::Connected, false, 16), tray_picture(TrayIconState::FocusActive, false, 16));
}

// The glyph lies on the pixel grid at every size: each of its pixels is fully ink (at the state's
// opacity) or clear, so that a 16-pixel picture is as crisp as a 32-pixel one. Only the round
// dot's edge may be smoothed.
TEST(TrayPictures, TheGlyphLiesOnThePixelGrid) {
  for (int state = 0; state < 4; ++state) {
    for (bool light : {false, true}) {
      for (int size : kTrayPictureSizes) {
        const auto s = static_cast<TrayIconState>(state);
        const Image img = decode(tray_picture(s, light, size));
        ASSERT_EQ(img.w, static_cast<std::uint32_t>(size));
        const std::uint32_t ink = light ? 0x21264e : 0xffffff;
        const int full = s == TrayIconState::Disconnected ? 128 : 255;
        const bool dot = s == TrayIconState::MicLive || s == TrayIconState::FocusActive;
        const double u = size / 32.0;
        int inked = 0, soft = 0;
        for (int y = 0; y < size; ++y) {
          for (int x = 0; x < size; ++x) {
            // Pixels that the dot's smoothed edge may touch.
            if (dot && std::hypot(x + 0.5 - 26.5 * u, y + 0.5 - 5.5 * u) <= 4.6 * u + 1.0) continue;
            const auto* p = &img.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
            const std::uint32_t c = (p[0] << 16) | (p[1] << 8) | p[2];
            if (p[3] == 0) continue;
            if (p[3] == full && c == ink) {
              ++inked;
            } else {
              ++soft;
            }
          }
        }
        EXPECT_EQ(soft, 0) << "state " << state << (light ? " light " : " dark ") << size << " px: " << inked << " ink";
        // The glyph is there: at least its monitor's outline.
        EXPECT_GE(inked, 2 * size) << "state " << state << " " << size << " px";
      }
    }
  }
}

}  // namespace
}  // namespace cv::app
