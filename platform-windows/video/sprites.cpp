#include "platform-windows/video/sprites.hpp"

#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform-windows/video/video_logic.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win::video {
namespace {

// A GDI object selected into the context for as long as it lives, then deselected and deleted.
class Selected {
public:
  Selected(HDC dc, HGDIOBJ obj) : dc_(dc), obj_(obj), old_(SelectObject(dc, obj)) {}
  Selected(const Selected&) = delete;
  Selected& operator=(const Selected&) = delete;
  bool ok() const { return old_ != nullptr; }
  ~Selected() {
    if (old_) SelectObject(dc_, old_);
    DeleteObject(obj_);
  }

private:
  HDC dc_;
  HGDIOBJ obj_;
  HGDIOBJ old_;
};

struct MemoryDc {
  HDC dc = CreateCompatibleDC(nullptr);
  MemoryDc() = default;
  MemoryDc(const MemoryDc&) = delete;
  MemoryDc& operator=(const MemoryDc&) = delete;
  ~MemoryDc() {
    if (dc) DeleteDC(dc);
  }
};

}  // namespace

std::expected<ViewerSprite, PlatformError> create_sprite_texture(ID3D11Device* device, std::uint32_t w,
                                                                 std::uint32_t h, const void* pixels,
                                                                 std::int32_t hot_x, std::int32_t hot_y) {
  const auto d = texture_desc(w, h, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
  const D3D11_SUBRESOURCE_DATA init{pixels, w * 4, 0};
  Com<ID3D11Texture2D> t;
  if (HRESULT hr = device->CreateTexture2D(&d, &init, t.put()); FAILED(hr))
    return std::unexpected(hr_error("CreateTexture2D(sprite)", hr));
  if (!t) return std::unexpected(PlatformError::other("null sprite texture"));
  Com<ID3D11ShaderResourceView> v;
  if (HRESULT hr = device->CreateShaderResourceView(t.get(), nullptr, v.put()); FAILED(hr))
    return std::unexpected(hr_error("CreateShaderResourceView(sprite)", hr));
  if (!v) return std::unexpected(PlatformError::other("null sprite SRV"));
  return ViewerSprite{v, hot_x, hot_y, w, h};
}

std::expected<std::optional<OverlayPanel>, PlatformError> draw_overlay_panel(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::wstring wide = to_wide(text);
  const int units = static_cast<int>(std::min<std::size_t>(wide.size(), INT_MAX));
  MemoryDc mem;
  if (!mem.dc) return std::unexpected(last_os_error("CreateCompatibleDC"));
  HFONT font = CreateFontW(-16, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, FIXED_PITCH, L"Consolas");
  if (!font) return std::unexpected(last_os_error("CreateFontW"));
  Selected font_in(mem.dc, font);
  RECT measured{0, 0, 0, 0};
  // The height of the text, 0 when the measurement failed: a panel of the margin alone would
  // replace a good one with an empty one.
  if (DrawTextW(mem.dc, wide.data(), units, &measured, DT_CALCRECT | DT_NOPREFIX) == 0)
    return std::unexpected(last_os_error("DrawTextW(DT_CALCRECT)"));
  const auto size = overlay_panel_size(measured.right - measured.left, measured.bottom - measured.top);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = static_cast<LONG>(size.width);
  bi.bmiHeader.biHeight = -static_cast<LONG>(size.height);  // top row first
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(mem.dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap || !bits) {
    auto e = last_os_error("CreateDIBSection");
    if (bitmap) DeleteObject(bitmap);
    return std::unexpected(std::move(e));
  }
  Selected bitmap_in(mem.dc, bitmap);
  if (!bitmap_in.ok()) return std::unexpected(last_os_error("SelectObject(DIB section)"));
  auto* px = static_cast<std::uint32_t*>(bits);
  const std::size_t count = std::size_t{size.width} * size.height;
  std::fill(px, px + count, kOverlayPanelPixel);
  SetBkMode(mem.dc, TRANSPARENT);
  SetTextColor(mem.dc, RGB(255, 255, 255));
  RECT box{kOverlayMargin, kOverlayMargin, static_cast<LONG>(size.width) - kOverlayMargin,
           static_cast<LONG>(size.height) - kOverlayMargin};
  DrawTextW(mem.dc, wide.data(), units, &box, DT_NOPREFIX);
  GdiFlush();  // the text is in the bits before they are read
  OverlayPanel panel{size.width, size.height, std::vector<std::uint32_t>(px, px + count)};
  finish_overlay_pixels(panel.pixels);
  return panel;
}

}  // namespace cv::platform::win::video
