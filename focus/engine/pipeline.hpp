#pragma once
// Focus mode's moving parts outside the engine loop: the laptop's source thread (capture
// events in, one encoded frame per stream out), the PC's frame intake and its viewer thread
// "focus-decode" (reorder, gate, decode, present). They reach the engine only through posted
// events and shared atomics.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>

#include "base/clock.hpp"
#include "engine/api/feature.hpp"
#include "engine/api/session_link.hpp"
#include "focus/logic.hpp"
#include "platform/video_backend.hpp"

namespace cv::focus {

// Microseconds on the agent's wire time base, readable from any thread.
struct AgentClock {
  const Clock* clock = &SystemClock::instance();
  std::uint64_t base_us = 0;
  Clock::steady::time_point base{};
  std::uint64_t now_us() const {
    const auto d = clock->now() - base;
    return base_us + static_cast<std::uint64_t>(std::max<std::int64_t>(
                         std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0));
  }
  Instant now() const { return clock->now(); }
};

// ---- laptop --------------------------------------------------------------------------------

// What the source thread shares with the engine.
struct SourceShared {
  std::atomic<bool> stop{false};
  std::atomic<bool> keyframe_wanted{true};
  std::atomic<std::uint64_t> last_output_us{0};
  std::mutex mu;  // guards the three below
  std::optional<corvane::v1::StreamStats> viewer_stats;
  std::optional<std::string> capture_problem;
  std::unique_ptr<platform::VideoCapture> capture;
};

// Capture events waiting for the source thread.
class CaptureQueue {
public:
  bool push(platform::CaptureEvent e);
  // Waits until an event is there, the queue closed or `until`; takes everything queued.
  std::deque<platform::CaptureEvent> take(Instant until, const Clock& clock, bool& closed);
  void close();

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<platform::CaptureEvent> q_;
  bool closed_ = false;
};

struct SourceStart {
  std::shared_ptr<SourceShared> shared;
  std::shared_ptr<CaptureQueue> events;
  std::unique_ptr<platform::VideoEncoder> encoder;
  std::string adapter;
  platform::StreamParams params;
  std::shared_ptr<engine::SessionLink> link;
  asio::any_io_executor executor;  // where the frame streams are written
  AgentClock clock;
  std::shared_ptr<std::atomic<std::uint32_t>> seq;  // carried over starts, so a newer stream's numbers follow
};

// The engine's record of a running source; releasing it stops the capture and the thread.
class SourceHandle {
public:
  explicit SourceHandle(SourceStart start);
  ~SourceHandle();
  SourceShared& shared() { return *shared_; }

private:
  std::shared_ptr<SourceShared> shared_;
  std::shared_ptr<CaptureQueue> events_;
};

// ---- PC ------------------------------------------------------------------------------------

struct ViewerStats {
  std::mutex text_mu;
  std::string overlay_text;
  std::atomic<std::uint64_t> decoded_frames{0}, presented_frames{0}, last_frame_us{0}, decoded_bytes{0},
      decode_us_total{0}, decode_samples{0}, total_us_total{0}, network_us_total{0}, heartbeat_us{0},
      lost_waiting{0};
  std::atomic<std::int64_t> clock_offset_us{0};
  std::atomic<std::uint32_t> loss_permille{0};
  std::atomic<std::uint32_t> stage{0};
};
std::string_view stage_name(std::uint32_t stage);

struct ViewerCursor {
  platform::CursorUpdate update;
};
struct ViewerOverlayEnabled {
  bool on = false;
};
struct ViewerOverlayText {
  std::optional<std::string> text;
};
struct ViewerStop {};
using ViewerMessage = std::variant<ViewerCursor, ViewerOverlayEnabled, ViewerOverlayText, ViewerStop, ReceivedFrame>;

// The viewer's channel: unbounded for control messages; frames waiting for a stalled thread
// are bounded, the oldest dropped first (its gap makes the gate ask for a keyframe).
class ViewerChannel {
public:
  static constexpr std::size_t kMaxWaitingFrames = 120;
  void send(ViewerMessage m, ViewerStats* stats = nullptr);
  // Waits until `until` for the first message; none on timeout. `closed` once ended.
  std::optional<ViewerMessage> recv(Instant until, const Clock& clock, bool& closed);
  std::optional<ViewerMessage> try_recv();
  void close();

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ViewerMessage> q_;
  std::size_t frames_ = 0;
  bool closed_ = false;
};

// The viewer's watch on a decoder that takes frames and gives no picture (decoded without
// one, or held back waiting for a keyframe). Frames that keep coming for this long, at least
// this many of them, with no picture make the decoder as stuck as one that reports errors.
// Beyond the 1 s rebuild guard, so the rebuild it asks for is never put off, and twice over
// well within the 8 s a new viewer is given for its first picture, so a restart's stream gets
// its rebuild and its report in time.
class NoPictureWatch {
public:
  static constexpr std::chrono::milliseconds kBound{2000};
  static constexpr std::uint32_t kMinFrames = 3;
  struct Stuck {
    std::uint32_t frames = 0;
    std::uint64_t ms = 0;
  };
  // A frame that gave no picture at `now`. The run that makes the decoder stuck is given back
  // once, and the watch starts over. A pause of the bound between two such frames starts a new
  // run with the later one: a still screen's rare frames, or a stream that resumes, say nothing
  // about the decoder.
  std::optional<Stuck> no_picture(Instant now);
  // A picture came out, or a new decoder took over.
  void reset() { *this = {}; }

private:
  std::uint32_t frames_ = 0;
  std::optional<Instant> since_, last_;
};

// Posted by the viewer thread and the opening job.
struct ViewerStateChanged final : engine::FeatureEvent {
  std::uint64_t generation = 0;
  std::optional<platform::PictureRect> rect;
  bool closed = false;
  std::uint32_t status = 0;
};
struct ViewerDecodeFailed final : engine::FeatureEvent {
  std::uint64_t generation = 0;
  std::string error;
};

struct ViewerStart {
  std::shared_ptr<ViewerChannel> channel;
  std::unique_ptr<platform::VideoDecoder> decoder;
  std::shared_ptr<platform::VideoBackend> backend;
  platform::StreamParams params;
  std::unique_ptr<platform::VideoPresenter> presenter;
  std::shared_ptr<engine::SessionLink> link;
  std::shared_ptr<ViewerStats> stats;
  engine::FeatureHost::EventPoster post;
  std::uint64_t generation = 0;
  AgentClock clock;
};

// The engine's record of a running viewer. Dropping it stops the thread (never joined) and
// closes the window.
class ViewerHandle {
public:
  // Starts "focus-decode"; none when the thread cannot start.
  static std::unique_ptr<ViewerHandle> start(ViewerStart s);
  ~ViewerHandle();
  ViewerChannel& channel() { return *channel_; }
  const std::shared_ptr<ViewerChannel>& shared_channel() const { return channel_; }
  ViewerStats& stats() { return *stats_; }
  const std::shared_ptr<ViewerStats>& shared_stats() const { return stats_; }
  void close_window() {
    if (close_) close_();
  }
  std::uint64_t generation() const { return generation_; }

private:
  ViewerHandle() = default;
  std::shared_ptr<ViewerChannel> channel_;
  std::shared_ptr<ViewerStats> stats_;
  std::function<void()> close_;
  std::uint64_t generation_ = 0;
};

// Takes the partner's frame streams until the consumer is removed.
void spawn_frame_intake(asio::any_io_executor ex, UnboundedMpsc<net::RecvStream>::Receiver incoming,
                        std::weak_ptr<ViewerChannel> channel, std::shared_ptr<ViewerStats> stats, AgentClock clock);

}  // namespace cv::focus
