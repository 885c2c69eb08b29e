#pragma once
// The decisions of the Windows video path that need no Windows: which monitor's adapter the
// viewer device is made on, how the renderer takes a GPU picture, and the viewer's text panel
// (its size, its pixels, when it is drawn anew). The native build tests them too.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/video_backend.hpp"
#include "video/geometry.hpp"

namespace cv::platform::win::video {

// The monitor rectangle the viewer device prefers: the target of a full-screen or strip
// placement; none for a window, whose monitor is not known before it opens.
std::optional<PictureRect> viewer_device_preference(const ViewerPlacement& placement);

// The output whose adapter the viewer device is made on: the one showing the preferred
// rectangle, else the first attached output of a hardware adapter; none: the system's default.
std::optional<::cv::video::OutputInfo> viewer_output(const std::vector<::cv::video::OutputInfo>& outputs,
                                                     const std::optional<PictureRect>& preferred);

// How the renderer takes a GPU picture into its scene.
enum class SceneRoute : std::uint8_t {
  Copy,            // BGRA: copied as it is
  VideoProcessor,  // NV12 (the decoder's pictures): converted by the D3D11 video processor
  OtherDevice,     // made on another device: the presenter and the decoder must share one
  Unsupported,
};
SceneRoute scene_route(std::uint32_t dxgi_format, bool same_device);

inline constexpr std::uint32_t kDxgiBgra = 87;  // DXGI_FORMAT_B8G8R8A8_UNORM
inline constexpr std::uint32_t kDxgiNv12 = 103;  // DXGI_FORMAT_NV12
// The decoder's texture pool: decoder output that the renderer can also read.
inline constexpr std::uint32_t kDecoderBindFlags = 0x200 | 0x8;  // D3D11_BIND_DECODER | _SHADER_RESOURCE
// NVENC's frame pool: the video processor renders the captured picture into it.
inline constexpr std::uint32_t kEncoderPoolBindFlags = 0x20 | 0x8;  // D3D11_BIND_RENDER_TARGET | _SHADER_RESOURCE

// The viewer's swap chain: the presenter waits on its frame-latency object before each picture,
// so that at most one picture is queued; tearing (presenting at once, not at the next vertical
// blank) only where the system offers it, since a chain asked for it elsewhere is refused.
inline constexpr std::uint32_t kSwapChainFrameLatencyWaitable = 0x40;  // DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT
inline constexpr std::uint32_t kSwapChainAllowTearing = 0x800;         // DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING
inline constexpr std::uint32_t kPresentAllowTearing = 0x200;           // DXGI_PRESENT_ALLOW_TEARING
std::uint32_t swap_chain_flags(bool tearing_allowed);
std::uint32_t present_flags(bool tearing_allowed);

// Whether a window resize must resize the swap chain: also at the same size when the last resize
// left it without a render target, or nothing would be drawn until the size changed again.
bool swap_chain_resize_needed(std::uint32_t chain_w, std::uint32_t chain_h, bool has_target, std::uint32_t w,
                              std::uint32_t h);

// Redraws that the window did not force (pointer and cursor moves) come at most once in this
// interval, so that a fast mouse does not keep the GPU from the pictures.
inline constexpr std::chrono::nanoseconds kUnforcedRedrawInterval = std::chrono::milliseconds(2);
// Whether an unforced redraw is due at `now` after the last one at `last` (none yet: due); a due
// one becomes the last. A clock that went backwards counts as no time passed.
bool take_unforced_redraw(std::optional<std::chrono::steady_clock::time_point>& last,
                          std::chrono::steady_clock::time_point now);

// The text panel in the picture's top-left corner: the text with a margin of 6 pixels on a dark
// grey panel at 75 % coverage (premultiplied, as the renderer blends).
inline constexpr std::int32_t kOverlayMargin = 6;
inline constexpr std::uint32_t kOverlayMinSide = 8;
inline constexpr std::uint32_t kOverlayMaxSide = 2048;  // a longer text is cut at the panel's edge
inline constexpr std::uint32_t kOverlayPanelPixel = 0xC0181818;  // BGRA in memory: 18 18 18 C0

struct OverlayPanelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const OverlayPanelSize&) const = default;
};
// The panel for a text of the measured size (every line, as GDI measured them).
OverlayPanelSize overlay_panel_size(std::int32_t text_width, std::int32_t text_height);

// The panel's pixels once GDI has drawn the text onto the panel colour: GDI leaves the alpha of
// what it draws undefined, so whatever is still the panel colour gets the panel's coverage and
// everything else (the text, its antialiasing already blended onto the panel) is opaque.
void finish_overlay_pixels(std::span<std::uint32_t> pixels);

// The overlay group of the viewer's shared state.
struct OverlayState {
  std::string text;
  bool shown = false;
  bool dirty = false;  // the panel is to be drawn anew when it is next shown
};
// Stores the text and the flag; false when both are as they were.
bool set_overlay(OverlayState& state, bool shown, std::string_view text);

struct OverlayTake {
  std::optional<std::string> text;  // what this draw shows; none while hidden
  bool rebuild = false;             // draw the panel anew from the text (an empty one has none)
};
// Taken before every draw. A hidden overlay keeps its mark, so that showing it again draws the
// text anew; the panel of a hidden overlay stays with the renderer.
OverlayTake take_overlay(OverlayState& state);

}  // namespace cv::platform::win::video
