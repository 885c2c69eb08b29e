#pragma once
// What the viewer draws over the picture: the laptop's cursor and the text panel, as textures of
// the viewer's device; the panel's pixels drawn with GDI.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "platform-windows/video/dxgi.hpp"
#include "platform/error.hpp"

namespace cv::platform::win::video {

struct ViewerSprite {
  Com<ID3D11ShaderResourceView> view;  // keeps its texture
  std::int32_t hot_x = 0, hot_y = 0;
  std::uint32_t width = 0, height = 0;
};

// A BGRA texture of premultiplied pixels (rows of width x 4 bytes without gaps) to draw from.
std::expected<ViewerSprite, PlatformError> create_sprite_texture(ID3D11Device* device, std::uint32_t width,
                                                                 std::uint32_t height, const void* pixels,
                                                                 std::int32_t hot_x, std::int32_t hot_y);

struct OverlayPanel {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;  // BGRA, premultiplied, top row first, no gaps
};

// The text in white, 16-pixel Consolas, one panel line per text line, on the panel of
// `overlay_panel_size`; "&" is shown as it is. None for an empty text (no panel); a GDI failure
// is an error, so that the caller keeps the panel it has.
std::expected<std::optional<OverlayPanel>, PlatformError> draw_overlay_panel(std::string_view text);

}  // namespace cv::platform::win::video
