#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform-windows/screen_source.hpp"
#include "platform-windows/video/capture.hpp"
#include "platform-windows/video/convert.hpp"
#include "platform-windows/video/dxgi.hpp"
#include "platform-windows/video/shaders.hpp"
#include "platform-windows/video/sprites.hpp"
#include "platform-windows/video/video_logic.hpp"
#include "platform-windows/video/viewer.hpp"
#include "video/test_pattern.hpp"
#ifdef CV_HAVE_FFMPEG
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform-windows/video/backend.hpp"
#include "video/codec/decoder.hpp"
#include "video/codec/encoder.hpp"
#endif

namespace cv::platform::win::video {
namespace {

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(WinVideoShaders, BothEntriesCompile) {
  for (auto [entry, target] : {std::pair{"vs_main", "vs_5_0"}, {"ps_main", "ps_5_0"}}) {
    auto code = compile_viewer_shaders(entry, target);
    if (!code && code.error().kind == PlatformError::Kind::Unsupported) GTEST_SKIP() << code.error().display();
    ASSERT_TRUE(code) << code.error().display();
    EXPECT_GT(code->size(), 100u) << entry;
  }
}

TEST(WinVideoCapture, OutputsAndAFailedStartAreReported) {
  auto outputs = enumerate_outputs();
  if (outputs)
    for (const auto& o : *outputs)
      std::printf("output %s on %s: %ux%u at %d,%d attached %d\n", o.device_name.c_str(), o.adapter_description.c_str(),
                  o.width, o.height, o.x, o.y, o.attached);
  auto screens = std::make_shared<WinScreenSource>();
  const auto list = screens->screens();
  ASSERT_FALSE(list.empty());
  DxgiCapture cap(screens);
  EXPECT_EQ(cap.start_desktop_capture(0xFFFFFF, 30, [](CaptureEvent) { return true; }).error().display().substr(0, 18),
            outputs ? "device not found: " : outputs.error().display().substr(0, 18));
  auto started = cap.start_desktop_capture(list.front().id, 30, [](CaptureEvent) { return true; });
  if (started) {
    ASSERT_FALSE(under_wine()) << "desktop duplication started under wine";
    cap.stop_capture();
    return;
  }
  std::printf("capture start: %s\n", started.error().display().c_str());
  // Headless wine has no DXGI factory, so the start fails at the enumeration of the outputs;
  // with one, it fails in the capture thread's duplication.
  if (under_wine()) {
    const auto text = started.error().display();
    EXPECT_TRUE(text.starts_with("start DXGI capture: ") || text.find("CreateDXGIFactory1: ") != std::string::npos)
        << text;
  }
  cap.stop_capture();  // harmless without a thread
}

TEST(WinVideoViewer, StartsShowsAndClosesOrSaysWhy) {
  auto p = start_video_window({2, false, 640, 360, 0, 0}, nullptr);
  if (!p) {
    std::printf("viewer: %s\n", p.error().display().c_str());
    EXPECT_TRUE(p.error().display().starts_with("video window: ")) << p.error().display();
    return;
  }
  VideoFrame f;
  f.data = std::make_shared<std::vector<std::uint8_t>>(::cv::video::pattern_frame(1280, 720, {1, 2}));
  f.stride = 1280 * 4, f.width = 1280, f.height = 720;
  auto shown = (*p)->present_frame(f);
  EXPECT_TRUE(shown) << shown.error().display();
  VideoFrame short_rows = f;
  short_rows.stride = 100;
  EXPECT_EQ((*p)->present_frame(short_rows).error().display(), "BGRA frame stride shorter than its width");
  auto rect = (*p)->picture_rect();
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->width, 640u);
  EXPECT_EQ(rect->height, 360u);
  auto closer = (*p)->close_handle();
  (*p)->close();
  EXPECT_TRUE((*p)->is_closed());
  closer();  // harmless once closed
  EXPECT_EQ((*p)->present_frame(f).error().display(), "video window is closed");
  EXPECT_FALSE((*p)->picture_rect());
}

Com<ID3D11Texture2D> texture(ID3D11Device* dev, std::uint32_t w, std::uint32_t h, DXGI_FORMAT format, UINT bind,
                             D3D11_USAGE usage = D3D11_USAGE_DEFAULT, UINT cpu = 0, const void* init = nullptr,
                             UINT pitch = 0) {
  const auto d = texture_desc(w, h, format, bind, usage, cpu);
  const D3D11_SUBRESOURCE_DATA data{init, pitch, 0};
  Com<ID3D11Texture2D> t;
  const HRESULT hr = dev->CreateTexture2D(&d, init ? &data : nullptr, t.put());
  EXPECT_TRUE(SUCCEEDED(hr) && t) << std::hex << hr;
  return t;
}

// The panel's text measured apart from the panel: GetTextExtentPoint32W of the same font, one
// line at a time.
SIZE text_extent(const std::wstring& line) {
  HDC dc = CreateCompatibleDC(nullptr);
  HFONT font = CreateFontW(-16, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, FIXED_PITCH, L"Consolas");
  HGDIOBJ old = SelectObject(dc, font);
  SIZE s{};
  EXPECT_TRUE(GetTextExtentPoint32W(dc, line.data(), static_cast<int>(line.size()), &s));
  SelectObject(dc, old);
  DeleteObject(font);
  DeleteDC(dc);
  return s;
}

TEST(WinVideoOverlay, ThePanelIsItsTextWithTheMarginOneLineForEachLineCutAt2048) {
  const SIZE w = text_extent(L"W");
  ASSERT_GT(w.cx, 0);
  ASSERT_GT(w.cy, 0);
  const auto side = [](LONG v) { return static_cast<std::uint32_t>(std::clamp<LONG>(v + 12, 8, 2048)); };
  std::string long_line(400, 'W'), many_lines;
  for (int i = 0; i < 200; ++i) many_lines += "W\n";
  struct Case {
    std::string text;
    std::uint32_t width, height;
  };
  for (const auto& c : std::vector<Case>{
           {"W", side(w.cx), side(w.cy)},
           {"&W", side(text_extent(L"&W").cx), side(w.cy)},  // no prefix: the ampersand is shown
           {"WW\nW\nW", side(text_extent(L"WW").cx), side(3 * w.cy)},
           {"W\r\nW", side(w.cx), side(2 * w.cy)},
           {"30 fps  12 Mbit/s  Verlust 0.0%\nNetz 0.0 ms  Decode 0.0 ms  Gesamt 0.0 ms",
            side(std::max(text_extent(L"30 fps  12 Mbit/s  Verlust 0.0%").cx,
                          text_extent(L"Netz 0.0 ms  Decode 0.0 ms  Gesamt 0.0 ms").cx)),  // the wider line
            side(2 * w.cy)},
           {long_line, 2048, side(w.cy)},
           {many_lines, side(w.cx), 2048},
       }) {
    auto panel = draw_overlay_panel(c.text);
    ASSERT_TRUE(panel) << panel.error().display();
    ASSERT_TRUE(*panel) << c.text;
    EXPECT_EQ((*panel)->width, c.width) << c.text.substr(0, 40);
    EXPECT_EQ((*panel)->height, c.height) << c.text.substr(0, 40);
    ASSERT_EQ((*panel)->pixels.size(), std::size_t{(*panel)->width} * (*panel)->height);
  }
  EXPECT_EQ((*draw_overlay_panel(long_line))->width, 2048u);
  auto none = draw_overlay_panel("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // an empty text has no panel
}

TEST(WinVideoOverlay, TheTextIsOpaqueWhiteOnThePanelAndStaysInsideTheMargin) {
  std::string cut(400, 'W');  // runs past the panel's right edge
  for (const std::string text : {"Hallo\nWelt", "Fokusmodus beenden: Strg+Alt+Umschalt+F", cut.c_str()}) {
    auto panel = draw_overlay_panel(text);
    ASSERT_TRUE(panel && *panel) << text;
    const auto& p = **panel;
    std::size_t opaque = 0, white = 0, other = 0, margin_dirty = 0;
    for (std::uint32_t y = 0; y < p.height; ++y)
      for (std::uint32_t x = 0; x < p.width; ++x) {
        const std::uint32_t px = p.pixels[std::size_t{y} * p.width + x];
        const bool in_margin = x < 6 || y < 6 || x >= p.width - 6 || y >= p.height - 6;
        if (in_margin && px != kOverlayPanelPixel) ++margin_dirty;
        if (px == kOverlayPanelPixel) continue;
        if ((px >> 24) != 0xFF) {
          ++other;
        } else {
          ++opaque;
          if ((px & 0xFF) >= 0xE0 && ((px >> 8) & 0xFF) >= 0xE0 && ((px >> 16) & 0xFF) >= 0xE0) ++white;
        }
      }
    EXPECT_EQ(margin_dirty, 0u) << text;
    EXPECT_EQ(other, 0u) << text;  // every pixel is the panel or opaque text
    EXPECT_GT(opaque, 20u) << text;
    EXPECT_GT(white, 0u) << text;  // white text, not a shade of the panel
  }
}

// The panel as the renderer gets it: a texture of its pixels, row by row. Needs a D3D11 device:
// under Xvfb, not headless.
TEST(WinVideoOverlay, ThePanelBecomesATextureOfItsPixels) {
  auto dev = create_d3d11_device(nullptr);
  if (!dev) GTEST_SKIP() << "no D3D11 device (headless wine): " << dev.error().display();
  auto panel = draw_overlay_panel("Hallo\nW");
  ASSERT_TRUE(panel && *panel);
  const auto& p = **panel;
  auto sprite = create_sprite_texture(dev->device.get(), p.width, p.height, p.pixels.data(), 0, 0);
  ASSERT_TRUE(sprite) << sprite.error().display();
  EXPECT_EQ(sprite->width, p.width);
  EXPECT_EQ(sprite->height, p.height);
  Com<ID3D11Resource> res;
  sprite->view->GetResource(res.put());
  auto staging = texture(dev->device.get(), p.width, p.height, DXGI_FORMAT_B8G8R8A8_UNORM, 0, D3D11_USAGE_STAGING,
                         D3D11_CPU_ACCESS_READ);
  ASSERT_TRUE(res && staging);
  dev->context->CopyResource(staging.get(), res.get());
  D3D11_MAPPED_SUBRESOURCE m{};
  ASSERT_TRUE(SUCCEEDED(dev->context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m)));
  std::size_t differ = 0;
  for (std::uint32_t y = 0; y < p.height; ++y)
    differ += std::memcmp(static_cast<const std::uint8_t*>(m.pData) + std::size_t{y} * m.RowPitch,
                          p.pixels.data() + std::size_t{y} * p.width, p.width * 4) != 0;
  dev->context->Unmap(staging.get(), 0);
  EXPECT_EQ(differ, 0u) << "rows differ";
}

// The screen's pixel (as BGR) at a point, read from the desktop.
std::uint32_t screen_pixel(std::int32_t x, std::int32_t y) {
  HDC dc = GetDC(nullptr);
  const COLORREF c = GetPixel(dc, x, y);
  ReleaseDC(nullptr, dc);
  return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

// Waits until the screen shows what was presented (the system composes it in its own time).
bool screen_shows(std::int32_t x, std::int32_t y, std::uint32_t bgr) {
  for (int i = 0; i < 200; ++i) {
    if (screen_pixel(x, y) == bgr) return true;
    Sleep(50);
  }
  std::printf("screen at %d,%d: %06x, not %06x\n", x, y, screen_pixel(x, y), bgr);
  return false;
}

// The panel over the picture needs a D3D11 device and a screen to read back: under Xvfb, not
// headless. Over a black picture the panel shows as its own colour (0x18 grey at 75 %).
TEST(WinVideoViewer, TheTextPanelIsDrawnOverThePicture) {
  auto p = start_video_window({2, false, 640, 360, 0, 0}, nullptr);
  if (!p) GTEST_SKIP() << "no viewer (headless wine): " << p.error().display();
  VideoFrame black;
  black.data = std::make_shared<std::vector<std::uint8_t>>(std::size_t{640} * 360 * 4, 0);
  black.stride = 640 * 4, black.width = 640, black.height = 360;
  ASSERT_TRUE((*p)->present_frame(black));
  const auto at = (*p)->picture_rect();
  ASSERT_TRUE(at);
  const std::int32_t x0 = at->x, y0 = at->y;
  ASSERT_TRUE(screen_shows(x0 + 10, y0 + 10, 0x000000));  // no text yet
  const auto panel = draw_overlay_panel("W\nW");
  ASSERT_TRUE(panel && *panel);
  const auto pw = static_cast<std::int32_t>((*panel)->width), ph = static_cast<std::int32_t>((*panel)->height);
  std::string cut(3000, 'W');
  struct Step {
    bool shown;
    std::string text;
    bool panel_seen;
  };
  for (const auto& s : std::vector<Step>{{true, "W\nW", true},
                                         {true, "W\nW", true},  // the same again: the same panel
                                         {false, "W\nW", false},  // hidden
                                         {true, "W\nW", true},
                                         {true, "", false},  // an empty text removes it
                                         {true, cut, true},
                                         {true, "&W", true}}) {
    (*p)->set_overlay_text(s.shown, s.text);  // the window redraws too, from its own thread
    auto shown = (*p)->present_frame(black);
    ASSERT_TRUE(shown) << shown.error().display();
    // The panel's top-left corner sits at (8, 8), inside its margin.
    EXPECT_TRUE(screen_shows(x0 + 9, y0 + 9, s.panel_seen ? 0x181818 : 0x000000)) << s.text.substr(0, 20);
    EXPECT_TRUE(screen_shows(x0 + 7, y0 + 7, 0x000000));
  }
  // The two-line panel ends where its size says; the cut one reaches 2048 (beyond the window).
  (*p)->set_overlay_text(true, "W\nW");
  ASSERT_TRUE((*p)->present_frame(black));
  EXPECT_TRUE(screen_shows(x0 + 8 + pw - 1, y0 + 8 + ph - 1, 0x181818));
  EXPECT_TRUE(screen_shows(x0 + 8 + pw, y0 + 8 + ph, 0x000000));
  // Without a new picture the window draws the change itself, when it is told.
  (*p)->set_overlay_text(false, "W\nW");
  EXPECT_TRUE(screen_shows(x0 + 9, y0 + 9, 0x000000));
  (*p)->set_overlay_text(true, "W\nW");
  EXPECT_TRUE(screen_shows(x0 + 9, y0 + 9, 0x181818));
  (*p)->close();
  (*p)->set_overlay_text(true, "closed");  // no window: nothing to tell
  EXPECT_TRUE((*p)->is_closed());
}

// A resized window gets a swap chain of its new size, made with the flags the chain was created
// with (a chain made for its frame-latency object refuses a resize without it), and the picture
// letterboxed anew: without the resize the old buffer would show cut, from the top-left corner.
TEST(WinVideoViewer, AResizedWindowShowsThePictureLetterboxedInItsNewSize) {
  auto p = start_video_window({2, false, 640, 360, 0, 0}, nullptr);
  if (!p) GTEST_SKIP() << "no viewer (headless wine): " << p.error().display();
  HWND window = FindWindowW(L"CorvaneVideoWindow", L"Corvane");
  ASSERT_TRUE(window);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  ASSERT_EQ(pid, GetCurrentProcessId());
  VideoFrame white;
  white.data = std::make_shared<std::vector<std::uint8_t>>(std::size_t{640} * 360 * 4, 0xFF);
  white.stride = 640 * 4, white.width = 640, white.height = 360;
  ASSERT_TRUE((*p)->present_frame(white));
  auto at = (*p)->picture_rect();
  ASSERT_TRUE(at);
  ASSERT_TRUE(screen_shows(at->x + 180, at->y + 10, 0xFFFFFF));

  RECT outer{0, 0, 360, 360};
  AdjustWindowRectEx(&outer, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_APPWINDOW);
  ASSERT_TRUE(SetWindowPos(window, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                           SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
  RECT client{};
  ASSERT_TRUE(GetClientRect(window, &client));
  const auto cw = static_cast<std::uint32_t>(client.right), ch = static_cast<std::uint32_t>(client.bottom);
  ASSERT_LT(cw * 9, ch * 16) << cw << "x" << ch;  // relatively taller than the picture: bars above and below
  for (int i = 0; i < 100; ++i) {  // the window thread takes the new size in its own time
    ASSERT_TRUE((*p)->present_frame(white));
    at = (*p)->picture_rect();
    ASSERT_TRUE(at);
    if (at->width == cw) break;
    Sleep(20);
  }
  ASSERT_EQ(at->width, cw);
  EXPECT_LT(at->height, ch);
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  const std::int32_t bar = at->y - origin.y;
  ASSERT_GT(bar, 2);
  EXPECT_TRUE(screen_shows(origin.x + static_cast<std::int32_t>(cw) / 2, origin.y + bar / 2, 0x000000));  // top bar
  EXPECT_TRUE(screen_shows(origin.x + static_cast<std::int32_t>(cw) / 2, at->y + static_cast<std::int32_t>(at->height) / 2,
                           0xFFFFFF));
  EXPECT_TRUE(screen_shows(origin.x + static_cast<std::int32_t>(cw) / 2,
                           at->y + static_cast<std::int32_t>(at->height) + bar / 2, 0x000000));  // bottom bar
  (*p)->close();
}

// A decoded picture as the viewer gets it: NV12, white on the left half and black on the right,
// converted into the BGRA scene by the video processor. Wine's D3D11 has no video device (see
// tests/wine/skip.txt).
TEST(WinVideoConvert, AnNv12PictureBecomesItsBgraPicture) {
  constexpr std::uint32_t w = 64, h = 32;
  auto dev = create_d3d11_device(nullptr);
  ASSERT_TRUE(dev) << dev.error().display();
  std::vector<std::uint8_t> nv12(std::size_t{w} * h * 3 / 2, 128);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) nv12[y * w + x] = x < w / 2 ? 235 : 16;
  auto c = create_video_processor(dev->device.get(), dev->context.get(), ColorConversion::Nv12ToBgra, w, h, w, h);
  ASSERT_TRUE(c) << c.error().display();
  auto in = texture(dev->device.get(), w, h, DXGI_FORMAT_NV12, D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE,
                    D3D11_USAGE_DEFAULT, 0, nv12.data(), w);
  auto out = texture(dev->device.get(), w, h, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_RENDER_TARGET);
  auto staging = texture(dev->device.get(), w, h, DXGI_FORMAT_B8G8R8A8_UNORM, 0, D3D11_USAGE_STAGING,
                         D3D11_CPU_ACCESS_READ);
  ASSERT_TRUE(in && out && staging);
  auto blt = video_processor_blt(*c, in.get(), 0, out.get(), 0);
  ASSERT_TRUE(blt) << blt.error().display();
  ASSERT_TRUE(video_processor_blt(*c, in.get(), 0, out.get(), 0));  // the cached views again
  EXPECT_EQ(c->inputs.size(), 1u);
  dev->context->CopyResource(staging.get(), out.get());
  D3D11_MAPPED_SUBRESOURCE m{};
  ASSERT_TRUE(SUCCEEDED(dev->context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m)));
  const auto* px = static_cast<const std::uint8_t*>(m.pData);
  for (std::uint32_t y : {0u, h / 2, h - 1}) {
    const auto* row = px + std::size_t{y} * m.RowPitch;
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_GT(row[4 * 4 + ch], 240) << "white at row " << y;
      EXPECT_LT(row[(w - 4) * 4 + ch], 15) << "black at row " << y;
    }
  }
  dev->context->Unmap(staging.get(), 0);
}

#ifdef CV_HAVE_FFMPEG
TEST(WinVideoBackend, CapabilitiesWithoutAGpuAreEmpty) {
  WinVideoBackend b(std::make_shared<WinScreenSource>());
  const auto enc = b.encoder_capabilities();
  const auto dec = b.decoder_capabilities();
  std::printf("encode %zu codecs (%s), decode %zu codecs\n", enc.codecs.size(), enc.name.c_str(), dec.codecs.size());
  if (under_wine()) {
    EXPECT_TRUE(enc.codecs.empty());
    EXPECT_EQ(enc.max_fps, 0u);
  }
  EXPECT_EQ(b.encoder_capabilities(), enc);  // probed once
  // The decoder falls back to software when no hardware path opens.
  auto d = b.create_decoder({1280, 720, 60, 8'000, VideoCodec::H264, false});
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ((*d)->decoder_name(), "h264 (software)");
}

// Headless wine has no D3D11 device; under Xvfb it makes one over Mesa's software GL.
std::optional<D3dDevice> device_or_skip_reason(std::string& why) {
  auto d = create_d3d11_device(nullptr);
  if (!d) {
    why = d.error().display();
    return std::nullopt;
  }
  return std::move(*d);
}

constexpr std::uint32_t PW = 320, PH = 240;

VideoFrame pattern_picture(std::uint32_t n) {
  VideoFrame f;
  f.data = std::make_shared<std::vector<std::uint8_t>>(::cv::video::pattern_frame(PW, PH, {n, 1'000 + n}));
  f.stride = PW * 4, f.width = PW, f.height = PH, f.timestamp = 1'000 + n;
  return f;
}

// A captured picture as the capture hands it out: the pattern in a texture that is larger than
// the picture, in the given slice of an array.
VideoFrame in_texture(const D3dDevice& dev, const VideoFrame& cpu, std::uint32_t slice = 1) {
  auto d = texture_desc(PW + 16, PH + 8, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
  d.ArraySize = 2;
  Com<ID3D11Texture2D> t;
  EXPECT_TRUE(SUCCEEDED(dev.device->CreateTexture2D(&d, nullptr, t.put())) && t);
  if (!t) return {};
  const D3D11_BOX box{0, 0, 0, PW, PH, 1};
  dev.context->UpdateSubresource(t.get(), D3D11CalcSubresource(0, slice, 1), &box, cpu.bgra()->data(),
                                 static_cast<UINT>(cpu.stride), 0);
  auto pic = std::make_shared<D3d11Frame>();
  pic->texture = t;
  pic->device = dev.device;
  pic->array_slice = slice;
  pic->format = DXGI_FORMAT_B8G8R8A8_UNORM;
  pic->width = PW;
  pic->height = PH;
  VideoFrame f = cpu;
  f.data = std::shared_ptr<GpuPicture>(pic);
  return f;
}

TEST(WinVideoReadBack, ATextureReadsBackAsItsBytesAndEncodesToThePattern) {
  std::string why;
  auto dev = device_or_skip_reason(why);
  if (!dev) GTEST_SKIP() << "no D3D11 device (headless wine): " << why;
  auto hook = make_d3d11_encoder_hook();
  const auto cpu = pattern_picture(3);
  auto back = hook->read_back(*in_texture(*dev, cpu).gpu());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->width, PW);
  EXPECT_EQ(back->stride, PW * 4);
  EXPECT_TRUE(*back->bgra() == *cpu.bgra());

  // A picture that claims more than its texture holds is refused before any copy.
  auto oversized = in_texture(*dev, cpu);
  static_cast<D3d11Frame&>(*oversized.gpu()).width = PW + 17;
  auto refused = hook->read_back(*oversized.gpu());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "GPU picture 337x240 slice 1 does not fit its texture");

  auto options = ::cv::video::nvenc_default_options();
  options.encoder_override = "libopenh264";
  auto enc = *::cv::video::ff::FfmpegEncoder::create({PW, PH, 30, 4'000, VideoCodec::H264, false}, options, hook);
  auto dec = *::cv::video::ff::FfmpegDecoder::open_software({PW, PH, 0, 0, VideoCodec::H264, false});
  for (std::uint32_t n = 0; n < 4; ++n) {
    const auto src = pattern_picture(n);
    auto packets = enc->encode_frame(in_texture(*dev, src, n % 2), n == 0);
    ASSERT_TRUE(packets) << packets.error().display();
    ASSERT_EQ(packets->size(), 1u);
    auto pic = dec->decode((*packets)[0].data);
    ASSERT_TRUE(pic && *pic) << "picture " << n;
    const auto stamp = ::cv::video::read_pattern_stamp(*(*pic)->bgra(), PW, PH, PW * 4);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->frame, n);
    EXPECT_GE(::cv::video::bgra_psnr(*src.bgra(), *(*pic)->bgra(), PW, PH, PW * 4), 30.0) << "picture " << n;
  }
  EXPECT_EQ(enc->encoder_name(), "libopenh264");
}

// A system-memory encoder's frame of its own size, every byte set to `fill` to show what the
// read-back wrote.
std::unique_ptr<AVFrame, void (*)(AVFrame*)> encoder_frame(int w, int h, int fill) {
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> f(av_frame_alloc(), [](AVFrame* p) { av_frame_free(&p); });
  f->format = AV_PIX_FMT_NV12;
  f->width = w;
  f->height = h;
  EXPECT_GE(av_frame_get_buffer(f.get(), 32), 0);
  std::memset(f->data[0], fill, static_cast<std::size_t>(f->linesize[0]) * h);
  std::memset(f->data[1], fill, static_cast<std::size_t>(f->linesize[1]) * (h / 2));
  return f;
}

// On a GPU the captured picture comes back as NV12 letterboxed into the encoder's size: studio
// black bars, the pattern's BT.709 luma inside, also for a picture of another device. Wine's
// D3D11 has no video device: the hook says so and leaves the frame alone, and the encoder then
// reads its pictures back as BGRA (the test above).
TEST(WinVideoReadBack, ACapturedTextureIsConvertedToNv12OnTheGpuWhereTheDeviceCan) {
  std::string why;
  auto dev = device_or_skip_reason(why);
  if (!dev) GTEST_SKIP() << "no D3D11 device (headless wine): " << why;
  constexpr int EW = 320, EH = 180;  // 320 x 240 fits as 240 x 180 at x 40
  auto hook = make_d3d11_encoder_hook();
  const auto cpu = pattern_picture(5);
  auto other = create_d3d11_device(nullptr);
  ASSERT_TRUE(other) << other.error().display();
  for (const D3dDevice* on : {&*dev, &*other, &*dev}) {
    auto frame = encoder_frame(EW, EH, 0x77);
    auto done = hook->read_back_converted(*in_texture(*on, cpu).gpu(), frame.get());
    ASSERT_TRUE(done) << done.error().display();
    if (done->unavailable) {
      std::printf("no GPU conversion: %s\n", done->unavailable->display().c_str());
      EXPECT_TRUE(done->unavailable->text.starts_with("ID3D11VideoDevice (no video support)") || !under_wine())
          << done->unavailable->display();
      for (int y = 0; y < EH; ++y)
        ASSERT_EQ(frame->data[0][y * frame->linesize[0] + 7], 0x77);  // untouched
      continue;
    }
    const auto luma = [&](int x, int y) { return frame->data[0][y * frame->linesize[0] + x]; };
    const auto chroma = [&](int x, int y) { return frame->data[1][y / 2 * frame->linesize[1] + x]; };
    for (int y : {0, EH / 2, EH - 1})
      for (int x : {0, 38, EW - 39, EW - 1}) {
        EXPECT_NEAR(luma(x, y), 16, 2) << x << "," << y;
        EXPECT_NEAR(chroma(x & ~1, y), 128, 2) << x << "," << y;
        EXPECT_NEAR(chroma(x | 1, y), 128, 2) << x << "," << y;
      }
    // Inside, the luma of the pattern scaled by 3/4: the mean difference, so that the filter
    // of the scaling does not count.
    const auto& px = *cpu.bgra();
    double diff = 0;
    int n = 0;
    for (int y = 8; y < EH - 8; y += 4)
      for (int x = 48; x < EW - 48; x += 4) {
        const std::size_t sx = static_cast<std::size_t>((x - 40) * 4 / 3), sy = static_cast<std::size_t>(y * 4 / 3);
        const std::uint8_t* p = &px[sy * PW * 4 + sx * 4];
        const double expect = 16 + 219 * (0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0]) / 255;
        diff += std::abs(luma(x, y) - expect), ++n;
      }
    EXPECT_LT(diff / n, 12.0);
  }
}

TEST(WinVideoDecoder, TheD3d11vaDecoderDecodesOnTheGpuOrGivesWayToSoftwareBeforeItsFirstPicture) {
  std::string why;
  auto dev = device_or_skip_reason(why);
  if (!dev) GTEST_SKIP() << "no D3D11 device (headless wine): " << why;
  auto options = ::cv::video::nvenc_default_options();
  options.encoder_override = "libopenh264";
  auto enc = *::cv::video::ff::FfmpegEncoder::create({PW, PH, 30, 4'000, VideoCodec::H264, false}, options);
  auto dec = *::cv::video::ff::FfmpegDecoder::open_hardware({PW, PH, 0, 0, VideoCodec::H264, false},
                                                            make_d3d11va_decoder_hook(*dev));
  std::printf("decoder: %s\n", dec->decoder_name().c_str());
  for (std::uint32_t n = 0; n < 3; ++n) {
    auto packets = enc->encode_frame(pattern_picture(n), n == 0);
    ASSERT_TRUE(packets && packets->size() == 1);
    auto pic = dec->decode((*packets)[0].data);
    ASSERT_TRUE(pic) << pic.error().display();
    ASSERT_TRUE(*pic) << "picture " << n;
    if (dec->is_hardware()) {
      auto* f = dynamic_cast<const D3d11Frame*>((*pic)->gpu());
      ASSERT_TRUE(f);
      EXPECT_EQ(f->format, static_cast<std::uint32_t>(DXGI_FORMAT_NV12));
      EXPECT_EQ(f->device.get(), dev->device.get());
      EXPECT_EQ(f->width, PW);
    } else {
      EXPECT_EQ(dec->decoder_name(), "h264 (software)");
      ASSERT_TRUE((*pic)->bgra());
      EXPECT_EQ(::cv::video::read_pattern_stamp(*(*pic)->bgra(), PW, PH, PW * 4)->frame, n);
    }
  }
  if (under_wine()) {
    EXPECT_FALSE(dec->is_hardware());  // wine's D3D11 has no video device
  }
}

TEST(WinVideoBackend, TheViewerDeviceIsSharedUntilReleased) {
  WinVideoBackend b(std::make_shared<WinScreenSource>());
  auto first = b.shared_d3d11_device(std::nullopt);
  if (!first) GTEST_SKIP() << "no viewer device (headless wine): " << first.error().display();
  auto again = b.shared_d3d11_device(PictureRect{5000, 5000, 640, 480});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device.get(), first->device.get());
  // The presenter draws on the same device: its textures are shown, another device's refused.
  auto p = b.create_presenter({2, false, 640, 360, 0, 0});
  ASSERT_TRUE(p) << p.error().display();
  auto shown = (*p)->present_frame(in_texture(*first, pattern_picture(1)));
  EXPECT_TRUE(shown) << shown.error().display();
  auto other = create_d3d11_device(nullptr);
  ASSERT_TRUE(other);
  auto refused = (*p)->present_frame(in_texture(*other, pattern_picture(2)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "frame lives on another D3D11 device (create the presenter with the decoder's device)");
  auto oversized = in_texture(*first, pattern_picture(3));
  static_cast<D3d11Frame&>(*oversized.gpu()).height = PH + 9;
  auto too_big = (*p)->present_frame(oversized);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(), "GPU picture 320x249 slice 1 does not fit its texture");
  (*p)->close();
  b.release_device();
  auto fresh = b.shared_d3d11_device(std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->device.get(), first->device.get());  // the first is still held here
}
#endif

}  // namespace
}  // namespace cv::platform::win::video
