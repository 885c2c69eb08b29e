#pragma once
// The combined picture of both machines' monitors, in router units (one unit is one pixel at
// 96 dpi), and the pure geometry the router and the injecting side query on edge events.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "input/screen.hpp"

namespace cv::input {

// Edge codes as they travel in Enter and EdgeHit; Centre only in Enter (no edge).
enum class Edge : std::int32_t { Centre = 0, Left = 1, Right = 2, Top = 3, Bottom = 4, None = 5 };

struct LayoutScreen {
  DeviceId device{};
  double x = 0, y = 0, w = 0, h = 0;  // units
  std::uint32_t screen_id = 0;
  std::uint32_t px_w = 0, px_h = 0;
  bool operator==(const LayoutScreen&) const = default;
};

// Order matters: the neighbour search breaks ties by it.
struct ScreenLayout {
  std::vector<LayoutScreen> screens;
  std::uint64_t revision = 0;
  bool operator==(const ScreenLayout&) const = default;
};

struct EdgeContact {
  double rel = 0;            // along the edge, 0 at its top or left end
  Edge edge = Edge::None;    // None: on no outer edge or on no screen
  std::uint32_t screen_id = 0;
  std::int32_t corner = 0;   // pixels to the nearer end of the edge
};

struct Neighbour {
  DeviceId device{};
  double rel = 0;  // along the entry edge, 0..1
  std::uint32_t screen_id = 0;
  Edge entry = Edge::None;
  bool operator==(const Neighbour&) const = default;
};

struct DeviceScreens {
  DeviceId device{};
  std::vector<Screen> screens;
};

// A screen's size in units: pixels × 96 / max(dpi, 48).
double to_units(std::uint32_t pixels, std::uint32_t dpi);

// Every screen that has a placement, devices in the given order; unplaced screens are left out.
ScreenLayout layout_in_dips(const std::vector<DeviceScreens>& devices,
                            const std::vector<config::PlacementConfig>& placements, std::uint64_t revision);

// Placements for all screens of both devices: local ones at their own converted positions,
// partner ones beside the local screens on `side`. Empty while there are no local screens:
// nothing sensible can be proposed, and the placements would stick once saved.
std::vector<config::PlacementConfig> auto_place(const DeviceScreens& local, const DeviceScreens& partner, Edge side);

// The proposed placements whose (device, screen) pair has no saved placement yet, in order.
std::vector<config::PlacementConfig> missing_placements(const std::vector<config::PlacementConfig>& proposed,
                                                        const std::vector<config::PlacementConfig>& saved);

// Makes room in `saved` for `needed` more placements within `max` entries: placements of
// screens that are not among `present` now are removed, first those of devices that are
// neither present nor among `paired` (device id texts: no longer paired, they will not come
// back), then the others, each group oldest (first in the list) first. Returns the removed
// ones; fewer than needed free up when too few placements are of absent screens, and
// placements of present screens are never removed.
std::vector<config::PlacementConfig> make_room_for_placements(std::vector<config::PlacementConfig>& saved,
                                                              std::size_t needed, std::size_t max,
                                                              const std::vector<DeviceScreens>& present,
                                                              const std::vector<std::string>& paired = {});

// The layout as the UI shows it (same fields as its placement rows), positions rounded.
std::vector<config::PlacementConfig> placements_to_dto(const ScreenLayout& layout);

// Whether (x, y) lies on an outer edge of the given monitors (pixels). Left and right win at corners.
EdgeContact edge_hit_test(const std::vector<Screen>& screens, std::int32_t x, std::int32_t y);

// The screen across `edge` of the source screen at `rel` (0..1); any device.
std::optional<Neighbour> neighbour_across_edge(const ScreenLayout& layout, const DeviceId& device,
                                               std::uint32_t screen_id, Edge edge, double rel);

// Where the pointer lands when it enters `screen` through `edge` at `rel`: 2 pixels inside a
// left or top edge, 3 inside a right or bottom one.
std::pair<std::int32_t, std::int32_t> entry_point(double rel, Edge edge, const Screen& screen);

std::optional<Screen> take_screen(std::vector<Screen> screens, std::uint32_t id);

// "left" 1, "top" 3, "bottom" 4, anything else the right side.
Edge default_side(std::string_view text);

}  // namespace cv::input
