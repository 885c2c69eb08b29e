#include "platform-windows/video/secure_mode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "video/pacing.hpp"

namespace cv::platform::win::video {
namespace {

constexpr std::string_view kLog = "platform_windows::video::capture";
constexpr std::uint64_t kReopenEveryUs = 400'000;
constexpr std::uint16_t kPollWaitMs = 30;
constexpr std::uint32_t kCopyWaitMs = 5;
constexpr std::uint32_t kRetrySameMs = 5;
constexpr std::uint32_t kFailuresToGiveUp = 20;

// "B" black, "W" white, anything else (and past the row's end) transparent.
constexpr std::array<std::string_view, 17> kArrowRows = {
    "B",          "BB",         "BWB",      "BWWB",      "BWWWB",     "BWWWWB",
    "BWWWWWB",    "BWWWWWWB",   "BWWWWWWWB", "BWWWWWWWWB", "BWWWWWBBBBB", "BWWBWWB",
    "BWB BWWB",   "BB  BWWB",   "B    BWWB", "     BWWB", "      BB"};

SecureModeEnd failure(PlatformError e) { return {SecureModeEnd::Kind::Failed, std::move(e), false}; }

}  // namespace

const CursorShapeImage& secure_arrow() {
  static const CursorShapeImage arrow = [] {
    CursorShapeImage s;
    s.width = 11;
    s.height = static_cast<std::uint32_t>(kArrowRows.size());
    s.rgba.assign(std::size_t{s.width} * s.height * 4, 0);
    for (std::size_t row = 0; row < kArrowRows.size(); ++row)
      for (std::size_t col = 0; col < kArrowRows[row].size() && col < s.width; ++col) {
        const char c = kArrowRows[row][col];
        if (c != 'B' && c != 'W') continue;
        std::uint8_t* px = s.rgba.data() + (row * s.width + col) * 4;
        px[0] = px[1] = px[2] = c == 'W' ? 255 : 0;
        px[3] = 255;
      }
    return s;
  }();
  return arrow;
}

bool settle_capture_notice(::cv::video::ReopenEpisode& episode, const SecureModeEnd& end, std::uint64_t now_us) {
  if (end.notice_withdrawn) episode.notice_withdrawn(now_us);
  return end.kind == SecureModeEnd::Kind::Resumed && episode.notice_sent();
}

std::string_view texture_ring(std::string_view name) {
  const auto dash = name.rfind('-');
  return dash == std::string_view::npos ? name : name.substr(0, dash);
}

namespace {

// One secure session, from a successful helper start to its end.
class SecureRun {
public:
  SecureRun(SecureModeHost& host, std::uint32_t fps, bool notice_showing, const SecureSession& s)
      : host_(host), pacer_(fps), notice_showing_(notice_showing), pool_w_(s.width), pool_h_(s.height),
        last_reopen_us_(host.now_us()) {}

  SecureModeEnd run() {
    for (;;) {
      if (host_.stop_requested()) return stopped();
      if (const auto now = host_.now_us(); now - last_reopen_us_ >= kReopenEveryUs) {
        last_reopen_us_ = now;
        if (host_.reopen_duplication()) return end(SecureModeEnd::Kind::Resumed);
      }
      auto polled = host_.poll_helper(generation_, kPollWaitMs);
      if (!polled) return failed(PlatformError::other("helper: " + polled.error()));
      // Nothing new: the poll's own wait paces the loop.
      if (*polled) {
        auto outcome = picture(**polled);
        if (outcome) return std::move(*outcome);
      }
      if (!deliver()) return stopped();
    }
  }

private:
  // One answer with its pointer; an end of the mode, or none to go on.
  std::optional<SecureModeEnd> picture(const SecurePicture& p) {
    bool fresh = false;
    if (p.image) {
      if (p.width != pool_w_ || p.height != pool_h_) {
        if (auto made = host_.new_pool(p.width, p.height); !made)
          return failed(PlatformError::other("texture pool: " + made.error().display()));
        current_.reset();  // a picture of the old size
        pool_w_ = p.width;
        pool_h_ = p.height;
      }
      if (auto texture = host_.take_texture()) {
        auto copied = host_.copy_shared(p.texture, *texture, pool_w_, pool_h_, kCopyWaitMs);
        if (!copied) {
          CV_LOG_DEBUG(kLog, fmt::format("secure texture {}: {}", p.texture, copied.error().display()));
          if (++failures_ >= kFailuresToGiveUp)
            return failed(PlatformError::other("cannot read the shared texture: " + copied.error().display()));
        } else if (*copied == SecureCopy::Copied) {
          current_ = std::move(texture);  // an older unsent picture goes back to the pool
          current_us_ = host_.now_us();
          failures_ = 0;
          fresh = true;
        }
      }
    }
    const Pointer seen{p.pointer_x, p.pointer_y, p.pointer_visible};
    if (seen != pointer_) {
      CursorUpdate u;
      if (!shape_sent_) u.shape = secure_arrow();
      u.x = static_cast<float>(p.pointer_x) / static_cast<float>(std::max(p.width, 1u));
      u.y = static_cast<float>(p.pointer_y) / static_cast<float>(std::max(p.height, 1u));
      u.serial = kSecureArrowSerial;
      u.visible = p.pointer_visible;
      if (!host_.send_cursor(std::move(u))) return stopped();
      shape_sent_ = true;
      pointer_ = seen;
    }
    // Not copied (the helper still holds the texture, or no pool texture was free): the same
    // picture is asked for again shortly.
    if (fresh) generation_ = p.generation;
    else host_.sleep_ms(kRetrySameMs);
    return std::nullopt;
  }

  // The newest picture when its slot has come; false once the consumer has gone.
  bool deliver() {
    const auto now = host_.now_us();
    if (!current_ || !pacer_.due(now)) return true;
    pacer_.delivered(now);
    if (!host_.send_frame(std::move(current_), pool_w_, pool_h_, current_us_)) return false;
    if (notice_showing_ && !notice_withdrawn_) {
      if (!host_.send_notice(std::nullopt)) return false;
      notice_withdrawn_ = true;
    }
    return true;
  }

  SecureModeEnd end(SecureModeEnd::Kind kind) { return {kind, std::nullopt, notice_withdrawn_}; }
  SecureModeEnd stopped() { return end(SecureModeEnd::Kind::Stopped); }
  SecureModeEnd failed(PlatformError e) { return {SecureModeEnd::Kind::Failed, std::move(e), notice_withdrawn_}; }

  struct Pointer {
    std::int32_t x = 0, y = 0;
    bool visible = false;
    bool operator==(const Pointer&) const = default;
  };

  SecureModeHost& host_;
  ::cv::video::FramePacer pacer_;
  bool notice_showing_;
  bool notice_withdrawn_ = false;
  std::uint32_t pool_w_, pool_h_;
  std::unique_ptr<PoolTexture> current_;
  std::uint64_t current_us_ = 0;
  std::uint32_t generation_ = 0;
  std::optional<Pointer> pointer_;
  bool shape_sent_ = false;
  std::uint32_t failures_ = 0;
  std::uint64_t last_reopen_us_;
};

}  // namespace

SecureModeEnd run_secure_mode(SecureModeHost& host, std::uint32_t fps, bool notice_showing) {
  auto session = host.start_helper();
  if (!session) return failure(PlatformError::other(session.error()));
  SecureModeEnd out;
  if (auto opened = host.open_device(*session); !opened) {
    out = failure(PlatformError::other("device for the helper's adapter: " + opened.error().display()));
  } else {
    CV_LOG_INFO(kLog, "secure desktop: showing the helper's picture", "w", session->width, "h", session->height);
    out = SecureRun(host, fps, notice_showing, *session).run();
  }
  // Every end after a successful start ends the helper's session; the run has let go of its
  // unsent picture by now.
  host.stop_helper();
  return out;
}

}  // namespace cv::platform::win::video
