#include "platform-windows/video/secure_mode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <variant>

namespace cv::platform::win::video {
namespace {

constexpr std::uint64_t kT0 = 50'000'000;

struct NoFrame {};
struct HelperFails {
  std::string text;
};
// What one poll of the script answers, and how long the helper took to answer it.
struct Step {
  std::variant<SecurePicture, NoFrame, HelperFails> answer;
  std::uint64_t takes_us = 10'000;
};

Step picture(std::uint32_t generation, std::string texture, std::uint32_t w = 100, std::uint32_t h = 50,
             std::int32_t px = 10, std::int32_t py = 5, bool visible = true, std::uint64_t takes_us = 10'000) {
  return {SecurePicture{generation, std::move(texture), w, h, px, py, visible, true}, takes_us};
}
Step pointer_only(std::uint32_t generation, std::int32_t px, std::int32_t py, bool visible = true,
                  std::uint32_t w = 100, std::uint32_t h = 50) {
  return {SecurePicture{generation, "ring-0", w, h, px, py, visible, false}, 10'000};
}
Step no_frame(std::uint64_t takes_us = 30'000) { return {NoFrame{}, takes_us}; }

using CopyAnswer = std::expected<SecureCopy, PlatformError>;
const CopyAnswer kCopied = SecureCopy::Copied;
const CopyAnswer kHeld = SecureCopy::NotCopied;
CopyAnswer unreadable() { return std::unexpected(PlatformError::os(-2147024809, "OpenSharedResourceByName: bad")); }

class FakeHost;
struct FakeTexture final : PoolTexture {
  FakeTexture(FakeHost& h, int id, int pool) : host(h), id(id), pool(pool) {}
  ~FakeTexture() override;
  FakeHost& host;
  int id;
  int pool;  // a texture of a replaced pool goes back to that pool, not to the new one
};

// The helper and the GPU as a script: each poll takes the next step; the script's end stops the
// capture. Everything the mode does is written to `trace`.
class FakeHost final : public SecureModeHost {
public:
  std::deque<Step> script;
  std::deque<CopyAnswer> copies;  // answered in order, then copied
  std::expected<SecureSession, std::string> session = SecureSession{7, 0, 0, 100, 50};
  std::expected<void, PlatformError> device_result{};
  std::expected<void, PlatformError> pool_result{};
  std::optional<std::uint64_t> duplication_back_after_us;  // since kT0
  int closed_after_sends = -1;                               // the consumer goes after this many sends
  int pool_textures = 4;

  std::uint64_t clock = kT0;
  std::vector<std::string> trace;
  std::vector<std::uint64_t> reopen_tries;
  std::vector<std::uint64_t> frame_times;  // when each frame went out
  std::vector<CursorUpdate> cursors;
  std::vector<int> free_textures;
  int next_texture = 0;
  int out_textures = 0;

  bool stop_requested() override { return script.empty(); }
  std::uint64_t now_us() override { return clock; }
  void sleep_ms(std::uint32_t ms) override {
    clock += ms * 1000ull;
    trace.push_back(fmt::format("sleep {}", ms));
  }
  std::expected<SecureSession, std::string> start_helper() override {
    trace.push_back("start");
    return session;
  }
  std::expected<std::optional<SecurePicture>, std::string> poll_helper(std::uint32_t g, std::uint16_t wait) override {
    trace.push_back(fmt::format("poll {} {}ms", g, wait));
    Step s = std::move(script.front());
    script.pop_front();
    clock += s.takes_us;
    if (auto* p = std::get_if<SecurePicture>(&s.answer)) return *p;
    if (auto* e = std::get_if<HelperFails>(&s.answer)) return std::unexpected(e->text);
    return std::nullopt;
  }
  void stop_helper() override { trace.push_back(fmt::format("stop ({} out)", out_textures)); }
  std::expected<void, PlatformError> open_device(const SecureSession& s) override {
    trace.push_back(fmt::format("device {} {}x{}", s.adapter_luid, s.width, s.height));
    if (device_result) refill();  // the session's first pool
    return device_result;
  }
  std::expected<void, PlatformError> new_pool(std::uint32_t w, std::uint32_t h) override {
    trace.push_back(fmt::format("pool {}x{}", w, h));
    if (pool_result) refill();
    return pool_result;
  }
  std::unique_ptr<PoolTexture> take_texture() override {
    if (free_textures.empty()) {
      trace.push_back("no texture");
      return nullptr;
    }
    const int id = free_textures.back();
    free_textures.pop_back();
    ++out_textures;
    return std::make_unique<FakeTexture>(*this, id, pool_);
  }
  std::expected<SecureCopy, PlatformError> copy_shared(const std::string& name, PoolTexture& into, std::uint32_t w,
                                                       std::uint32_t h, std::uint32_t wait) override {
    auto answer = kCopied;
    if (!copies.empty()) {
      answer = copies.front();
      copies.pop_front();
    }
    trace.push_back(fmt::format("copy {} #{} {}x{} {}ms{}", name, static_cast<FakeTexture&>(into).id, w, h, wait,
                                !answer ? " fails" : *answer == SecureCopy::NotCopied ? " held" : ""));
    return answer;
  }
  bool reopen_duplication() override {
    reopen_tries.push_back(clock - kT0);
    return duplication_back_after_us && clock - kT0 >= *duplication_back_after_us;
  }
  bool send_cursor(CursorUpdate u) override {
    trace.push_back(fmt::format("cursor{} {:.2f},{:.2f}{} #{:x}", u.shape ? " arrow" : "", u.x, u.y,
                                u.visible ? "" : " hidden", u.serial));
    cursors.push_back(std::move(u));
    return sent();
  }
  bool send_frame(std::unique_ptr<PoolTexture> p, std::uint32_t w, std::uint32_t h, std::uint64_t at) override {
    trace.push_back(fmt::format("frame #{} {}x{} at +{}", static_cast<FakeTexture&>(*p).id, w, h, at - kT0));
    frame_times.push_back(clock - kT0);
    return sent();
  }
  bool send_notice(std::optional<std::string> text) override {
    trace.push_back(text ? "notice " + *text : "notice withdrawn");
    return sent();
  }

private:
  bool sent() { return closed_after_sends < 0 || closed_after_sends-- > 0; }
  void refill() {
    ++pool_;
    free_textures.clear();
    for (int i = 0; i < pool_textures; ++i) free_textures.push_back(next_texture++);
  }
  friend struct FakeTexture;
  int pool_ = 0;
};

FakeTexture::~FakeTexture() {
  --host.out_textures;
  if (pool == host.pool_) host.free_textures.push_back(id);
}

using Kind = SecureModeEnd::Kind;

struct Case {
  const char* name;
  std::vector<Step> script;
  std::vector<CopyAnswer> copies;
  std::uint32_t fps = 30;
  bool notice = false;
  Kind end = Kind::Stopped;
  std::vector<std::string> trace;  // after "start" and "device ..."
};

TEST(SecureMode, ScriptedHelperAnswers) {
  const std::vector<Case> cases = {
      {"a new picture goes out at once with the arrow; the next poll asks after its generation",
       {picture(4, "ring-1"), no_frame()},
       {},
       30,
       false,
       Kind::Stopped,
       {"poll 0 30ms", "copy ring-1 #3 100x50 5ms", "cursor arrow 0.10,0.10 #e5ec0001", "frame #3 100x50 at +10000",
        "poll 4 30ms", "stop (0 out)"}},
      {"a texture the helper holds: no frame, no error, the same picture asked for after 5 ms, the pointer moves",
       {picture(4, "ring-1", 100, 50, 10, 5), picture(4, "ring-1", 100, 50, 50, 25)},
       {kHeld, kHeld},
       30,
       false,
       Kind::Stopped,
       {"poll 0 30ms", "copy ring-1 #3 100x50 5ms held", "cursor arrow 0.10,0.10 #e5ec0001", "sleep 5", "poll 0 30ms",
        "copy ring-1 #3 100x50 5ms held", "cursor 0.50,0.50 #e5ec0001", "sleep 5", "stop (0 out)"}},
      {"an unchanged pointer sends nothing; a hidden one is sent once; a zero-sized picture divides by one",
       {pointer_only(0, 10, 5), pointer_only(0, 10, 5), pointer_only(0, 10, 5, false), pointer_only(0, 3, 2, false, 0, 0)},
       {},
       30,
       false,
       Kind::Stopped,
       {"poll 0 30ms", "cursor arrow 0.10,0.10 #e5ec0001", "sleep 5", "poll 0 30ms", "sleep 5", "poll 0 30ms",
        "cursor 0.10,0.10 hidden #e5ec0001", "sleep 5", "poll 0 30ms", "cursor 3.00,2.00 hidden #e5ec0001", "sleep 5",
        "stop (0 out)"}},
      {"a new picture size replaces the pool and drops the unsent picture of the old size",
       {picture(1, "ring-1"), picture(2, "ring-2", 100, 50, 10, 5, true, 1'000),
        picture(3, "ring-3", 200, 100, 20, 10, true, 40'000)},
       {},
       30,
       false,
       Kind::Stopped,
       {"poll 0 30ms", "copy ring-1 #3 100x50 5ms", "cursor arrow 0.10,0.10 #e5ec0001", "frame #3 100x50 at +10000",
        "poll 1 30ms", "copy ring-2 #3 100x50 5ms", "poll 2 30ms", "pool 200x100", "copy ring-3 #7 200x100 5ms",
        "cursor 0.10,0.10 #e5ec0001", "frame #7 200x100 at +51000", "stop (0 out)"}},
      {"an unreadable texture is counted, not fatal below twenty; the texture goes back",
       {picture(1, "ring-1"), picture(1, "ring-1")},
       {unreadable()},
       30,
       false,
       Kind::Stopped,
       {"poll 0 30ms", "copy ring-1 #3 100x50 5ms fails", "cursor arrow 0.10,0.10 #e5ec0001", "sleep 5", "poll 0 30ms",
        "copy ring-1 #3 100x50 5ms", "frame #3 100x50 at +25000", "stop (0 out)"}},
      {"a failing poll ends the mode and the helper's session",
       {no_frame(), {HelperFails{"input desktop is Default"}}},
       {},
       30,
       false,
       Kind::Failed,
       {"poll 0 30ms", "poll 0 30ms", "stop (0 out)"}},
      {"the recovery loop's notice is withdrawn once, after the first picture",
       {picture(1, "ring-1", 100, 50, 10, 5, true, 40'000), picture(2, "ring-2", 100, 50, 10, 5, true, 40'000)},
       {},
       30,
       true,
       Kind::Stopped,
       {"poll 0 30ms", "copy ring-1 #3 100x50 5ms", "cursor arrow 0.10,0.10 #e5ec0001", "frame #3 100x50 at +40000",
        "notice withdrawn", "poll 1 30ms", "copy ring-2 #3 100x50 5ms", "frame #3 100x50 at +80000", "stop (0 out)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    h.script.assign(c.script.begin(), c.script.end());
    h.copies.assign(c.copies.begin(), c.copies.end());
    const auto end = run_secure_mode(h, c.fps, c.notice);
    EXPECT_EQ(end.kind, c.end);
    ASSERT_GE(h.trace.size(), 2u);
    EXPECT_EQ(h.trace[0], "start");
    EXPECT_EQ(h.trace[1], "device 7 100x50");
    EXPECT_EQ(std::vector<std::string>(h.trace.begin() + 2, h.trace.end()), c.trace);
    EXPECT_EQ(h.out_textures, 0);
  }
}

TEST(SecureMode, TheTwentiethConsecutiveUnreadableTextureEndsTheMode) {
  for (const int failures : {19, 20}) {
    SCOPED_TRACE(failures);
    FakeHost h;
    // A copy in between starts the count again.
    for (int i = 0; i < 10; ++i) h.copies.push_back(unreadable());
    h.copies.push_back(kCopied);
    for (int i = 0; i < failures; ++i) h.copies.push_back(unreadable());
    for (int i = 0; i < 11 + failures + 3; ++i) h.script.push_back(picture(i + 1, "ring-1"));
    const auto end = run_secure_mode(h, 30, false);
    if (failures == 19) {
      EXPECT_EQ(end.kind, Kind::Stopped);
      continue;
    }
    ASSERT_EQ(end.kind, Kind::Failed);
    EXPECT_EQ(end.error->display(), "cannot read the shared texture: " + unreadable().error().display());
    EXPECT_EQ(h.script.size(), 3u);  // no poll after the 20th
    EXPECT_EQ(h.trace.back(), "stop (0 out)");
    EXPECT_EQ(h.out_textures, 0);
  }
}

TEST(SecureMode, FailuresNameTheirCause) {
  {
    FakeHost h;
    h.session = std::unexpected(std::string("helper pipe: not found"));
    const auto end = run_secure_mode(h, 30, false);
    ASSERT_EQ(end.kind, Kind::Failed);
    EXPECT_EQ(end.error->display(), "helper pipe: not found");
    EXPECT_EQ(h.trace, std::vector<std::string>{"start"});  // no session, so no stop
  }
  {
    FakeHost h;
    h.device_result = std::unexpected(PlatformError::device_not_found("adapter luid 7"));
    h.script.push_back(no_frame());
    const auto end = run_secure_mode(h, 30, false);
    ASSERT_EQ(end.kind, Kind::Failed);
    EXPECT_EQ(end.error->display(), "device for the helper's adapter: device not found: adapter luid 7");
    EXPECT_EQ(h.trace.back(), "stop (0 out)");
  }
  {
    FakeHost h;
    h.script = {no_frame(), {HelperFails{"secure capture not started"}}};
    EXPECT_EQ(run_secure_mode(h, 30, false).error->display(), "helper: secure capture not started");
  }
  {
    FakeHost h;
    h.pool_result = std::unexpected(PlatformError::other("CreateTexture2D returned null"));
    h.script = {picture(1, "ring-1"), picture(2, "ring-2", 300, 200), no_frame()};
    const auto end = run_secure_mode(h, 30, false);
    ASSERT_EQ(end.kind, Kind::Failed);
    EXPECT_EQ(end.error->display(), "texture pool: CreateTexture2D returned null");
    EXPECT_EQ(h.trace.back(), "stop (0 out)");  // the picture sent or dropped, none held
  }
}

TEST(SecureMode, NormalCaptureIsTriedEvery400MsAndResumes) {
  FakeHost h;
  for (int i = 0; i < 100; ++i) h.script.push_back(no_frame(30'000));
  h.duplication_back_after_us = 1'000'000;
  const auto end = run_secure_mode(h, 30, false);
  EXPECT_EQ(end.kind, Kind::Resumed);
  EXPECT_FALSE(end.error);
  // Polls of 30 ms: the first try at the first turn 400 ms after the start, then 400 ms after
  // each try, until the duplication opens.
  EXPECT_EQ(h.reopen_tries, (std::vector<std::uint64_t>{420'000, 840'000, 1'260'000}));
  EXPECT_EQ(h.trace.back(), "stop (0 out)");
}

TEST(SecureMode, PicturesArePacedAndOnlyTheNewestGoesOut) {
  // fps 0 counts as 1: one picture a second; pictures every 100 ms replace each other.
  FakeHost h;
  h.pool_textures = 2;
  for (std::uint32_t g = 1; g <= 25; ++g) h.script.push_back(picture(g, fmt::format("ring-{}", g % 2), 100, 50, 10, 5, true, 100'000));
  EXPECT_EQ(run_secure_mode(h, 0, false).kind, Kind::Stopped);
  EXPECT_EQ(h.frame_times, (std::vector<std::uint64_t>{100'000, 1'100'000, 2'100'000}));
  // The unsent picture gives its texture back when the next one replaces it: a pool of two
  // always has a texture for the next copy.
  EXPECT_EQ(std::count(h.trace.begin(), h.trace.end(), "no texture"), 0);
  EXPECT_EQ(h.out_textures, 0);
}

TEST(SecureMode, ALateDeliveryRestartsTheCadence) {
  // 10 fps (100 ms): a steady source keeps the slots; a helper that took 350 ms puts the next
  // slot an interval after that late delivery instead of sending a burst.
  FakeHost h;
  h.script = {picture(1, "r-1", 100, 50, 1, 1, true, 60'000), picture(2, "r-2", 100, 50, 2, 1, true, 60'000),
              picture(3, "r-1", 100, 50, 3, 1, true, 60'000), picture(4, "r-2", 100, 50, 4, 1, true, 350'000),
              picture(5, "r-1", 100, 50, 5, 1, true, 60'000), picture(6, "r-2", 100, 50, 6, 1, true, 60'000)};
  run_secure_mode(h, 10, false);
  // Due 0 -> at 60 ms, next due 160; 180 >= 160 -> next due 260; 530 is more than one
  // interval late -> next due 630; 590 waits; 650 goes.
  EXPECT_EQ(h.frame_times, (std::vector<std::uint64_t>{60'000, 180'000, 530'000, 650'000}));
}

TEST(SecureMode, NoFreePoolTextureSkipsTheCopyAndKeepsTheGeneration) {
  FakeHost h;
  h.pool_textures = 0;  // every texture is with the consumer
  h.script = {picture(9, "ring-1"), picture(9, "ring-1", 100, 50, 10, 5)};
  EXPECT_EQ(run_secure_mode(h, 30, false).kind, Kind::Stopped);
  EXPECT_EQ(std::vector<std::string>(h.trace.begin() + 2, h.trace.end()),
            (std::vector<std::string>{"poll 0 30ms", "no texture", "cursor arrow 0.10,0.10 #e5ec0001", "sleep 5",
                                      "poll 0 30ms", "no texture", "sleep 5", "stop (0 out)"}));
}

TEST(SecureMode, AConsumerThatHasGoneEndsTheModeAsStopped) {
  for (const int sends : {0, 1, 2}) {
    SCOPED_TRACE(sends);
    FakeHost h;
    h.closed_after_sends = sends;  // the cursor, the frame, the notice
    h.script = {picture(1, "ring-1"), picture(2, "ring-2"), no_frame()};
    const auto end = run_secure_mode(h, 30, true);
    EXPECT_EQ(end.kind, Kind::Stopped);
    EXPECT_EQ(end.notice_withdrawn, false);
    EXPECT_EQ(h.script.size(), 2u);  // nothing polled after the failed send
    EXPECT_EQ(h.trace.back(), "stop (0 out)");
  }
  FakeHost h;
  h.script = {picture(1, "ring-1"), no_frame()};
  EXPECT_TRUE(run_secure_mode(h, 30, true).notice_withdrawn);
}

TEST(SecureMode, TheArrowIsDrawnFromItsRows) {
  // The rows as drawn: B black, W white, blank or past the end transparent.
  const char* rows[17] = {"B",        "BB",        "BWB",         "BWWB",    "BWWWB",    "BWWWWB",
                          "BWWWWWB",  "BWWWWWWB",  "BWWWWWWWB",   "BWWWWWWWWB", "BWWWWWBBBBB", "BWWBWWB",
                          "BWB BWWB", "BB  BWWB",  "B    BWWB",   "     BWWB", "      BB"};
  const auto& a = secure_arrow();
  ASSERT_EQ(a.width, 11u);
  ASSERT_EQ(a.height, 17u);
  ASSERT_EQ(a.rgba.size(), 748u);
  EXPECT_EQ(a.hot_x, 0);
  EXPECT_EQ(a.hot_y, 0);
  int black = 0, white = 0;
  for (int y = 0; y < 17; ++y) {
    const std::string row = rows[y];
    for (int x = 0; x < 11; ++x) {
      const char c = x < static_cast<int>(row.size()) ? row[x] : ' ';
      const std::uint8_t* p = &a.rgba[(y * 11 + x) * 4];
      const std::array<std::uint8_t, 4> got{p[0], p[1], p[2], p[3]};
      using Px = std::array<std::uint8_t, 4>;
      const Px want = c == 'B' ? Px{0, 0, 0, 255} : c == 'W' ? Px{255, 255, 255, 255} : Px{0, 0, 0, 0};
      EXPECT_EQ(got, want) << "row " << y + 1 << " column " << x + 1;
      black += c == 'B';
      white += c == 'W';
    }
  }
  // The outline and the fill, counted from the drawing.
  EXPECT_EQ(black, 43);
  EXPECT_EQ(white, 54);
}

TEST(SecureMode, SharedTexturesAreKeptPerRing) {
  EXPECT_EQ(texture_ring("Global\\CorvaneSecure-12-3"), "Global\\CorvaneSecure-12");
  EXPECT_EQ(texture_ring("plain"), "plain");
  EXPECT_EQ(texture_ring("-0"), "");
  SharedTextureCache<int> cache;
  EXPECT_EQ(cache.find("a-0"), nullptr);
  cache.add("a-0", 10);
  cache.add("a-1", 11);
  ASSERT_NE(cache.find("a-1"), nullptr);
  EXPECT_EQ(*cache.find("a-1"), 11);
  EXPECT_EQ(cache.find("a-2"), nullptr);
  cache.remove("a-0");  // one texture failed: the others stay open
  EXPECT_EQ(cache.find("a-0"), nullptr);
  EXPECT_EQ(*cache.find("a-1"), 11);
  EXPECT_EQ(cache.find("b-1"), nullptr);  // a restarted helper's ring
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.find("a-1"), nullptr);
}

TEST(SecureMode, TheRecoveryNoticeStaysTrueToTheScreen) {
  using ::cv::video::kAccessDenied;
  using ::cv::video::ReopenEpisode;
  struct Row {
    const char* name;
    Kind end;
    bool notice_before, secure_picture_sent;
    bool withdraw_now, shown_again_later;
  };
  const Row rows[] = {
      // Normal capture back before any secure picture went out: the notice must go now.
      {"resumed with the notice still up", Kind::Resumed, true, false, true, false},
      {"resumed after a picture withdrew it", Kind::Resumed, true, true, false, false},
      {"resumed, no notice was up", Kind::Resumed, false, false, false, false},
      // The helper failed after its pictures withdrew the notice and the desktop is still
      // secure: the user is told again instead of looking at a still picture.
      {"failed after a picture withdrew it", Kind::Failed, true, true, false, true},
      {"failed with the notice still up", Kind::Failed, true, false, false, false},
      {"stopped", Kind::Stopped, true, true, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ReopenEpisode episode(kT0);
    if (r.notice_before) ASSERT_TRUE(episode.notice_after_failure(kT0 + 1'500'000, kAccessDenied, "x"));
    SecureModeEnd end{r.end, std::nullopt, r.notice_before && r.secure_picture_sent};
    EXPECT_EQ(settle_capture_notice(episode, end, kT0 + 5'000'000), r.withdraw_now);
    // After a resume the recovery loop is over; otherwise it goes on failing.
    if (r.end != Kind::Resumed)
      EXPECT_EQ(episode.notice_after_failure(kT0 + 6'000'001, kAccessDenied, "x").has_value(), r.shown_again_later);
  }
}

TEST(SecureMode, AFailedModeIsNotTriedAgainFor2Seconds) {
  SecureHoldOff h(kT0);
  EXPECT_TRUE(h.may_enter(kT0));
  h.failed(kT0 + 100);
  EXPECT_FALSE(h.may_enter(kT0 + 2'000'099));
  EXPECT_TRUE(h.may_enter(kT0 + 2'000'100));
}

}  // namespace
}  // namespace cv::platform::win::video
