#include "focus/logic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "display/split_plan.hpp"
#include "video/negotiate.hpp"

namespace cv::focus {

std::string_view phase_name(FocusPhase p) {
  switch (p) {
    case FocusPhase::Preparing: return "preparing";
    case FocusPhase::Streaming: return "streaming";
    default: return "off";
  }
}

std::optional<std::size_t> choose_monitor(const std::vector<platform::ScreenInfo>& screens, std::int32_t target,
                                          platform::CursorPos cursor) {
  if (screens.empty()) return std::nullopt;
  if (target >= 0 && static_cast<std::size_t>(target) < screens.size()) return static_cast<std::size_t>(target);
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const auto& s = screens[i];
    const std::int64_t x = s.x, y = s.y;
    if (x <= cursor.x && cursor.x < x + s.width && y <= cursor.y && cursor.y < y + s.height) return i;
  }
  for (std::size_t i = 0; i < screens.size(); ++i) {
    if (screens[i].primary) return i;
  }
  return 0;
}

std::uint32_t monitor_fps(std::uint32_t refresh_mhz) { return std::max<std::uint32_t>(refresh_mhz / 1000, 30); }

std::uint32_t scale_percent_for_dpi(std::uint32_t dpi) { return (std::max<std::uint32_t>(dpi, 48) * 100 + 48) / 96; }

std::pair<std::int32_t, std::int32_t> window_size(std::uint32_t monitor_w, std::uint32_t monitor_h) {
  return {static_cast<std::int32_t>(std::max<std::uint64_t>(2ull * monitor_w / 3, 640)),
          static_cast<std::int32_t>(std::max<std::uint64_t>(2ull * monitor_h / 3, 360))};
}

std::expected<PlannedStart, std::string> plan_start(const PlanInputs& in) {
  PlannedStart out;
  out.label = in.mode;
  auto index = choose_monitor(in.screens, in.focus.target_monitor, in.cursor);
  if (!index) return std::unexpected(std::string("Kein Monitor gefunden"));
  const auto& mon = in.screens[*index];
  const std::uint32_t fps = monitor_fps(mon.refresh_mhz);

  auto side = display::FocusSplitSide::Whole;
  auto share = display::SplitShare::Half;
  if (in.mode == "split") {
    side = in.focus.split_side == "left" ? display::FocusSplitSide::Left : display::FocusSplitSide::Right;
    const auto p = in.focus.split_percent;
    share = (p == 33 || p == 34) ? display::SplitShare::OneThird
            : (p == 66 || p == 67) ? display::SplitShare::TwoThirds
                                   : display::SplitShare::Half;
  }
  display::FocusSplitOptions opt;
  opt.even_widths = true;
  if (in.work_area && in.work_area->h < mon.height) {
    opt.band_present = true;
    opt.band_top = static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{in.work_area->y} - mon.y, 0));
    opt.band_height = in.work_area->h;
  }
  auto plan = display::plan_focus_split({mon.width, mon.height, fps}, side, share, opt);
  if (!plan) return std::unexpected(fmt::format("Monitormodus nicht nutzbar: {}", plan.error().display()));
  if (side != display::FocusSplitSide::Whole) {
    out.split_note = fmt::format("stream {}x{} region Rect {{ x: {}, y: {}, w: {}, h: {} }}", plan->stream.width,
                                 plan->stream.height, plan->picture.x, plan->picture.y, plan->picture.width,
                                 plan->picture.height);
  }

  video::StreamRequest req;
  req.width = plan->stream.width;
  req.height = plan->stream.height;
  req.fps = in.focus.fps != 0 ? in.focus.fps : plan->stream.hz;
  if (in.focus.codec == "h264") req.codec = platform::VideoCodec::H264;
  else if (in.focus.codec == "hevc") req.codec = platform::VideoCodec::Hevc;
  else if (in.focus.codec == "av1") req.codec = platform::VideoCodec::Av1;
  req.yuv444 = in.focus.yuv444;
  if (!in.focus.bitrate_auto) req.bitrate_kbps = in.focus.bitrate_kbps;
  auto neg = video::negotiate_stream(in.encoder, in.decoder, req);
  if (!neg) {
    switch (neg.error()) {
      case video::NegotiationError::NoEncoder: return std::unexpected(std::string("Der Laptop hat keinen Hardware-Video-Encoder."));
      case video::NegotiationError::NoDecoder: return std::unexpected(std::string("Dieser PC kann kein Video decodieren."));
      default: return std::unexpected(fmt::format("Keine gemeinsame Video-Einstellung: {}", video::display(neg.error())));
    }
  }
  out.warnings = neg->warnings;
  out.params = {neg->width, neg->height, neg->fps, neg->bitrate_kbps, neg->codec, neg->yuv444};

  auto& pl = out.placement;
  pl.appbar = true;
  if (in.mode == "window") {
    pl.kind = 2;
    auto [w, h] = window_size(mon.width, mon.height);
    pl.x = w;
    pl.y = h;
    pl.width = static_cast<std::int32_t>(plan->picture.width);
    pl.height = static_cast<std::int32_t>(plan->picture.height);
  } else {
    pl.kind = side == display::FocusSplitSide::Whole ? 0 : 1;
    pl.x = mon.x + static_cast<std::int32_t>(plan->picture.x);
    pl.y = mon.y + static_cast<std::int32_t>(plan->picture.y);
    pl.width = static_cast<std::int32_t>(plan->picture.width);
    pl.height = static_cast<std::int32_t>(plan->picture.height);
  }
  out.layout = side == display::FocusSplitSide::Left    ? 2
               : side == display::FocusSplitSide::Right ? 3
               : in.mode == "window"                    ? 4
                                                        : 1;
  const auto dpi = static_cast<std::uint32_t>(std::lround(std::max(0.0f, mon.scale) * 96.0f));
  out.scale_percent = scale_percent_for_dpi(dpi);
  return out;
}

std::string hint_text(const config::Config& c) {
  std::string keys = "Ctrl+Alt+Shift+F";
  if (auto it = c.hotkeys.find("focus_cycle"); it != c.hotkeys.end() && !it->second.empty()) keys = it->second;
  auto replace = [&](std::string_view from, std::string_view to) {
    for (std::size_t at = keys.find(from); at != std::string::npos; at = keys.find(from, at + to.size())) {
      keys.replace(at, from.size(), to);
    }
  };
  replace("Ctrl", "Strg");
  replace("Shift", "Umschalt");
  return "Fokusmodus beenden: " + keys;
}

std::optional<std::string> check_start(const StartRequest& s) {
  if (s.codec < 1 || s.codec > 3) return std::string("Unbekannter Codec");
  // A picture the encoder cannot take (4:2:0 needs even sizes) or no frame rate at all.
  if (s.width == 0 || s.height == 0 || s.width % 2 != 0 || s.height % 2 != 0 || s.width > 16384 || s.height > 16384)
    return fmt::format("Ungültige Bildgröße {}x{}", s.width, s.height);
  if (s.fps == 0 || s.fps > 1000) return fmt::format("Ungültige Bildrate {}", s.fps);
  if (s.layout < 1 || s.layout > 4) return fmt::format("Unbekannte Anordnung {}", s.layout);
  return std::nullopt;
}

std::string_view label_for_layout(std::uint32_t layout) {
  if (layout == 1) return "full";
  if (layout == 4) return "window";
  return "split";
}

void ReorderBuffer::push(ReceivedFrame f, Instant now, std::vector<ReceivedFrame>& out) {
  f.buffered_at = now;
  if (!started_) {
    started_ = true;
    next_seq_ = f.seq;
  }
  const auto d = static_cast<std::int32_t>(f.seq - next_seq_);
  if (d < 0) {
    out.push_back(std::move(f));
    return;
  }
  if (std::ranges::any_of(entries_, [&](const ReceivedFrame& e) { return e.seq == f.seq; })) return;
  entries_.push_back(std::move(f));
  take_in_order(now, out);
}

void ReorderBuffer::take_in_order(Instant now, std::vector<ReceivedFrame>& out) {
  while (started_ && !entries_.empty()) {
    auto due = std::ranges::find_if(entries_, [&](const ReceivedFrame& e) { return e.seq == next_seq_; });
    if (due != entries_.end()) {
      out.push_back(std::move(*due));
      if (due != entries_.end() - 1) *due = std::move(entries_.back());
      entries_.pop_back();
      ++next_seq_;
      continue;
    }
    auto oldest = std::ranges::min_element(entries_, {}, &ReceivedFrame::buffered_at)->buffered_at;
    const auto waited = now > oldest ? now - oldest : Instant::duration::zero();
    if (waited < kMaxWait && entries_.size() < kMaxFrames) return;
    next_seq_ = std::ranges::min_element(entries_, {}, [&](const ReceivedFrame& e) { return e.seq - next_seq_; })->seq;
  }
}

std::uint32_t loss_permille(std::uint64_t lost, std::uint64_t frames) {
  if (lost + frames == 0) return 0;
  const float v = static_cast<float>(lost) * 100.0f / static_cast<float>(lost + frames) * 10.0f;
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::string overlay_text(std::uint32_t fps, std::uint32_t bitrate_kbps, float loss_pct, float network_ms,
                         float decode_ms, float total_ms) {
  // The shortest form that reads back as the same value: fmt's default for a double.
  return fmt::format("{} fps  {} Mbit/s  Verlust {:.1f}%\nNetz {:.1f} ms  Decode {:.1f} ms  Gesamt {:.1f} ms", fps,
                     static_cast<double>(bitrate_kbps) / 1000.0, loss_pct, network_ms, decode_ms, total_ms);
}

bool RestartLimit::take(Instant now) {
  while (!times_.empty() && now - times_.front() >= std::chrono::seconds(60)) times_.pop_front();
  if (times_.size() >= 3) return false;
  times_.push_back(now);
  return true;
}

bool KeyframeWindow::decide(bool wanted, std::uint64_t now_ms) {
  if (!wanted) return false;
  if (!last_keyframe_ms || now_ms - std::min(now_ms, *last_keyframe_ms) >= kIntervalMs) {
    sent_keyframe(now_ms);
    return true;
  }
  pending = true;
  return false;
}

bool KeyframeWindow::reraise(std::uint64_t now_ms) {
  if (!pending) return false;
  if (last_keyframe_ms && now_ms - std::min(now_ms, *last_keyframe_ms) < kIntervalMs) return false;
  pending = false;
  return true;
}

std::string give_up_reason(const std::optional<std::string>& last_encode_error, std::uint64_t handed_frames) {
  if (last_encode_error) return *last_encode_error;
  if (handed_frames > 0) return fmt::format("Der Video-Encoder liefert keine Daten ({} Bilder aufgenommen)", handed_frames);
  return "Die Bildschirmaufnahme am Laptop liefert keine Bilder";
}

void StallWatch::input(Instant now) {
  ++inputs_;
  if (!since_) since_ = now;
}

StallWatch::Action StallWatch::tick(Instant now, std::uint64_t last_output_us, bool capture_problem) {
  using namespace std::chrono;
  if (last_output_us != output_seen_) {
    output_seen_ = last_output_us;
    inputs_ = 0;
    since_.reset();
    if (reset_at_ && now - *reset_at_ > milliseconds(1500)) reset_at_.reset();
  }
  if (capture_problem) {
    inputs_ = 0;
    since_.reset();
    return Action::None;
  }
  if (reset_at_ && now - *reset_at_ > seconds(60)) reset_at_.reset();
  if (inputs_ >= 3 && since_ && now - *since_ >= seconds(3)) {
    inputs_ = 0;
    since_.reset();
    if (!reset_at_) {
      reset_at_ = now;
      return Action::ResetCapture;
    }
    reset_at_.reset();
    return Action::AskRestart;
  }
  return Action::None;
}

bool input_changes_picture(bool key_down, std::uint32_t hid_usage, bool button_down, bool wheel) {
  if (key_down) return hid_usage < 224 || hid_usage > 231;
  return button_down || wheel;
}

}  // namespace cv::focus
