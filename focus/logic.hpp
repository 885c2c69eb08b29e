#pragma once
// Focus mode's decisions that need no engine: how a start is planned on the PC, whether the
// laptop can carry a start out, the viewer's reorder buffer, the restart limit and the texts
// the user sees. Time comes in as arguments, so a manual clock drives every edge.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/screen_source.hpp"
#include "platform/video_backend.hpp"

namespace cv::focus {

using Instant = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

// The phases the UI shows, the same on both machines.
enum class FocusPhase : std::uint8_t { Off = 0, Preparing = 1, Streaming = 2 };
std::string_view phase_name(FocusPhase p);  // "off", "preparing", "streaming"

// ---- the PC's plan -------------------------------------------------------------------------

// The index of the screen that shows the picture, none without screens.
std::optional<std::size_t> choose_monitor(const std::vector<platform::ScreenInfo>& screens, std::int32_t target,
                                          platform::CursorPos cursor);
// The monitor's whole frames per second, at least 30.
std::uint32_t monitor_fps(std::uint32_t refresh_mhz);
// The scale the virtual monitor gets from the PC monitor's dpi.
std::uint32_t scale_percent_for_dpi(std::uint32_t dpi);
// Two thirds of the monitor, at least 640 x 360.
std::pair<std::int32_t, std::int32_t> window_size(std::uint32_t monitor_w, std::uint32_t monitor_h);

struct PlannedStart {
  std::string label;  // "full", "window", "split"
  platform::ViewerPlacement placement;
  platform::StreamParams params;
  std::uint32_t layout = 1;  // wire FocusLayout
  std::uint32_t scale_percent = 100;
  std::vector<std::string> warnings;  // where the negotiation did not meet the request
  std::optional<std::string> split_note;  // the split plan's log fields
};

struct PlanInputs {
  std::string mode;  // "full", "window", "split"
  config::FocusConfig focus;
  std::vector<platform::ScreenInfo> screens;
  platform::CursorPos cursor;
  std::optional<platform::ScreenRect> work_area;  // of the chosen screen, asked by the caller
  platform::CodecReport encoder;                  // the laptop's
  platform::CodecReport decoder;                  // this PC's
};
// The start from the mode word onwards; the error texts are the user's. `work_area` is asked
// for the screen `choose_monitor` picks.
std::expected<PlannedStart, std::string> plan_start(const PlanInputs& in);

// "Fokusmodus beenden: Strg+Alt+Umschalt+F" from the focus_cycle binding.
std::string hint_text(const config::Config& c);

// ---- the laptop's answer -------------------------------------------------------------------

struct StartRequest {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t codec = 0;   // wire number
  bool yuv444 = false;
  std::uint32_t layout = 0;  // wire FocusLayout
  bool disable_internal_display = false;
  std::uint32_t scale_percent = 0;
};
// The refusal text for a start this machine cannot carry out as asked; none when it can.
std::optional<std::string> check_start(const StartRequest& s);
// "full" for layout 1, "window" for 4, "split" otherwise.
std::string_view label_for_layout(std::uint32_t layout);

// ---- the viewer's reorder buffer -----------------------------------------------------------

struct ReceivedFrame {
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
  std::uint32_t size_word = 0;
  std::uint64_t sent_us = 0;
  std::vector<std::uint8_t> payload;
  Instant arrived{};
  Instant buffered_at{};
};

class ReorderBuffer {
public:
  static constexpr milliseconds kMaxWait{80};
  static constexpr std::size_t kMaxFrames = 24;

  // Takes a frame in; what is released in order goes to `out`. A frame older than the one due
  // goes out at once (the gate drops it); one already buffered is dropped.
  void push(ReceivedFrame f, Instant now, std::vector<ReceivedFrame>& out);
  // Releases what is due, giving up on a missing number after 80 ms or with 24 frames waiting.
  void take_in_order(Instant now, std::vector<ReceivedFrame>& out);
  std::size_t size() const { return entries_.size(); }

private:
  std::vector<ReceivedFrame> entries_;
  bool started_ = false;
  std::uint32_t next_seq_ = 0;
};

// Frames lost per thousand in a window: the gate's counts.
std::uint32_t loss_permille(std::uint64_t lost, std::uint64_t frames);

// "{} fps  {} Mbit/s  Verlust {}%\nNetz {} ms  Decode {} ms  Gesamt {} ms"
std::string overlay_text(std::uint32_t fps, std::uint32_t bitrate_kbps, float loss_pct, float network_ms,
                         float decode_ms, float total_ms);

// ---- restarts ------------------------------------------------------------------------------

// At most three automatic restarts in any 60 s; true when one more may happen now (it is
// then counted).
class RestartLimit {
public:
  bool take(Instant now);
  std::size_t recent() const { return times_.size(); }

private:
  std::deque<Instant> times_;
};

// ---- the source's keyframe window and give-up ----------------------------------------------

struct KeyframeWindow {
  std::optional<std::uint64_t> last_keyframe_ms;
  bool pending = false;
  static constexpr std::uint64_t kIntervalMs = 250;
  // A picture is about to be encoded; `wanted` is the taken request. True: force a keyframe.
  bool decide(bool wanted, std::uint64_t now_ms);
  void sent_keyframe(std::uint64_t now_ms) {
    last_keyframe_ms = now_ms;
    pending = false;
  }
  // The tick: a request that waited for the window is raised again once it is open.
  bool reraise(std::uint64_t now_ms);
};

// The reason the source gives up with when nothing was encoded within 5 s.
std::string give_up_reason(const std::optional<std::string>& last_encode_error, std::uint64_t handed_frames);

// The laptop's still-picture watchdog: input that should change the picture, and whether the
// encoder produced anything since.
class StallWatch {
public:
  enum class Action { None, ResetCapture, AskRestart };
  void input(Instant now);
  // Every tick: the source's last output time and whether capture reports a problem.
  Action tick(Instant now, std::uint64_t last_output_us, bool capture_problem);

private:
  std::uint32_t inputs_ = 0;
  std::optional<Instant> since_;
  std::uint64_t output_seen_ = 0;
  std::optional<Instant> reset_at_;
};

// True for an input event that must change the picture: a key press other than a modifier
// (HID usages 224..231), a button press, a wheel turn.
bool input_changes_picture(bool key_down, std::uint32_t hid_usage, bool button_down, bool wheel);

}  // namespace cv::focus
