#include "platform-windows/video/viewer.hpp"

#include <windows.h>

#include <d3d10.h>
#include <dxgi1_5.h>
#include <shellapi.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "platform-windows/platform.hpp"
#include "platform-windows/video/convert.hpp"
#include "platform-windows/video/dxgi.hpp"
#include "platform-windows/video/shaders.hpp"
#include "platform-windows/video/sprites.hpp"
#include "platform-windows/video/video_logic.hpp"
#include "platform-windows/win.hpp"
#include "video/bgra.hpp"
#include "video/cursor.hpp"
#include "video/geometry.hpp"

namespace cv::platform::win::video {
namespace {

namespace cvv = ::cv::video;
constexpr std::string_view kViewerLog = "platform_windows::video::present";
constexpr UINT kOverlayChanged = WM_APP + 2;
constexpr UINT kAppBarNotify = WM_APP + 10;
constexpr DWORD kFrameLatencyWaitMs = 20;  // a display that stopped taking pictures must not stall the decoder

static_assert(kSwapChainFrameLatencyWaitable == DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT);
static_assert(kSwapChainAllowTearing == DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING);
static_assert(kPresentAllowTearing == DXGI_PRESENT_ALLOW_TEARING);

struct Renderer {
  Com<ID3D11Device> device;
  Com<ID3D11DeviceContext> context;
  Com<IDXGISwapChain1> swap;
  Com<ID3D11VertexShader> vs;
  Com<ID3D11PixelShader> ps;
  Com<ID3D11SamplerState> sampler;
  Com<ID3D11BlendState> alpha, opaque;
  Com<ID3D11RasterizerState> raster;
  Com<ID3D11Buffer> constants;
  Com<ID3D11RenderTargetView> rtv;
  std::uint32_t width = 0, height = 0;
  Com<ID3D11Texture2D> scene;
  Com<ID3D11ShaderResourceView> scene_view;
  std::uint32_t scene_w = 0, scene_h = 0;
  std::optional<VideoProcessorConverter> nv12;  // decoded pictures into the scene, made for its size
  std::optional<ViewerSprite> cursor;
  std::optional<ViewerSprite> overlay;  // the text panel, kept while the overlay is hidden
  std::uint32_t swap_flags = 0;  // as created: a resize must give the same
  bool tearing = false;
  HANDLE frame_latency = nullptr;  // signalled when the swap chain can take a picture; none: not offered

  Renderer() = default;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  ~Renderer() {
    if (frame_latency) CloseHandle(frame_latency);
  }
};

struct Shared {
  ViewerPlacement placement;
  std::atomic<HWND> hwnd{nullptr};
  std::atomic<bool> closed{false};
  std::mutex appbar_mu;
  bool appbar_registered = false;
  HWND appbar_window = nullptr;
  UINT appbar_edge = ABE_LEFT;
  std::mutex pointer_mu;
  std::uint32_t inside = 0;
  std::int32_t px = 0, py = 0;
  std::mutex cursor_mu;
  std::optional<CursorShapeImage> shape;
  bool shape_dirty = false;
  float cx = 0, cy = 0;
  bool visible = false;
  std::mutex overlay_mu;
  OverlayState overlay;
  std::mutex renderer_mu;
  std::unique_ptr<Renderer> renderer;
  std::mutex geometry_mu;
  std::int32_t gx = 0, gy = 0, gw = 0, gh = 0;
  std::mutex redraw_mu;
  std::optional<std::chrono::steady_clock::time_point> last_unforced_redraw;
  bool tracking = false;  // a mouse-leave notice is asked for; the window thread's alone

  ~Shared() { remove_appbar(); }
  void remove_appbar() {
    std::lock_guard lk(appbar_mu);
    if (!appbar_registered) return;
    APPBARDATA d{};
    d.cbSize = sizeof d;
    d.hWnd = appbar_window;
    SHAppBarMessage(ABM_REMOVE, &d);
    appbar_registered = false;
  }
};

PlatformError null_object() { return PlatformError::other("D3D11 object creation returned null"); }

template <class T>
std::expected<void, PlatformError> made(HRESULT hr, const Com<T>& obj, std::string_view label) {
  if (FAILED(hr)) return std::unexpected(hr_error(label, hr));
  if (!obj) return std::unexpected(null_object());
  return {};
}

std::expected<void, PlatformError> create_targets(Renderer& r) {
  Com<ID3D11Texture2D> back;
  if (HRESULT hr = r.swap->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(back.put())); FAILED(hr))
    return std::unexpected(hr_error("GetBuffer", hr));
  Com<ID3D11RenderTargetView> rtv;
  if (HRESULT hr = r.device->CreateRenderTargetView(back.get(), nullptr, rtv.put()); FAILED(hr))
    return std::unexpected(hr_error("CreateRenderTargetView", hr));
  r.rtv = rtv;
  return {};
}

// Tearing lets a picture replace the shown one at once instead of at the next vertical blank;
// any failure to ask counts as not offered.
bool tearing_allowed(const Com<IDXGIFactory2>& factory) {
  auto f5 = factory.as<IDXGIFactory5>();
  BOOL allowed = FALSE;
  return f5 && SUCCEEDED(f5->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &allowed, sizeof allowed)) &&
         allowed;
}

std::expected<std::unique_ptr<Renderer>, PlatformError> create_renderer(HWND window, const D3dDevice& dev,
                                                                        std::uint32_t w, std::uint32_t h) {
  auto r = std::make_unique<Renderer>();
  r->device = dev.device;
  r->context = dev.context;
  auto dxgi_device = r->device.as<IDXGIDevice>();
  if (!dxgi_device) return std::unexpected(hr_error("IDXGIDevice", E_POINTER));
  Com<IDXGIAdapter> adapter;
  if (HRESULT hr = dxgi_device->GetAdapter(adapter.put()); FAILED(hr)) return std::unexpected(hr_error("GetAdapter", hr));
  Com<IDXGIFactory2> factory;
  if (HRESULT hr = adapter->GetParent(__uuidof(IDXGIFactory2), reinterpret_cast<void**>(factory.put())); FAILED(hr))
    return std::unexpected(hr_error("adapter parent factory", hr));
  DXGI_SWAP_CHAIN_DESC1 d{};
  d.Width = w ? w : 1;
  d.Height = h ? h : 1;
  d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  d.SampleDesc.Count = 1;
  d.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  d.BufferCount = 2;
  d.Scaling = DXGI_SCALING_NONE;
  d.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  d.AlphaMode = DXGI_ALPHA_MODE_IGNORE;
  r->tearing = tearing_allowed(factory);
  r->swap_flags = swap_chain_flags(r->tearing);
  d.Flags = r->swap_flags;
  if (HRESULT hr = factory->CreateSwapChainForHwnd(r->device.get(), window, &d, nullptr, nullptr, r->swap.put());
      FAILED(hr))
    return std::unexpected(hr_error("CreateSwapChainForHwnd", hr));
  factory->MakeWindowAssociation(window, DXGI_MWA_NO_WINDOW_CHANGES | DXGI_MWA_NO_ALT_ENTER);
  // Without the latency object (wine's swap chains have none) the picture is still shown, paced
  // by the present alone: a viewer that refused to open would show nothing at all.
  if (auto swap2 = r->swap.as<IDXGISwapChain2>()) {
    swap2->SetMaximumFrameLatency(1);
    if (HANDLE h = swap2->GetFrameLatencyWaitableObject(); h != INVALID_HANDLE_VALUE) r->frame_latency = h;
  } else {
    CV_LOG_DEBUG(kViewerLog, "no frame-latency object, frames paced by the present: " +
                           hr_error("IDXGISwapChain2", E_POINTER).display());
  }
  CV_LOG_INFO(kViewerLog, "viewer swap chain", "tearing", r->tearing, "frame_latency_object", r->frame_latency != nullptr);
  r->width = d.Width;
  r->height = d.Height;
  auto vs = compile_viewer_shaders("vs_main", "vs_5_0");
  if (!vs) return std::unexpected(vs.error());
  auto ps = compile_viewer_shaders("ps_main", "ps_5_0");
  if (!ps) return std::unexpected(ps.error());
  if (auto m = made(r->device->CreateVertexShader(vs->data(), vs->size(), nullptr, r->vs.put()), r->vs,
                    "CreateVertexShader");
      !m)
    return std::unexpected(m.error());
  if (auto m = made(r->device->CreatePixelShader(ps->data(), ps->size(), nullptr, r->ps.put()), r->ps,
                    "CreatePixelShader");
      !m)
    return std::unexpected(m.error());
  D3D11_SAMPLER_DESC s{};
  s.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
  s.AddressU = s.AddressV = s.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  s.ComparisonFunc = D3D11_COMPARISON_NEVER;
  s.MaxLOD = D3D11_FLOAT32_MAX;
  if (auto m = made(r->device->CreateSamplerState(&s, r->sampler.put()), r->sampler, "CreateSamplerState"); !m)
    return std::unexpected(m.error());
  D3D11_BLEND_DESC b{};
  auto& rt = b.RenderTarget[0];
  rt.BlendEnable = TRUE;
  rt.SrcBlend = rt.SrcBlendAlpha = D3D11_BLEND_ONE;
  rt.DestBlend = rt.DestBlendAlpha = D3D11_BLEND_INV_SRC_ALPHA;
  rt.BlendOp = rt.BlendOpAlpha = D3D11_BLEND_OP_ADD;
  rt.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
  if (auto m = made(r->device->CreateBlendState(&b, r->alpha.put()), r->alpha, "CreateBlendState"); !m)
    return std::unexpected(m.error());
  rt.BlendEnable = FALSE;
  rt.DestBlend = rt.DestBlendAlpha = D3D11_BLEND_ZERO;
  if (auto m = made(r->device->CreateBlendState(&b, r->opaque.put()), r->opaque, "CreateBlendState"); !m)
    return std::unexpected(m.error());
  D3D11_RASTERIZER_DESC rs{};
  rs.FillMode = D3D11_FILL_SOLID;
  rs.CullMode = D3D11_CULL_NONE;
  rs.DepthClipEnable = TRUE;
  if (auto m = made(r->device->CreateRasterizerState(&rs, r->raster.put()), r->raster, "CreateRasterizerState"); !m)
    return std::unexpected(m.error());
  D3D11_BUFFER_DESC cb{};
  cb.ByteWidth = 32;
  cb.Usage = D3D11_USAGE_DEFAULT;
  cb.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  if (auto m = made(r->device->CreateBuffer(&cb, nullptr, r->constants.put()), r->constants, "CreateBuffer"); !m)
    return std::unexpected(m.error());
  if (auto t = create_targets(*r); !t) return std::unexpected(t.error());
  return r;
}

std::expected<void, PlatformError> ensure_scene(Renderer& r, std::uint32_t w, std::uint32_t h) {
  if (r.scene && r.scene_w == w && r.scene_h == h) return {};
  const auto d = texture_desc(w, h, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
  Com<ID3D11Texture2D> t;
  if (HRESULT hr = r.device->CreateTexture2D(&d, nullptr, t.put()); FAILED(hr))
    return std::unexpected(hr_error("CreateTexture2D(scene)", hr));
  if (!t) return std::unexpected(PlatformError::other("null scene texture"));
  Com<ID3D11ShaderResourceView> v;
  if (HRESULT hr = r.device->CreateShaderResourceView(t.get(), nullptr, v.put()); FAILED(hr))
    return std::unexpected(hr_error("CreateShaderResourceView(scene)", hr));
  if (!v) return std::unexpected(PlatformError::other("null scene SRV"));
  r.nv12.reset();  // its output views are of the old scene
  r.scene = t;
  r.scene_view = v;
  r.scene_w = w;
  r.scene_h = h;
  return {};
}

std::expected<void, PlatformError> upload_frame(Renderer& r, const VideoFrame& f) {
  if (const auto* bgra = f.bgra()) {
    if (auto bad = cvv::check_bgra_layout(f.width, f.height, f.stride, bgra->size()))
      return std::unexpected(PlatformError::other(*bad));
    if (f.stride > UINT_MAX) return std::unexpected(PlatformError::other("BGRA frame stride out of range"));
    if (auto s = ensure_scene(r, f.width, f.height); !s) return s;
    r.context->UpdateSubresource(r.scene.get(), 0, nullptr, bgra->data(), static_cast<UINT>(f.stride), 0);
    return {};
  }
  auto* gpu = dynamic_cast<const D3d11Frame*>(f.gpu());
  if (!gpu) return std::unexpected(PlatformError::other("GPU frame of unknown type"));
  auto td = picture_texture(*gpu);
  if (!td) return std::unexpected(std::move(td.error()));
  switch (scene_route(gpu->format, gpu->device.get() == r.device.get())) {
    case SceneRoute::OtherDevice:
      return std::unexpected(
          PlatformError::other("frame lives on another D3D11 device (create the presenter with the decoder's device)"));
    case SceneRoute::Unsupported:
      return std::unexpected(
          PlatformError::other(fmt::format("unsupported GPU frame format DXGI_FORMAT({})", gpu->format)));
    case SceneRoute::Copy: {
      if (auto s = ensure_scene(r, gpu->width, gpu->height); !s) return s;
      const D3D11_BOX box{0, 0, 0, gpu->width, gpu->height, 1};
      r.context->CopySubresourceRegion(r.scene.get(), 0, 0, 0, 0, gpu->texture.get(),
                                       D3D11CalcSubresource(0, gpu->array_slice, td->MipLevels), &box);
      return {};
    }
    case SceneRoute::VideoProcessor: {
      if (auto s = ensure_scene(r, gpu->width, gpu->height); !s) return s;
      if (!r.nv12 || r.nv12->in_w != gpu->width || r.nv12->in_h != gpu->height) {
        r.nv12.reset();
        auto c = create_video_processor(r.device.get(), r.context.get(), ColorConversion::Nv12ToBgra, gpu->width,
                                        gpu->height, gpu->width, gpu->height);
        if (!c) return std::unexpected(c.error());
        r.nv12 = std::move(*c);
      }
      return video_processor_blt(*r.nv12, gpu->texture.get(), gpu->array_slice, r.scene.get(), 0);
    }
  }
  return std::unexpected(PlatformError::other("GPU frame of unknown type"));
}

// What one draw shows, taken from the shared state right before it.
struct SceneInputs {
  std::optional<std::string> overlay;
  bool inside = false;
  std::int32_t px = 0, py = 0;
  bool visible = false;
  float cx = 0, cy = 0;
};

// Rebuilds a sprite whose input changed (a broken input keeps the sprite there is) and takes
// the inputs of the draw. One lock at a time.
SceneInputs update_sprites(Shared& sh, Renderer& r) {
  SceneInputs in;
  {
    std::lock_guard lk(sh.pointer_mu);
    in.inside = sh.inside != 0;
    in.px = sh.px;
    in.py = sh.py;
  }
  {
    std::lock_guard lk(sh.cursor_mu);
    if (std::exchange(sh.shape_dirty, false) && sh.shape) {
      auto sprite = [&]() -> std::expected<ViewerSprite, PlatformError> {
        auto pixels = cvv::premultiply_cursor(*sh.shape);
        if (!pixels) return std::unexpected(PlatformError::other("bad cursor shape"));
        return create_sprite_texture(r.device.get(), sh.shape->width, sh.shape->height, pixels->data(),
                                     sh.shape->hot_x, sh.shape->hot_y);
      }();
      if (sprite)
        r.cursor = std::move(*sprite);
      else
        CV_LOG_DEBUG(kViewerLog, "cursor sprite: " + sprite.error().display());
    }
    in.visible = sh.visible;
    in.cx = sh.cx;
    in.cy = sh.cy;
  }
  OverlayTake overlay;
  {
    std::lock_guard lk(sh.overlay_mu);
    overlay = take_overlay(sh.overlay);
  }
  // Drawn outside the overlay lock, so that setting a text never waits for GDI; a text set
  // meanwhile marks the overlay again.
  if (overlay.rebuild) {
    auto panel = draw_overlay_panel(*overlay.text);
    auto sprite = [&]() -> std::expected<std::optional<ViewerSprite>, PlatformError> {
      if (!panel) return std::unexpected(std::move(panel.error()));
      if (!*panel) return std::nullopt;
      return create_sprite_texture(r.device.get(), (*panel)->width, (*panel)->height, (*panel)->pixels.data(), 0, 0);
    }();
    if (sprite)
      r.overlay = std::move(*sprite);
    else
      CV_LOG_DEBUG(kViewerLog, "overlay sprite: " + sprite.error().display());
  }
  in.overlay = std::move(overlay.text);
  return in;
}

void draw_quad(Renderer& r, float x, float y, float w, float h, ID3D11ShaderResourceView* view, ID3D11BlendState* blend) {
  const float W = static_cast<float>(r.width), H = static_cast<float>(r.height);
  const float cb[8] = {2 * x / W - 1, 1 - 2 * y / H, 2 * (x + w) / W - 1, 1 - 2 * (y + h) / H, 0, 0, 1, 1};
  r.context->UpdateSubresource(r.constants.get(), 0, nullptr, cb, 0, 0);
  const float factor[4] = {0, 0, 0, 0};
  r.context->OMSetBlendState(blend, factor, 0xFFFFFFFF);
  r.context->PSSetShaderResources(0, 1, &view);
  r.context->Draw(4, 0);
}

std::expected<void, PlatformError> present_scene(Renderer& r, const SceneInputs& in) {
  if (!r.rtv || !r.scene) return {};
  ID3D11RenderTargetView* rtv = r.rtv.get();
  r.context->OMSetRenderTargets(1, &rtv, nullptr);
  D3D11_VIEWPORT vp{0, 0, static_cast<float>(r.width), static_cast<float>(r.height), 0, 1};
  r.context->RSSetViewports(1, &vp);
  r.context->RSSetState(r.raster.get());
  const float black[4] = {0, 0, 0, 1};
  r.context->ClearRenderTargetView(rtv, black);
  r.context->IASetInputLayout(nullptr);
  r.context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
  ID3D11Buffer* cb = r.constants.get();
  r.context->VSSetShader(r.vs.get(), nullptr, 0);
  r.context->VSSetConstantBuffers(0, 1, &cb);
  r.context->PSSetShader(r.ps.get(), nullptr, 0);
  ID3D11SamplerState* s = r.sampler.get();
  r.context->PSSetSamplers(0, 1, &s);
  const auto box = cvv::letterbox(static_cast<float>(r.width), static_cast<float>(r.height),
                                  static_cast<float>(r.scene_w), static_cast<float>(r.scene_h));
  draw_quad(r, box.x, box.y, box.w, box.h, r.scene_view.get(), r.opaque.get());
  if (r.cursor) {
    std::optional<std::pair<float, float>> at;
    if (in.inside)
      at = std::pair{static_cast<float>(in.px), static_cast<float>(in.py)};
    else if (in.visible)
      at = std::pair{box.x + box.w * in.cx, box.y + box.h * in.cy};
    if (at) {
      const float k = box.w / static_cast<float>(r.scene_w);
      draw_quad(r, at->first - r.cursor->hot_x * k, at->second - r.cursor->hot_y * k, r.cursor->width * k,
                r.cursor->height * k, r.cursor->view.get(), r.alpha.get());
    }
  }
  if (in.overlay && r.overlay)  // unscaled, in the top-left corner
    draw_quad(r, 8, 8, static_cast<float>(r.overlay->width), static_cast<float>(r.overlay->height),
              r.overlay->view.get(), r.alpha.get());
  const HRESULT hr = r.swap->Present(0, present_flags(r.tearing));
  r.context->OMSetRenderTargets(0, nullptr, nullptr);
  if (FAILED(hr)) return std::unexpected(hr_error("Present", hr));
  return {};
}

void store_client_geometry(HWND w, Shared& sh) {
  RECT rc{};
  GetClientRect(w, &rc);
  POINT origin{0, 0};
  ClientToScreen(w, &origin);
  std::lock_guard lk(sh.geometry_mu);
  sh.gx = origin.x;
  sh.gy = origin.y;
  sh.gw = std::max<LONG>(0, rc.right - rc.left);
  sh.gh = std::max<LONG>(0, rc.bottom - rc.top);
}

// Draws the scene again without a new picture. Not while the renderer is busy: a frame being
// presented draws the same inputs, and a resize is followed by a forced redraw.
void redraw_viewer(Shared& sh, bool force) {
  if (sh.closed.load()) return;
  if (!force) {
    std::lock_guard lk(sh.redraw_mu);
    if (!take_unforced_redraw(sh.last_unforced_redraw, std::chrono::steady_clock::now())) return;
  }
  std::unique_lock lk(sh.renderer_mu, std::try_to_lock);
  if (!lk || !sh.renderer || !sh.renderer->scene) return;
  const auto inputs = update_sprites(sh, *sh.renderer);
  if (auto r = present_scene(*sh.renderer, inputs); !r) CV_LOG_DEBUG(kViewerLog, "redraw failed: " + r.error().display());
}

// The strip keeps its width, anchored at the edge the shell grants; top and bottom are asked as
// the monitor's and taken as granted. `r` becomes the granted rectangle.
void set_appbar_pos(UINT edge, APPBARDATA& d, RECT& r, LONG top, LONG bottom) {
  const LONG width = r.right - r.left;
  d.uEdge = edge;
  d.rc = {r.left, top, r.right, bottom};
  SHAppBarMessage(ABM_QUERYPOS, &d);
  if (edge != ABE_LEFT)
    d.rc.left = d.rc.right - width;
  else
    d.rc.right = d.rc.left + width;
  SHAppBarMessage(ABM_SETPOS, &d);
  r = d.rc;
}

// Another AppBar or the taskbar moved: take the place the shell grants now.
void follow_appbar(HWND w, Shared& sh) {
  std::lock_guard lk(sh.appbar_mu);
  if (!sh.appbar_registered) return;
  const auto& p = sh.placement;
  RECT r{p.x, p.y, p.x + p.width, p.y + p.height};
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (!GetMonitorInfoW(MonitorFromRect(&r, MONITOR_DEFAULTTONEAREST), &mi)) return;
  APPBARDATA d{};
  d.cbSize = sizeof d;
  d.hWnd = w;
  set_appbar_pos(sh.appbar_edge, d, r, mi.rcMonitor.top, mi.rcMonitor.bottom);
  SetWindowPos(w, HWND_TOPMOST, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOACTIVATE);
}

LRESULT CALLBACK window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    return DefWindowProcW(w, msg, wp, lp);
  }
  auto* holder = reinterpret_cast<std::shared_ptr<Shared>*>(GetWindowLongPtrW(w, GWLP_USERDATA));
  if (!holder) return DefWindowProcW(w, msg, wp, lp);
  Shared& sh = **holder;
  switch (msg) {
    case WM_SIZE:
      if (wp == SIZE_MINIMIZED) return 0;
      store_client_geometry(w, sh);
      if (LOWORD(lp) && HIWORD(lp)) {
        {
          std::lock_guard lk(sh.renderer_mu);
          if (auto& r = sh.renderer;
              r && swap_chain_resize_needed(r->width, r->height, static_cast<bool>(r->rtv), LOWORD(lp), HIWORD(lp))) {
            r->rtv = Com<ID3D11RenderTargetView>();
            r->context->ClearState();
            if (HRESULT hr =
                    r->swap->ResizeBuffers(0, LOWORD(lp), HIWORD(lp), DXGI_FORMAT_B8G8R8A8_UNORM, r->swap_flags);
                FAILED(hr)) {
              CV_LOG_WARN(kViewerLog, "swap chain resize failed: " + hr_error("ResizeBuffers", hr).display());
            } else {
              r->width = LOWORD(lp);
              r->height = HIWORD(lp);
              if (auto t = create_targets(*r); !t) CV_LOG_WARN(kViewerLog, "swap chain resize failed: " + t.error().display());
            }
          }
        }
        redraw_viewer(sh, true);
      }
      return 0;
    case WM_MOVE: store_client_geometry(w, sh); return 0;
    case WM_PAINT: ValidateRect(w, nullptr); redraw_viewer(sh, true); return 0;
    case WM_ERASEBKGND: return 1;
    case WM_CLOSE: sh.remove_appbar(); DestroyWindow(w); return 0;
    case WM_DESTROY: sh.remove_appbar(); sh.closed.store(true); PostQuitMessage(0); return 0;
    case WM_NCDESTROY:
      SetWindowLongPtrW(w, GWLP_USERDATA, 0);
      delete holder;
      return DefWindowProcW(w, msg, wp, lp);
    case WM_SETCURSOR:
      if (LOWORD(lp) == HTCLIENT) {
        SetCursor(nullptr);
        return TRUE;
      }
      break;
    case WM_MOUSEACTIVATE:
      if (sh.placement.kind != 2) return MA_NOACTIVATE;
      break;
    case WM_MOUSEMOVE: {
      {
        std::lock_guard lk(sh.pointer_mu);
        sh.inside = 1;
        sh.px = static_cast<std::int16_t>(LOWORD(lp));
        sh.py = static_cast<std::int16_t>(HIWORD(lp));
      }
      if (!std::exchange(sh.tracking, true)) {  // once per entry
        TRACKMOUSEEVENT t{sizeof t, TME_LEAVE, w, 0};
        TrackMouseEvent(&t);
      }
      redraw_viewer(sh, false);
      return 0;
    }
    case WM_MOUSELEAVE: {
      sh.tracking = false;
      {
        std::lock_guard lk(sh.pointer_mu);
        sh.inside = 0;
      }
      redraw_viewer(sh, true);
      return 0;
    }
    case kOverlayChanged: redraw_viewer(sh, true); return 0;
    case kAppBarNotify:
      if (wp == ABN_POSCHANGED && sh.placement.kind == 1 && sh.placement.appbar) follow_appbar(w, sh);
      return 0;
    default: break;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

// Docks a strip to the monitor edge it touches.
std::expected<void, PlatformError> dock_appbar(HWND w, Shared& sh) {
  const auto& p = sh.placement;
  RECT r{p.x, p.y, p.x + p.width, p.y + p.height};
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (!GetMonitorInfoW(MonitorFromRect(&r, MONITOR_DEFAULTTONEAREST), &mi))
    return std::unexpected(PlatformError::other("GetMonitorInfo failed"));
  const RECT& m = mi.rcMonitor;
  auto edge = cvv::appbar_edge({r.left, r.top, r.right, r.bottom}, {m.left, m.top, m.right, m.bottom});
  if (!edge) return std::unexpected(PlatformError::other("region does not touch exactly one side of the monitor"));
  APPBARDATA d{};
  d.cbSize = sizeof d;
  d.hWnd = w;
  d.uCallbackMessage = kAppBarNotify;
  if (!SHAppBarMessage(ABM_NEW, &d)) return std::unexpected(PlatformError::other("ABM_NEW rejected"));
  {
    std::lock_guard lk(sh.appbar_mu);
    sh.appbar_registered = true;
    sh.appbar_window = w;
    sh.appbar_edge = static_cast<UINT>(*edge);
  }
  set_appbar_pos(static_cast<UINT>(*edge), d, r, m.top, m.bottom);
  SetWindowPos(w, HWND_TOPMOST, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_SHOWWINDOW | SWP_NOACTIVATE);
  return {};
}

std::expected<std::pair<HWND, D3dDevice>, PlatformError> create_video_window(std::shared_ptr<Shared> sh,
                                                                             ID3D11Device* given) {
  D3dDevice dev;
  if (given) {
    dev.device = Com<ID3D11Device>(given);
    given->AddRef();
    given->GetImmediateContext(dev.context.put());
    if (!dev.context) return std::unexpected(PlatformError::os(0, "GetImmediateContext: no context"));
    std::tie(dev.adapter_luid, dev.adapter_description) = device_adapter_identity(given);
    // The decoder uses the device from its own thread while the window draws.
    if (auto mt = dev.context.as<ID3D10Multithread>()) mt->SetMultithreadProtected(TRUE);
  } else {
    auto d = create_d3d11_device(nullptr);
    if (!d) return std::unexpected(d.error());
    dev = std::move(*d);
  }
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = module;
  wc.lpszClassName = L"CorvaneVideoWindow";
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return std::unexpected(last_os_error("RegisterClassExW"));
  const auto& p = sh->placement;
  DWORD style = WS_POPUP, ex = WS_EX_TOPMOST | WS_EX_TOOLWINDOW;
  int x = p.x, y = p.y, w = p.width, h = p.height, show = SW_SHOWNOACTIVATE;
  if (p.kind == 2) {
    style = WS_OVERLAPPEDWINDOW;
    ex = WS_EX_APPWINDOW;
    RECT rc{0, 0, p.x, p.y};
    AdjustWindowRectEx(&rc, style, FALSE, ex);
    x = y = CW_USEDEFAULT;
    w = rc.right - rc.left;
    h = rc.bottom - rc.top;
    show = SW_SHOW;
  }
  auto* param = new std::shared_ptr<Shared>(sh);
  HWND window = CreateWindowExW(ex, L"CorvaneVideoWindow", L"Corvane", style, x, y, w, h, nullptr, nullptr, module, param);
  if (!window) {
    delete param;
    return std::unexpected(last_os_error("CreateWindowExW"));
  }
  sh->hwnd.store(window);
  if (p.kind == 1 && p.appbar)
    if (auto d = dock_appbar(window, *sh); !d)
      CV_LOG_WARN(kViewerLog, "AppBar registration failed, using a plain topmost window: " + d.error().display());
  store_client_geometry(window, *sh);
  std::int32_t cw = 0, ch = 0;
  {
    std::lock_guard lk(sh->geometry_mu);
    cw = sh->gw;
    ch = sh->gh;
  }
  auto renderer = create_renderer(window, dev, static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch));
  if (!renderer) {
    DestroyWindow(window);
    return std::unexpected(renderer.error());
  }
  {
    std::lock_guard lk(sh->renderer_mu);
    sh->renderer = std::move(*renderer);
  }
  ShowWindow(window, show);
  SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  store_client_geometry(window, *sh);
  return std::pair{window, std::move(dev)};
}

void post_close(Shared& sh) {
  HWND w = sh.hwnd.load();
  if (w && !sh.closed.load()) PostMessageW(w, WM_CLOSE, 0, 0);
}

class WinPresenter final : public VideoPresenter {
public:
  // `frame_latency`: the presenter's own handle of the swap chain's object (or none), so that
  // the window thread dropping the renderer never leaves it waiting on a closed handle.
  WinPresenter(D3dDevice dev, std::shared_ptr<Shared> sh, std::thread t, HANDLE frame_latency)
      : dev_(std::move(dev)), sh_(std::move(sh)), thread_(std::move(t)), frame_latency_(frame_latency) {}
  ~WinPresenter() override {
    close();
    if (frame_latency_) CloseHandle(frame_latency_);
  }

  std::expected<void, PlatformError> present_frame(const VideoFrame& frame) override {
    if (sh_->closed.load()) return std::unexpected(PlatformError::other("video window is closed"));
    // Until the swap chain can take a picture: at most one waits in it, so what is shown is the
    // newest. The outcome does not matter; a display that stopped is only waited on briefly.
    if (frame_latency_) WaitForSingleObjectEx(frame_latency_, kFrameLatencyWaitMs, FALSE);
    std::lock_guard lk(sh_->renderer_mu);
    if (!sh_->renderer) return std::unexpected(PlatformError::other("renderer not ready"));
    if (auto u = upload_frame(*sh_->renderer, frame); !u) return u;
    const auto inputs = update_sprites(*sh_, *sh_->renderer);
    return present_scene(*sh_->renderer, inputs);
  }
  void set_cursor(const CursorUpdate& u) override {
    {
      std::lock_guard lk(sh_->cursor_mu);
      sh_->cx = u.x;
      sh_->cy = u.y;
      sh_->visible = u.visible;
      if (u.shape) {
        sh_->shape = u.shape;
        sh_->shape_dirty = true;
      }
    }
    redraw_viewer(*sh_, false);  // the cursor moves between pictures too
  }
  void close() override {
    post_close(*sh_);
    if (thread_.joinable()) thread_.join();
  }
  std::function<void()> close_handle() override {
    return [sh = sh_] { post_close(*sh); };
  }
  std::optional<PictureRect> picture_rect() override {
    if (sh_->closed.load()) return std::nullopt;
    std::int32_t x, y, w, h;
    {
      std::lock_guard lk(sh_->geometry_mu);
      x = sh_->gx, y = sh_->gy, w = sh_->gw, h = sh_->gh;
    }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> scene;
    {
      std::lock_guard lk(sh_->renderer_mu);
      if (sh_->renderer && sh_->renderer->scene) scene = std::pair{sh_->renderer->scene_w, sh_->renderer->scene_h};
    }
    return cvv::picture_rect_of(x, y, w, h, scene);
  }
  void set_overlay_text(bool shown, std::string_view text) override {
    {
      std::lock_guard lk(sh_->overlay_mu);
      set_overlay(sh_->overlay, shown, text);
    }
    // Also when nothing changed: the window draws the panel it has again.
    if (HWND w = sh_->hwnd.load()) PostMessageW(w, kOverlayChanged, 0, 0);
  }
  bool is_closed() const override { return sh_->closed.load(); }
  std::uint32_t presenter_status() const override {
    std::lock_guard lk(sh_->pointer_mu);
    return sh_->inside;
  }

private:
  D3dDevice dev_;
  std::shared_ptr<Shared> sh_;
  std::thread thread_;
  HANDLE frame_latency_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<VideoPresenter>, PlatformError> start_video_window(const ViewerPlacement& placement,
                                                                                 ID3D11Device* device) {
  ensure_dpi_awareness();  // placements are in physical pixels
  auto sh = std::make_shared<Shared>();
  sh->placement = placement;
  std::promise<std::expected<D3dDevice, std::string>> setup;
  auto result = setup.get_future();
  Com<ID3D11Device> given;
  if (device) {
    device->AddRef();
    given = Com<ID3D11Device>(device);
  }
  std::thread t;
  try {
    t = std::thread([sh, given, setup = std::move(setup)]() mutable {
      name_this_thread("cv-video-window");
      std::optional<HWND> window;
      try {
        auto made = create_video_window(sh, given.get());
        if (!made) {
          setup.set_value(std::unexpected("video window: " + made.error().display()));
          return;
        }
        window = made->first;
        setup.set_value(std::move(made->second));
      } catch (...) {
        setup.set_value(std::unexpected(std::string("video window setup panicked")));
        return;
      }
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      sh->remove_appbar();
      {
        std::lock_guard lk(sh->renderer_mu);
        sh->renderer.reset();
      }
      sh->closed.store(true);
      sh->hwnd.store(nullptr);
      DestroyWindow(*window);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(PlatformError::other(std::string("spawn window thread: ") + e.what()));
  }
  std::expected<D3dDevice, std::string> r = std::unexpected(std::string("video window thread died during setup"));
  try {
    r = result.get();
  } catch (const std::future_error&) {
  }
  if (!r) {
    t.join();
    return std::unexpected(PlatformError::other(r.error()));
  }
  HANDLE frame_latency = nullptr;
  {
    std::lock_guard lk(sh->renderer_mu);
    if (sh->renderer && sh->renderer->frame_latency)
      if (!DuplicateHandle(GetCurrentProcess(), sh->renderer->frame_latency, GetCurrentProcess(), &frame_latency, 0,
                           FALSE, DUPLICATE_SAME_ACCESS))
        frame_latency = nullptr;  // then frames are paced by the present alone
  }
  return std::make_unique<WinPresenter>(std::move(*r), std::move(sh), std::move(t), frame_latency);
}

}  // namespace cv::platform::win::video
