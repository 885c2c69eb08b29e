#include "platform-sim/sim_audio.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_dir_for_test.hpp"

namespace cv::platform::sim {
namespace {

using namespace std::chrono_literals;
constexpr const char* kOut = "{0.0.0.00000000}.{out}";
constexpr const char* kMicId = "{0.0.1.00000000}.{mic}";

template <class F>
bool eventually(F pred, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct Constant final : PullSource {
  float v;
  explicit Constant(float v) : v(v) {}
  void fill(std::span<float> out) override {
    for (auto& x : out) x = v;
  }
};
struct Throwing final : PullSource {
  void fill(std::span<float>) override { throw std::runtime_error("broken source"); }
};

struct Rig {
  cv::test::TempDir dir;
  std::shared_ptr<SimSoundSystem> s = SimSoundSystem::create(dir.path());
  Rig() {
    s->add_endpoint({kOut, "Out", DeviceKind::Render, false, 0.5f});
    s->add_endpoint({kMicId, "Mic", DeviceKind::Capture});
  }
};

TEST(SimSound, OutputAfterVolumeGoesToItsWavAndLoopbackTapsTheMixBefore) {
  Rig r;
  std::mutex mu;
  std::vector<CapturedChunk> chunks;
  auto tap = r.s->capture()->start({CaptureSource::Tag::Loopback, std::nullopt}, [&](CapturedChunk c) {
    std::lock_guard lk(mu);
    chunks.push_back(std::move(c));
    return true;
  });
  ASSERT_TRUE(tap.has_value());
  auto stream = r.s->playback()->open(std::nullopt, std::make_shared<Constant>(0.4f));
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !chunks.empty() && chunks.back().samples.front() == 0.4f;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(chunks.back().channels, 2);
    EXPECT_LE(chunks.back().samples.size(), 960u);
  }
  ASSERT_TRUE(eventually([&] {
    auto w = read_wav_mono(r.s->wav_path(kOut));
    return w && w->size() > 4800 && std::fabs(w->back() - 0.2f) < 1e-3f;  // 0.4 at volume 0.5
  }));
  stream->reset();
  EXPECT_EQ(r.s->streams_on(kOut), 1u);  // the loopback tap
}

// An output that nothing plays to sleeps; what starts later wakes it: a loopback tap, a stream
// after the device was unplugged and plugged in again. Once it has played, its record goes on
// with silence after the stream ended.
TEST(SimSound, AnIdleOutputWakesForWhatStartsLater) {
  Rig r;
  EXPECT_FALSE(read_wav_mono(r.s->wav_path(kOut))) << "nothing played, nothing recorded";
  std::atomic<int> chunks{0};
  auto tap = r.s->capture()->start({CaptureSource::Tag::Loopback, std::nullopt}, [&](CapturedChunk) {
    ++chunks;
    return true;
  });
  ASSERT_TRUE(tap.has_value());
  ASSERT_TRUE(eventually([&] { return chunks.load() > 2; })) << "the tap hears the output's silence";
  tap->reset();
  ASSERT_TRUE(r.s->plug(kOut, false));
  ASSERT_TRUE(r.s->plug(kOut, true));
  auto stream = r.s->playback()->open(std::nullopt, std::make_shared<Constant>(0.4f));
  ASSERT_TRUE(stream.has_value());
  std::size_t played = 0;
  ASSERT_TRUE(eventually([&] {
    auto w = read_wav_mono(r.s->wav_path(kOut));
    played = w ? w->size() : 0;
    return w && w->size() > 4800 && std::fabs(w->back() - 0.2f) < 1e-3f;
  }));
  stream->reset();
  ASSERT_TRUE(eventually([&] {
    auto w = read_wav_mono(r.s->wav_path(kOut));
    return w && w->size() > played + 4800 && w->back() == 0.0f;
  })) << "the record goes on with silence";
}

TEST(SimSound, ThrowingSourceEndsItsStreamAndUnplugEndsTheRest) {
  Rig r;
  std::vector<AudioDeviceEvent> events;
  std::mutex mu;
  ASSERT_TRUE(r.s->devices()->watch([&](AudioDeviceEvent e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
    return true;
  }));
  auto bad = r.s->playback()->open(kOut, std::make_shared<Throwing>());
  auto good = r.s->playback()->open(kOut, std::make_shared<Constant>(0.1f));
  ASSERT_TRUE(bad && good);
  EXPECT_TRUE(eventually([&] { return !(*bad)->is_running(); }));
  EXPECT_TRUE((*good)->is_running());
  r.s->plug(kOut, false);
  EXPECT_FALSE((*good)->is_running());
  EXPECT_FALSE(r.s->playback()->open(kOut, std::make_shared<Constant>(0.1f)).has_value());
  auto list = r.s->devices()->list(DeviceKind::Render);
  EXPECT_TRUE(list && list->empty());
  r.s->plug(kOut, true);
  std::lock_guard lk(mu);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<audio_event::Removed>(events[0]).id, kOut);
  EXPECT_EQ(std::get<audio_event::Added>(events[1]).device.id, kOut);
}

TEST(SimSound, MicrophonePlaysItsToneInTenMillisecondChunks) {
  Rig r;
  r.s->set_mic_source(kMicId, MicSource{1000, 0.5});
  std::mutex mu;
  std::vector<float> got;
  std::uint16_t ch = 0;
  auto cap = r.s->capture()->start({CaptureSource::Tag::Microphone, std::nullopt}, [&](CapturedChunk c) {
    std::lock_guard lk(mu);
    EXPECT_EQ(c.samples.size(), 480u);
    ch = c.channels;
    got.insert(got.end(), c.samples.begin(), c.samples.end());
    return true;
  });
  ASSERT_TRUE(cap.has_value());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return got.size() >= 960;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(ch, 1);
  EXPECT_NEAR(got[12], 0.5 * std::sin(2 * std::numbers::pi * 1000 * 12 / 48000.0), 1e-5);
}

TEST(SimSound, CableCarriesTheWrittenMicrophoneToTheCallProgram) {
  Rig r;
  auto cable = r.s->cable();
  EXPECT_FALSE(cable->is_available());
  std::vector<float> mono(480, 0.25f);
  cable->write_mic(mono);  // no cable: dropped quietly
  r.s->add_cable();
  EXPECT_TRUE(cable->is_available());
  std::vector<MicUsers> users;
  ASSERT_TRUE(cable->watch_mic_users([&](MicUsers u) {
    users.push_back(u);
    return true;
  }));
  r.s->call_start("Teams.exe");
  EXPECT_TRUE(cable->mic_in_use());
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0], (MicUsers{true, "Teams.exe"}));
  // The test writes the microphone as it polls: on a slow machine a period can find nothing
  // written and record silence, so what counts is that the written samples reach the record.
  ASSERT_TRUE(eventually([&] {
    cable->write_mic(mono);
    auto w = read_wav_mono(r.dir.path() / "call-app.wav");
    return w && std::ranges::any_of(*w, [](float x) { return std::fabs(x - 0.25f) < 1e-3f; });
  }));
  EXPECT_TRUE(cable->stream_info().has_value());
  // Defaults: read, switched to the cable, put back.
  auto before = cable->current_mic_defaults();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->console, kMicId);
  auto prev = cable->make_mic_default();
  ASSERT_TRUE(prev.has_value());
  EXPECT_EQ(*prev, *before);
  EXPECT_EQ(r.s->default_id(DeviceKind::Capture), "{0.0.1.00000000}.{cable-out}");
  EXPECT_TRUE(cable->restore_default_mics(*prev).has_value());
  EXPECT_EQ(r.s->default_id(DeviceKind::Capture), kMicId);
  EXPECT_FALSE(cable->restore_default_mics({"{0.0.1.00000000}.{gone}", std::nullopt}).has_value());
}

TEST(SimSound, LevelsOutliveTheProcessInTheDataFolder) {
  cv::test::TempDir dir;
  {
    auto s = SimSoundSystem::create(dir.path());
    s->add_endpoint({kOut, "Out", DeviceKind::Render, false, 0.8f});
    auto levels = s->volume()->volumes();
    ASSERT_TRUE(levels.has_value());
    EXPECT_EQ(*levels, (std::vector<EndpointLevel>{{kOut, 0.8f, false}}));
    ASSERT_TRUE(s->volume()->silence({kOut}).has_value());
  }
  auto again = SimSoundSystem::create(dir.path());
  again->add_endpoint({kOut, "Out", DeviceKind::Render, false, 0.8f});
  EXPECT_EQ(again->level(kOut), (EndpointLevel{kOut, 0.0f, false}));
}

}  // namespace
}  // namespace cv::platform::sim
