#pragma once
// Picture placement maths shared by the encoder, the renderer and the presenter, and the choice
// of the monitor output that shows a desktop rectangle.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/video_backend.hpp"

namespace cv::video {

struct FitRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const FitRect&) const = default;
};

// The largest even-sized rectangle of the source's aspect ratio inside the target (both
// target sides at least 2), centred on even coordinates.
FitRect fit_rect(std::uint32_t sw, std::uint32_t sh, std::uint32_t tw, std::uint32_t th);

// Where the renderer draws a scene of sw x sh in a client area of W x H: scaled to fit, black
// bars on the remaining sides. x and y are relative to the client area.
struct Letterbox {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  bool operator==(const Letterbox&) const = default;
};
Letterbox letterbox(float client_w, float client_h, float scene_w, float scene_h);

// The picture rectangle in screen pixels as the presenter reports it: the whole client area
// without a scene, none for an empty client area.
std::optional<platform::PictureRect> picture_rect_of(std::int32_t client_x, std::int32_t client_y,
                                                     std::int32_t client_w, std::int32_t client_h,
                                                     std::optional<std::pair<std::uint32_t, std::uint32_t>> scene);

// One monitor output with the adapter that drives it.
struct OutputInfo {
  std::string adapter_description;
  std::string device_name;
  std::uint64_t adapter_luid = 0;
  std::uint32_t adapter_index = 0;
  std::uint32_t output_index = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool attached = false;
  bool software = false;
  bool operator==(const OutputInfo&) const = default;
};

// An exact match among attached hardware outputs, else the largest positive overlap (the later
// one on a tie), else none.
std::optional<OutputInfo> find_output_for_rect(const std::vector<OutputInfo>& outputs, std::int32_t x,
                                               std::int32_t y, std::uint32_t w, std::uint32_t h);

// The output a capture target became after a display change: the same device name, else the
// same adapter and rectangle, else the only output of the same size.
std::optional<OutputInfo> rematch_output(const std::vector<OutputInfo>& outputs, const OutputInfo& target);

// The monitor edge a docked strip touches, within one pixel.
enum class AppBarEdge : std::uint32_t { Left = 0, Right = 2 };
struct EdgeRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};
// None: "region does not touch exactly one side of the monitor".
std::optional<AppBarEdge> appbar_edge(const EdgeRect& strip, const EdgeRect& monitor);

}  // namespace cv::video
