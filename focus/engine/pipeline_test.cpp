#include "focus/engine/pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "video/stream.hpp"

namespace cv::focus::no_picture_test {
namespace {
using std::chrono::milliseconds;
using Ms = std::int64_t;

// ---- the watch on its own ------------------------------------------------------------------

struct Step {
  Ms at;
  bool picture = false;  // a picture came out instead
};
struct Trip {
  Ms at;
  std::uint32_t frames;
  std::uint64_t ms;
  bool operator==(const Trip&) const = default;
  friend std::ostream& operator<<(std::ostream& o, const Trip& t) {
    return o << t.frames << " frames in " << t.ms << " ms at " << t.at;
  }
};

std::vector<Step> every(Ms from, Ms to, Ms step) {
  std::vector<Step> out;
  for (Ms t = from; t <= to; t += step) out.push_back({t});
  return out;
}

TEST(NoPictureWatch, TripsOncePerRunOfFramesWithoutAPicture) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Trip> trips;
  };
  const std::vector<Case> cases = {
      {"three frames reaching the bound", {{0}, {1000}, {2000}}, {{2000, 3, 2000}}},
      {"many frames just under the bound", every(0, 1900, 100), {}},
      {"a steady stream trips once per bound, starting over each time", every(0, 4200, 100),
       {{2000, 21, 2000}, {4100, 21, 2000}}},
      {"a picture starts over", {{0}, {1000}, {1400, true}, {1500}, {2500}, {3400}, {3500}}, {{3500, 4, 2000}}},
      {"a pause as long as the bound starts a new run with the frame after it",
       {{0}, {1000}, {3000}, {4000}, {5000}},
       {{5000, 3, 2000}}},
      {"a stuck decoder at a low frame rate still trips", {{0}, {1500}, {3000}}, {{3000, 3, 3000}}},
      {"two frames far apart", {{0}, {60000}}, {}},
      {"a still screen's frames every three seconds", every(0, 60000, 3000), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoPictureWatch watch;
    const Instant origin{std::chrono::hours(5)};
    std::vector<Trip> trips;
    for (const auto& s : c.steps) {
      if (s.picture) {
        watch.reset();
        continue;
      }
      if (auto stuck = watch.no_picture(origin + milliseconds(s.at))) trips.push_back({s.at, stuck->frames, stuck->ms});
    }
    EXPECT_EQ(trips, c.trips);
  }
}

// ---- through the viewer thread -------------------------------------------------------------

enum class Out { Picture, None, Error };

// What the stand-ins share with the test. The clock moves only on the viewer thread, when it
// takes a frame, to the time the test set for that frame: the viewer's own 40 ms waits then
// never run out between frames, and each frame is handled at exactly its time.
struct World {
  ManualClock clock;
  const Instant origin = clock.now();
  std::atomic<Ms> target{0};
  std::mutex mu;
  Out next = Out::Picture;
  std::vector<Ms> rebuilds;
  std::vector<std::pair<Ms, std::string>> failures;
  int keyframe_requests = 0;

  Ms now_ms() const { return std::chrono::duration_cast<milliseconds>(clock.now() - origin).count(); }
  void catch_up() {
    const auto want = origin + milliseconds(target.load());
    const auto now = clock.now();
    if (want > now) clock.advance(want - now);
  }
};

class ScriptedDecoder final : public platform::VideoDecoder {
public:
  explicit ScriptedDecoder(std::shared_ptr<World> w) : w_(std::move(w)) {}
  std::expected<std::optional<platform::VideoFrame>, platform::PlatformError> decode(std::span<const std::uint8_t>) override {
    std::lock_guard lk(w_->mu);
    switch (w_->next) {
      case Out::Picture: {
        platform::VideoFrame f;
        f.width = 16;
        f.height = 16;
        return f;
      }
      case Out::None: return std::nullopt;
      case Out::Error: break;
    }
    return std::unexpected(platform::PlatformError::other("bad slice"));
  }
  std::string decoder_name() const override { return "scripted decoder"; }

private:
  std::shared_ptr<World> w_;
};

class RebuildingBackend final : public platform::VideoBackend {
public:
  explicit RebuildingBackend(std::shared_ptr<World> w) : w_(std::move(w)) {}
  platform::CodecReport encoder_capabilities() override { return {}; }
  platform::CodecReport decoder_capabilities() override { return {{platform::VideoCodec::H264}}; }
  std::expected<std::unique_ptr<platform::VideoDecoder>, platform::PlatformError> create_decoder(
      const platform::StreamParams&) override {
    {
      std::lock_guard lk(w_->mu);
      w_->rebuilds.push_back(w_->now_ms());
    }
    return std::make_unique<ScriptedDecoder>(w_);
  }

private:
  std::shared_ptr<World> w_;
};

class TimedPresenter final : public platform::VideoPresenter {
public:
  explicit TimedPresenter(std::shared_ptr<World> w) : w_(std::move(w)) {}
  std::expected<void, platform::PlatformError> present_frame(const platform::VideoFrame&) override { return {}; }
  void set_cursor(const platform::CursorUpdate&) override {}
  void close() override {}
  std::function<void()> close_handle() override {
    return [] {};
  }
  // Asked once per pass, after the pass took its first message and before its frames.
  std::optional<platform::PictureRect> picture_rect() override {
    w_->catch_up();
    return platform::PictureRect{0, 0, 1920, 1080};
  }
  void set_overlay_text(bool, std::string_view) override {}
  bool is_closed() const override { return false; }
  std::uint32_t presenter_status() const override { return 0; }

private:
  std::shared_ptr<World> w_;
};

class CountingLink final : public engine::SessionLink {
public:
  explicit CountingLink(std::shared_ptr<World> w) : w_(std::move(w)) {}
  std::uint64_t id() const override { return 1; }
  void send_control(corvane::v1::Control msg) override {
    if (!msg.has_keyframe_request()) return;
    std::lock_guard lk(w_->mu);
    ++w_->keyframe_requests;
  }
  void send_input_event(corvane::v1::InputEvent) override {}
  void queue_input(corvane::v1::InputEvent) override {}
  void close(std::uint32_t, std::string_view) override {}

private:
  std::shared_ptr<World> w_;
};

constexpr std::uint64_t kGeneration = 5;
constexpr auto kWait = std::chrono::seconds(20);

// A running viewer on the stand-ins; frames are handed over one at a time, each handled fully
// before the next.
class RunningViewer {
public:
  RunningViewer() {
    ViewerStart s;
    s.channel = std::make_shared<ViewerChannel>();
    s.decoder = std::make_unique<ScriptedDecoder>(w);
    s.backend = std::make_shared<RebuildingBackend>(w);
    s.presenter = std::make_unique<TimedPresenter>(w);
    s.link = std::make_shared<CountingLink>(w);
    s.stats = stats;
    s.post = [w = w](std::shared_ptr<engine::FeatureEvent> e) {
      if (auto* f = dynamic_cast<ViewerDecodeFailed*>(e.get())) {
        std::lock_guard lk(w->mu);
        w->failures.emplace_back(w->now_ms(), (f->generation == kGeneration ? "" : "wrong generation: ") + f->error);
      }
      return true;
    };
    s.generation = kGeneration;
    s.clock = AgentClock{&w->clock, 0, w->clock.now()};
    handle = ViewerHandle::start(std::move(s));
    // The first pass has begun (its heartbeat is written) and waits for a message.
    wait_for([&] { return stats->heartbeat_us.load() != 0; });
  }
  ~RunningViewer() {
    handle.reset();
    // The thread holds the world (and its clock) until it has ended.
    wait_for([&] { return w.use_count() == 1; });
  }

  void frame(Ms at, std::uint32_t seq, std::uint8_t flags, Out out) {
    {
      std::lock_guard lk(w->mu);
      w->next = out;
    }
    w->target = at;
    // The viewer waits in its channel with the stage "waiting" written; it writes that stage
    // again only once this frame is handled.
    stats->stage.store(99);
    ReceivedFrame f;
    f.seq = seq;
    f.flags = flags;
    f.payload = {0, 0, 1, 0x65};
    f.arrived = w->clock.now();
    handle->channel().send(std::move(f));
    wait_for([&] { return stats->stage.load() == 0; });
  }

  std::shared_ptr<World> w = std::make_shared<World>();
  std::shared_ptr<ViewerStats> stats = std::make_shared<ViewerStats>();
  std::unique_ptr<ViewerHandle> handle;

private:
  template <class F>
  static void wait_for(F done) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the viewer thread did not get there";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
};

constexpr std::uint8_t kKey = video::VIDEO_FLAG_KEYFRAME;
constexpr std::uint8_t kDelta = 0;
constexpr std::uint8_t kRepeat = video::VIDEO_FLAG_KEEPALIVE;

struct Sent {
  Ms at;
  std::uint8_t flags;
  Out out;
};
std::vector<Sent> frames(Ms from, Ms to, Ms step, std::uint8_t flags, Out out) {
  std::vector<Sent> v;
  for (Ms t = from; t <= to; t += step) v.push_back({t, flags, out});
  return v;
}
std::vector<Sent> operator+(std::vector<Sent> a, const std::vector<Sent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kStuck = "no picture from the decoder for 21 frames in 2000 ms";

TEST(FocusViewer, ADecoderThatGivesNoPicturesGoesTheDecodeErrorRoad) {
  struct Case {
    const char* name;
    std::vector<Sent> sent;  // numbered 1, 2, ... in this order
    std::vector<Ms> rebuilds;
    std::vector<std::pair<Ms, std::string>> failures;
  };
  const std::vector<Sent> first = {{0, kKey, Out::Picture}};
  const std::vector<Case> cases = {
      {"no picture past the bound: rebuilt first, then reported once",
       first + frames(100, 8000, 100, kDelta, Out::None),
       {2100},
       {{4200, kStuck}}},
      {"frames held back for a keyframe that never comes count as well",
       first + std::vector<Sent>{{100, kDelta, Out::Error}} + frames(200, 4500, 100, kDelta, Out::Picture),
       {2200},
       {{4300, kStuck}}},
      {"no picture for just under the bound", first + frames(100, 2000, 100, kDelta, Out::None) +
                                                  std::vector<Sent>{{2100, kDelta, Out::Picture}},
       {},
       {}},
      {"a picture in between starts over",
       first + frames(100, 1900, 100, kDelta, Out::None) + std::vector<Sent>{{2000, kDelta, Out::Picture}} +
           frames(2100, 4000, 100, kDelta, Out::None) + std::vector<Sent>{{4100, kDelta, Out::Picture}},
       {},
       {}},
      {"a rebuild after decode errors starts over; the next run is reported",
       first + frames(100, 1500, 100, kDelta, Out::None) + frames(1600, 1700, 100, kKey, Out::Error) +
           frames(1800, 3800, 100, kDelta, Out::None),
       {1700},
       {{3800, kStuck}}},
      {"two frames far apart", first + std::vector<Sent>{{100, kDelta, Out::None}, {60000, kDelta, Out::None}}, {}, {}},
      {"a still screen's rare frames", first + frames(3000, 30000, 3000, kDelta, Out::None), {}, {}},
      {"a stream that resumes after a pause, waiting for a keyframe",
       first + std::vector<Sent>{{100, kDelta, Out::Error}, {200, kDelta, Out::None}, {10200, kDelta, Out::None},
                                 {10300, kDelta, Out::None}, {10400, kKey, Out::Picture}},
       {},
       {}},
      {"repeats of an unchanged picture never count, not even while waiting for a keyframe",
       first + std::vector<Sent>{{100, kDelta, Out::Error}} + frames(200, 5000, 100, kRepeat, Out::None), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningViewer v;
    if (HasFatalFailure()) return;
    std::uint32_t seq = 0;
    for (const auto& s : c.sent) {
      v.frame(s.at, ++seq, s.flags, s.out);
      if (HasFatalFailure()) return;
    }
    std::lock_guard lk(v.w->mu);
    EXPECT_EQ(v.w->rebuilds, c.rebuilds);
    EXPECT_EQ(v.w->failures, c.failures);
    EXPECT_GT(v.stats->presented_frames.load(), 0u);
  }
}

}  // namespace
}  // namespace cv::focus::no_picture_test
