// The built-in tray pictures, decoded with libspng and checked against their description.
#include "app/shell/tray.hpp"

#include <gtest/gtest.h>

#include <spng.h>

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

}  // namespace
}  // namespace cv::app
