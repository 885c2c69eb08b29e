#pragma once
// One step of the sender's bitrate control: additive increase, multiplicative decrease over the
// viewer's loss and the round trip, with a hold-off that grows after each cut.
#include <cstdint>
#include <optional>

namespace cv::video {

struct RateController {
  std::optional<std::uint64_t> last_cut_ms;
  std::optional<float> min_rtt_ms;
  double light_cut = 0.85;
  double heavy_cut = 0.65;
  double raise_step = 0.04;
  std::uint64_t cut_interval_ms = 1'000;
  std::uint64_t raise_interval_ms = 1'000;
  std::uint32_t min_kbps = 40'000;
  std::uint32_t max_kbps = 300'000;
  float light_loss_pct = 0.5f;
  float heavy_loss_pct = 3.0f;
  float rtt_factor = 1.5f;
  float rtt_margin_ms = 4.0f;
  std::uint32_t min_hold = 3;
  std::uint32_t max_hold = 12;
  double kbps = 0;
  std::uint64_t last_raise_ms = 0;
  std::uint32_t good_reports = 0;
  std::uint32_t hold = 3;

  // The stream's configured bitrate, clamped to the controller's range.
  static RateController starting_at(std::uint32_t configured_kbps);
};

struct RateReport {
  float loss_pct = 0;
  float rtt_ms = 0;
  float encode_ms = 0;
  float decode_ms = 0;
  std::uint32_t fps = 0;
};

struct RateDecision {
  std::uint32_t kbps = 0;
  bool kbps_changed = false;
};

RateDecision adapt_stream_rate(RateController& state, std::uint64_t now_ms, const RateReport& report);

}  // namespace cv::video
