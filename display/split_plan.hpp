#pragma once
// Focus mode's layout on the PC monitor: the laptop's picture fills it or takes a share of its
// width on one side; the rest stays for the PC. Also the display modes worth offering.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_control.hpp"

namespace cv::display {

using platform::Mode;

enum class FocusSplitSide : std::uint8_t { Left, Right, Whole };
enum class SplitShare : std::uint8_t { Half, TwoThirds, OneThird };

struct FocusSplitOptions {
  bool band_present = false;
  std::uint32_t band_top = 0;
  std::uint32_t band_height = 0;
  bool even_widths = false;
};

struct Rect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct FocusSplitPlan {
  std::vector<Mode> modes;
  Rect picture;
  std::optional<Rect> rest;
  Mode monitor;
  Mode stream;
  FocusSplitSide side = FocusSplitSide::Whole;
  SplitShare share = SplitShare::Half;
};

struct SplitPlanError {
  enum class Kind { InvalidMode, SplitTooSmall };
  Kind kind = Kind::InvalidMode;
  Mode mode;                // InvalidMode
  std::uint32_t width = 0;  // SplitTooSmall
  std::string display() const;
};

std::expected<FocusSplitPlan, SplitPlanError> plan_focus_split(Mode monitor, FocusSplitSide side, SplitShare share,
                                                               const FocusSplitOptions& options);
std::vector<Mode> build_split_modes(Mode monitor);
// The width of `share` of `width`, rounded to the nearest whole (or even) number.
std::uint32_t split_width(std::uint32_t width, SplitShare share, bool even);

}  // namespace cv::display
