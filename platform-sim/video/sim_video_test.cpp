#include "platform-sim/video/sim_video.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <fstream>

#include "base/blake3.hpp"
#include "base/temp_dir_for_test.hpp"
#include "platform-sim/sim_desktop.hpp"
#include "video/test_pattern.hpp"

namespace cv::platform::sim {
namespace {

using namespace std::chrono_literals;

// Collects capture events; waits for a condition with a generous limit.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CaptureEvent> got;
  bool refuse = false;

  Sink<CaptureEvent> sink() {
    return [this](CaptureEvent e) {
      std::lock_guard lk(mu);
      if (refuse) return false;
      got.push_back(std::move(e));
      cv.notify_all();
      return true;
    };
  }
  template <class Pred>
  bool wait(Pred p) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return p(got); });
  }
  template <class T>
  static std::size_t count(const std::vector<CaptureEvent>& v) {
    return static_cast<std::size_t>(std::ranges::count_if(v, [](const auto& e) { return std::holds_alternative<T>(e); }));
  }
};

std::shared_ptr<SimDesktopScreens> screens() {
  ScreenInfo s;
  s.id = 7;
  s.width = 320;
  s.height = 240;
  s.refresh_mhz = 120'000;
  auto d = std::make_shared<SimDesktop>(std::vector<ScreenInfo>{s});
  d->set_cursor(160, 120);
  return std::make_shared<SimDesktopScreens>(d);
}

TEST(TestPatternCapture, DeliversStampedPicturesAndPointerChanges) {
  auto script = std::make_shared<CaptureScript>();
  TestPatternCapture cap(screens(), script);
  EXPECT_EQ(cap.start_desktop_capture(3, 30, [](CaptureEvent) { return true; }).error().display(),
            "device not found: screen 3");
  script->start_error = "DuplicateOutput: access denied";
  EXPECT_EQ(cap.start_desktop_capture(7, 30, [](CaptureEvent) { return true; }).error().display(),
            "start DXGI capture: DuplicateOutput: access denied");

  Events ev;
  ASSERT_TRUE(cap.start_desktop_capture(7, 30, ev.sink()));
  ASSERT_TRUE(ev.wait([](auto& v) { return Events::count<CaptureFrame>(v) >= 3; }));
  std::uint64_t last_ts = 0;
  std::uint32_t last_frame = 0;
  {
    std::lock_guard lk(ev.mu);
    auto& first = std::get<CursorUpdate>(ev.got.front());  // the pointer comes first, with its shape
    ASSERT_TRUE(first.shape);
    EXPECT_EQ(first.serial, 1u);
    EXPECT_FLOAT_EQ(first.x, 0.5f);
    for (auto& e : ev.got) {
      auto* f = std::get_if<CaptureFrame>(&e);
      if (!f) continue;
      const auto stamp = video::read_pattern_stamp(*f->frame.bgra(), 320, 240, 1280);
      ASSERT_TRUE(stamp);
      EXPECT_EQ(stamp->capture_us, f->frame.timestamp);
      EXPECT_GT(f->frame.timestamp, last_ts);
      if (last_ts) EXPECT_GT(stamp->frame, last_frame);
      last_ts = f->frame.timestamp;
      last_frame = stamp->frame;
    }
  }

  // The partner keeps a pointer shape per serial: after a re-open the next shape must not
  // reuse a serial it already has.
  cap.request_capture_reset();
  ASSERT_TRUE(ev.wait([](auto& v) {
    return std::ranges::any_of(v, [](auto& e) {
      auto* c = std::get_if<CursorUpdate>(&e);
      return c && c->shape && c->serial >= 2;
    });
  }));
  std::set<std::uint32_t> serials;
  {
    std::lock_guard lk(ev.mu);
    for (auto& e : ev.got)
      if (auto* c = std::get_if<CursorUpdate>(&e); c && c->shape) EXPECT_TRUE(serials.insert(c->serial).second);
  }

  script->interrupt("Der Laptop zeigt gerade den Sperrbildschirm oder eine Sicherheitsabfrage (UAC)");
  ASSERT_TRUE(ev.wait([](auto& v) {
    auto* s = std::get_if<CaptureStatus>(&v.back());
    return s && s->problem;
  }));
  script->resume();
  ASSERT_TRUE(ev.wait([](auto& v) {
    return std::ranges::any_of(v, [](auto& e) {
      auto* s = std::get_if<CaptureStatus>(&e);
      return s && !s->problem;
    });
  }));
  cap.stop_capture();
  std::lock_guard lk(ev.mu);
  const auto n = ev.got.size();
  ev.got.clear();
  EXPECT_GT(n, 0u);
}

TEST(TestPatternCapture, HeldBuffersStopDeliveryAndAStallSendsNothingNew) {
  auto script = std::make_shared<CaptureScript>();
  TestPatternCapture cap(screens(), script);
  Events ev;
  ASSERT_TRUE(cap.start_desktop_capture(7, 240, ev.sink()));
  ASSERT_TRUE(ev.wait([](auto& v) { return Events::count<CaptureFrame>(v) >= 4; }));
  // The four frames held here are the whole pool: nothing more can come while they are held,
  // however long the thread runs.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(ev.mu);
    EXPECT_EQ(Events::count<CaptureFrame>(ev.got), 4u);
  }
  // A screen that stands still: once the buffers are back, at most the one image taken before
  // the stall goes out.
  script->set_stalled(true);
  {
    std::lock_guard lk(ev.mu);
    ev.got.clear();
  }
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(ev.mu);
    EXPECT_LE(Events::count<CaptureFrame>(ev.got), 1u);
    ev.got.clear();
  }
  script->set_stalled(false);
  ASSERT_TRUE(ev.wait([](auto& v) { return Events::count<CaptureFrame>(v) >= 2; }));
  // A consumer that is gone ends the thread quietly.
  {
    std::lock_guard lk(ev.mu);
    ev.refuse = true;
  }
  cap.stop_capture();
}

TEST(RecordingPresenter, RecordsPicturesAndFollowsThePresenterContract) {
  cv::test::TempDir dir;
  RecordingPresenter::Options o;
  o.placement = {0, false, 100, 50, 1280, 800};
  o.record = dir.path() / "record.txt";
  o.ppm_dir = dir.path();
  o.ppm_every = 1;
  RecordingPresenter p(o);
  EXPECT_EQ(p.picture_rect(), (PictureRect{100, 50, 1280, 800}));
  VideoFrame f;
  f.data = std::make_shared<std::vector<std::uint8_t>>(video::pattern_frame(1920, 1080, {5, 1234}));
  f.stride = 1920 * 4;
  f.width = 1920;
  f.height = 1080;
  ASSERT_TRUE(p.present_frame(f));
  EXPECT_EQ(p.picture_rect(), (PictureRect{100, 90, 1280, 720}));
  VideoFrame small = f;
  small.stride = 100;  // rows shorter than the picture
  EXPECT_EQ(p.present_frame(small).error().display(), "BGRA frame stride shorter than its width");
  VideoFrame gpu;
  gpu.data = std::make_shared<GpuPicture>();
  EXPECT_EQ(p.present_frame(gpu).error().display(), "GPU frame of unknown type");

  CursorUpdate u;
  u.shape = CursorShapeImage{std::vector<std::uint8_t>(16, 1), 2, 2, 0, 0};
  u.serial = 4;
  p.set_cursor(u);
  u.shape.reset();
  u.x = 0.25f;
  p.set_cursor(u);
  EXPECT_EQ(p.cursor_shape()->width, 2u);  // a move keeps the last shape
  EXPECT_FLOAT_EQ(p.last_cursor()->x, 0.25f);

  auto close = p.close_handle();
  p.user_close();
  EXPECT_TRUE(p.is_closed());
  close();  // harmless once closed
  EXPECT_EQ(p.present_frame(f).error().display(), "video window is closed");
  EXPECT_FALSE(p.picture_rect());

  std::ifstream rec(o.record);
  std::int64_t frame = 0;
  std::uint64_t capture = 0, present = 0;
  std::string sum;
  rec >> frame >> capture >> present >> sum;
  EXPECT_EQ(frame, 5);
  EXPECT_EQ(capture, 1234u);
  EXPECT_EQ(sum.size(), 64u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "picture-000000.ppm"));
}

// The record's checksum covers the picture's rows and never the padding behind them, however
// the rows lie in memory.
TEST(RecordingPresenter, ChecksumIsThatOfThePictureRows) {
  constexpr std::uint32_t w = 320, h = 240;
  const auto tight = video::pattern_frame(w, h, {9, 777});
  const auto expected = to_hex(blake3(std::span(tight)));
  for (const std::uint64_t stride : {std::uint64_t{w} * 4, std::uint64_t{w} * 4 + 68}) {
    cv::test::TempDir dir;
    RecordingPresenter::Options o;
    o.record = dir.path() / "record.txt";
    RecordingPresenter p(o);
    auto buf = std::make_shared<std::vector<std::uint8_t>>(stride * h, 0xAB);  // padding that must not count
    for (std::uint32_t y = 0; y < h; ++y)
      std::copy_n(tight.data() + std::size_t{y} * w * 4, std::size_t{w} * 4, buf->data() + y * stride);
    VideoFrame f;
    f.data = buf;
    f.stride = stride;
    f.width = w;
    f.height = h;
    ASSERT_TRUE(p.present_frame(f)) << stride;
    std::ifstream rec(o.record);
    std::int64_t frame = 0;
    std::uint64_t capture = 0, present = 0;
    std::string sum;
    rec >> frame >> capture >> present >> sum;
    EXPECT_EQ(frame, 9) << stride;
    EXPECT_EQ(sum, expected) << stride;
  }
}

TEST(RecordingPresenter, ABlockedPresentEndsWithTheWindow) {
  auto script = std::make_shared<PresenterScript>();
  RecordingPresenter::Options o;
  o.script = script;
  RecordingPresenter p(o);
  script->set_blocking(true);
  VideoFrame f;
  f.data = std::make_shared<std::vector<std::uint8_t>>(video::pattern_frame(320, 240, {1, 1}));
  f.stride = 1280, f.width = 320, f.height = 240;
  std::expected<void, PlatformError> result;
  std::thread t([&] { result = p.present_frame(f); });
  auto closer = p.close_handle();
  closer();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "video window is closed");
}

// A capture opened anew on a screen that stands still hands out the picture once, as a fresh
// desktop duplication does, and draws its new pointer shape under a new serial.
TEST(TestPatternCapture, AReopenOnAStillScreenGivesOnePictureAndTheNewShape) {
  auto script = std::make_shared<CaptureScript>();
  TestPatternCapture cap(screens(), script);
  Events ev;
  script->set_stalled(true);
  ASSERT_TRUE(cap.start_desktop_capture(7, 240, ev.sink()));
  ASSERT_TRUE(ev.wait([](auto& v) { return Events::count<CaptureFrame>(v) >= 1; })) << "the opening's picture";
  const auto shape_of = [](const std::vector<CaptureEvent>& v) {
    std::optional<std::pair<std::string, std::uint32_t>> last;
    for (const auto& e : v)
      if (const auto* u = std::get_if<CursorUpdate>(&e); u && u->shape) last = {shape_hash(*u->shape), u->serial};
    return last;
  };
  std::pair<std::string, std::uint32_t> first;
  {
    std::lock_guard lk(ev.mu);
    ASSERT_TRUE(shape_of(ev.got));
    first = *shape_of(ev.got);
    std::lock_guard lk2(script->mu);
    EXPECT_EQ(first.first, script->shape);
  }
  std::this_thread::sleep_for(60ms);
  {
    std::lock_guard lk(ev.mu);
    EXPECT_EQ(Events::count<CaptureFrame>(ev.got), 1u) << "nothing new while the screen stands still";
    ev.got.clear();
  }
  script->reopen_with_new_shape();
  ASSERT_TRUE(ev.wait([&](auto& v) { return Events::count<CaptureFrame>(v) >= 1 && shape_of(v); }));
  std::this_thread::sleep_for(60ms);
  {
    std::lock_guard lk(ev.mu);
    EXPECT_EQ(Events::count<CaptureFrame>(ev.got), 1u) << "one picture for the re-open";
    const auto second = *shape_of(ev.got);
    EXPECT_NE(second.first, first.first);
    EXPECT_GT(second.second, first.second);
    std::lock_guard lk2(script->mu);
    EXPECT_EQ(second.first, script->shape);
    EXPECT_EQ(script->reopens, 2u);
  }
  cap.stop_capture();
}

// The user closing the window: every window open then reports closed and shows nothing more,
// a present that hangs ends, and a window opened afterwards is open.
TEST(RecordingPresenter, TheUserClosesTheOpenWindows) {
  auto script = std::make_shared<PresenterScript>();
  RecordingPresenter::Options o;
  o.placement.width = 640, o.placement.height = 480;
  o.script = script;
  RecordingPresenter p(o);
  EXPECT_FALSE(p.is_closed());
  EXPECT_TRUE(p.picture_rect());
  script->set_blocking(true);
  VideoFrame f;
  f.data = std::make_shared<std::vector<std::uint8_t>>(video::pattern_frame(320, 240, {1, 1}));
  f.stride = 1280, f.width = 320, f.height = 240;
  std::expected<void, PlatformError> result;
  std::thread t([&] { result = p.present_frame(f); });
  script->user_close();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(p.is_closed());
  EXPECT_FALSE(p.picture_rect());
  RecordingPresenter later(o);
  EXPECT_FALSE(later.is_closed());
  // The viewer's pointer shape is what the record shows.
  CursorUpdate u;
  u.shape = CursorShapeImage{std::vector<std::uint8_t>(16, 200), 2, 2, 0, 0};
  later.set_cursor(u);
  std::lock_guard lk(script->mu);
  EXPECT_EQ(script->shown_shape, shape_hash(*u.shape));
}

std::shared_ptr<SimDesktop> wide_desktop() {
  ScreenInfo s;
  s.id = 1, s.width = 1920, s.height = 1080, s.primary = true;
  auto d = std::make_shared<SimDesktop>(std::vector<ScreenInfo>{s});
  d->set_cursor(1900, 1060);
  return d;
}

RecordingPresenter::Options window_of(std::shared_ptr<SimDesktop> d, std::int32_t w, std::int32_t h) {
  RecordingPresenter::Options o;
  o.placement.kind = 2, o.placement.x = w, o.placement.y = h;
  o.desktop = std::move(d);
  return o;
}

// A window has its place on the desktop and tells whether the cursor is over its client area,
// whose right column and bottom row end it (the half-open rectangle the input router uses).
TEST(RecordingPresenter, AWindowTracksTheCursorOverItsClientArea) {
  auto d = wide_desktop();
  RecordingPresenter p(window_of(d, 1280, 720));
  const auto at = SimDesktop::kDefaultWindowLeft, top = SimDesktop::kDefaultWindowTop;
  EXPECT_EQ(p.picture_rect(), (PictureRect{at, top, 1280, 720}));
  EXPECT_EQ(p.presenter_status(), 0u) << "not before the pointer came";
  struct Case {
    std::int32_t x, y;
    std::optional<std::pair<std::int32_t, std::int32_t>> client;
  };
  const Case cases[] = {
      {at, top, std::pair{0, 0}},
      {at + 1279, top + 719, std::pair{1279, 719}},
      {at + 1280, top + 300, std::nullopt},
      {at + 600, top + 720, std::nullopt},
      {at - 1, top + 300, std::nullopt},
      {at + 600, top - 1, std::nullopt},
      {at + 600, top + 300, std::pair{600, 300}},
  };
  for (const auto& c : cases) {
    d->set_cursor(c.x, c.y);
    EXPECT_EQ(p.presenter_status(), c.client ? 1u : 0u) << c.x << "," << c.y;
    EXPECT_EQ(p.pointer(), c.client) << c.x << "," << c.y;
  }
  // Relative motion goes through the same messages.
  d->move_cursor(700, 0);
  EXPECT_EQ(p.presenter_status(), 0u);
  d->move_cursor(-21, 0);
  EXPECT_EQ(p.pointer(), (std::pair{1279, 300}));
  // A closed window hears nothing more.
  p.close();
  d->set_cursor(at + 10, top + 10);
  d->set_cursor(0, 0);
  EXPECT_FALSE(p.picture_rect());
}

// The newest window lies on top: it alone has the pointer where the two overlap, the one below
// hears that the pointer left and gets it back when the top one is closed by the user. A
// window that opens under the resting cursor has it at once, as does a full-screen window.
TEST(RecordingPresenter, TheTopWindowHasThePointer) {
  auto d = wide_desktop();
  d->set_cursor(500, 300);
  auto script = std::make_shared<PresenterScript>();
  auto below_o = window_of(d, 1280, 720);
  below_o.script = script;
  RecordingPresenter below(below_o);
  EXPECT_EQ(below.presenter_status(), 1u) << "opened under the cursor";
  RecordingPresenter::Options o;
  o.placement = {0, false, 400, 200, 200, 200};
  o.desktop = d;
  auto above = std::make_unique<RecordingPresenter>(o);
  EXPECT_EQ(above->presenter_status(), 1u);
  EXPECT_EQ(above->pointer(), (std::pair{100, 100}));
  EXPECT_EQ(below.presenter_status(), 0u) << "covered";
  d->set_cursor(700, 300);
  EXPECT_EQ(above->presenter_status(), 0u);
  EXPECT_EQ(below.presenter_status(), 1u);
  d->set_cursor(450, 250);
  EXPECT_EQ(below.presenter_status(), 0u);
  above.reset();
  EXPECT_EQ(below.presenter_status(), 1u) << "uncovered under the cursor";
  script->user_close();
  EXPECT_TRUE(below.is_closed());
  RecordingPresenter after(window_of(d, 1280, 720));
  EXPECT_EQ(after.presenter_status(), 1u) << "the closed window is off the desktop";
}

TEST(SimCodecBackend, ReportsWhatFfmpegOpens) {
  SimVideoOptions o;
  o.screens = screens();
  SimCodecBackend b(o);
  const auto enc = b.encoder_capabilities();
  EXPECT_EQ(enc.codecs, (std::vector<VideoCodec>{VideoCodec::Hevc, VideoCodec::Av1, VideoCodec::H264}));
  EXPECT_EQ(enc.name, "libx265 on the CPU");
  EXPECT_EQ(enc.max_width, 0u);
  EXPECT_EQ(enc.max_fps, 240u);
  EXPECT_EQ(b.decoder_capabilities().codecs, enc.codecs);
  auto e = b.create_encoder({640, 360, 30, 4'000, VideoCodec::H264, false}, "Corvane test pattern");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->encoder_name(), "H264 (not opened)");
  EXPECT_EQ(b.create_encoder({641, 360, 30, 4'000, VideoCodec::H264, false}, "x").error().display(),
            "invalid encoder size 641x360@30");
  auto d = b.create_decoder({640, 360, 30, 4'000, VideoCodec::Av1, false});
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->decoder_name(), "libdav1d (software)");
}

std::size_t start_codes(const std::vector<std::uint8_t>& d) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) ++n;
  return n;
}

// What each codec's decoder makes of the stand-in encoder's damaged pictures: errors or no
// picture, never a picture; the units keep their borders. A new stream decodes again.
TEST(SimCodecBackend, DamagedPicturesAreMetByEveryCodecsDecoder) {
  SimVideoOptions o;
  o.screens = screens();
  SimCodecBackend b(o);
  const std::uint32_t w = 640, h = 360;
  for (const auto codec : b.encoder_capabilities().codecs) {
    SCOPED_TRACE(std::string(codec_printed_name(codec)));
    const StreamParams params{w, h, 30, 4'000, codec, false};
    struct Tally {
      int frames = 0, pictures = 0, errors = 0;
    };
    std::uint32_t frame_no = 0;
    std::unique_ptr<VideoEncoder> enc;
    std::unique_ptr<VideoDecoder> dec;
    const auto fresh_stream = [&] {
      auto e = b.create_encoder(params, "Corvane test pattern");
      auto d = b.create_decoder(params);
      ASSERT_TRUE(e && d);
      enc = std::move(*e);
      dec = std::move(*d);
    };
    const auto run = [&](int pictures_in) {
      Tally t;
      for (int i = 0; i < pictures_in; ++i) {
        VideoFrame f;
        f.data = BgraBuffer(std::make_shared<std::vector<std::uint8_t>>(video::pattern_frame(w, h, {frame_no, 0})));
        f.stride = std::uint64_t{w} * 4;
        f.width = w;
        f.height = h;
        f.timestamp = frame_no++;
        auto out = enc->encode_frame(f, false);
        EXPECT_TRUE(out) << (out ? "" : out.error().display());
        if (!out) continue;
        for (const auto& e : *out) {
          ++t.frames;
          auto pic = dec->decode(e.data);
          if (!pic) ++t.errors;
          else if (*pic) ++t.pictures;
        }
      }
      return t;
    };
    fresh_stream();
    const auto whole = run(8);
    EXPECT_GT(whole.pictures, 0);
    EXPECT_EQ(whole.errors, 0);
    o.capture_script->set_damaged(true);
    const auto damaged = run(20);
    EXPECT_GE(damaged.frames, 15);
    EXPECT_EQ(damaged.pictures, 0) << damaged.errors << " errors";
    // A damaged stream from its first unit on: the parameter sets stay whole and are taken.
    fresh_stream();
    const auto from_start = run(8);
    EXPECT_GE(from_start.frames, 4);
    EXPECT_EQ(from_start.pictures, 0) << from_start.errors << " errors";
    o.capture_script->set_damaged(false);
    fresh_stream();
    const auto healed = run(8);
    EXPECT_GT(healed.pictures, 0);
    EXPECT_EQ(healed.errors, 0);
  }
}

// The damage keeps each unit's length and borders and leaves the parameter sets whole.
TEST(SimCodecBackend, DamageKeepsUnitBordersAndParameterSets) {
  SimVideoOptions o;
  o.screens = screens();
  SimCodecBackend b(o);
  for (const auto codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    SCOPED_TRACE(std::string(codec_printed_name(codec)));
    auto enc = b.create_memory_encoder({640, 360, 30, 4'000, codec, false});
    ASSERT_TRUE(enc);
    VideoFrame f;
    f.data = BgraBuffer(std::make_shared<std::vector<std::uint8_t>>(video::pattern_frame(640, 360, {1, 0})));
    f.stride = 640 * 4;
    f.width = 640;
    f.height = 360;
    auto out = (*enc)->encode_frame(f, true);
    ASSERT_TRUE(out && !out->empty());
    const auto whole = out->front().data;
    auto damaged = whole;
    damage_encoded_frame(codec, damaged);
    EXPECT_EQ(damaged.size(), whole.size());
    EXPECT_EQ(start_codes(damaged), start_codes(whole));
    EXPECT_NE(damaged, whole);
    // Everything up to the first picture unit's header (the parameter sets) is the same.
    std::size_t first_picture = 0;
    for (std::size_t i = 0; i + 3 < whole.size(); ++i) {
      if (whole[i] || whole[i + 1] || whole[i + 2] != 1) continue;
      const unsigned t = codec == VideoCodec::Hevc ? (whole[i + 3] >> 1) & 0x3f : whole[i + 3] & 0x1f;
      if (codec == VideoCodec::Hevc ? t <= 31 : t >= 1 && t <= 5) {
        first_picture = i + 3;
        break;
      }
    }
    ASSERT_GT(first_picture, 0u);
    EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(first_picture) + (codec == VideoCodec::Hevc ? 2 : 1),
                           damaged.begin()))
        << "the parameter sets and the picture unit's header stay whole";
  }
}

}  // namespace
}  // namespace cv::platform::sim
