// The Windows audio facilities against the system's Core Audio. Under wine the test's own ALSA
// configuration (alsa-null.conf beside this file) gives one null output and one null input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <mutex>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "audio/tones.hpp"
#include "platform-windows/audio/capture.hpp"
#include "platform-windows/audio/endpoints.hpp"
#include "platform-windows/audio/render.hpp"
#include "platform-windows/audio/sessions.hpp"
#include "platform-windows/audio/volume.hpp"
#include "platform-windows/audio/watcher.hpp"
#include "platform-windows/audio/win_audio.hpp"

namespace cv::platform::win::audio {
namespace {

using namespace std::chrono_literals;

// Counts what the render thread pulls, and forwards to a tone.
class CountingSource final : public PullSource {
public:
  explicit CountingSource(std::shared_ptr<PullSource> inner = nullptr) : inner_(std::move(inner)) {}
  void fill(std::span<float> out) override {
    if (inner_) inner_->fill(out);
    else std::fill(out.begin(), out.end(), 0.0f);
    pulled += out.size();
  }
  std::atomic<std::size_t> pulled{0};

private:
  std::shared_ptr<PullSource> inner_;
};

class ThrowingSource final : public PullSource {
public:
  void fill(std::span<float>) override { throw std::runtime_error("source broke"); }
};

// Power of one frequency in a signal (Goertzel), per sample.
double goertzel(const std::vector<float>& x, double hz) {
  const double w = 2 * std::numbers::pi * hz / 48000, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1, s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(x.size() * x.size());
}

// Under wine the test's ALSA device also writes what it plays to this file (a Unix path, seen
// through drive Z:); elsewhere there is none.
std::optional<std::filesystem::path> render_file() {
  const char* p = std::getenv("CV_AUDIO_RENDER_FILE");
  if (!p || !*p) return std::nullopt;
  return std::filesystem::path("Z:" + std::string(p));
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(WinAudio, EndpointsAreListedWithOneDefault) {
  WinAudioDevices devices;
  for (DeviceKind kind : {DeviceKind::Render, DeviceKind::Capture}) {
    auto l = devices.list(kind);
    ASSERT_TRUE(l) << l.error().display();
    ASSERT_FALSE(l->empty()) << to_string(kind);
    int defaults = 0;
    for (const auto& d : *l) {
      EXPECT_FALSE(d.id.empty());
      EXPECT_FALSE(d.name.empty());
      EXPECT_EQ(d.kind, kind);
      defaults += d.is_default;
    }
    EXPECT_EQ(defaults, 1) << to_string(kind);
  }
}

TEST(WinAudio, OpeningChecksTheEndpoint) {
  ComApartment com;
  auto en = make_enumerator();
  ASSERT_TRUE(en);
  auto mics = enumerate_audio_endpoints(DeviceKind::Capture);
  ASSERT_TRUE(mics && !mics->empty());
  auto wrong = open_endpoint(en->get(), DeviceKind::Render, mics->front().id, eConsole);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, PlatformError::Kind::DeviceNotFound);
  EXPECT_EQ(wrong.error().text, mics->front().id + " (wrong data flow)");
  auto missing = open_endpoint(en->get(), DeviceKind::Render, std::string("{0.0.0.00000000}.{no-such-endpoint}"), eConsole);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), PlatformError::device_not_found("{0.0.0.00000000}.{no-such-endpoint}"));
}

TEST(WinAudio, AToneGoesThroughRender) {
  const auto file = render_file();
  if (file) std::filesystem::remove(*file);
  WinAudioPlayback playback;
  auto source = std::make_shared<CountingSource>(std::make_shared<cv::audio::TestTone>());
  auto s = playback.open(std::nullopt, source);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_TRUE((*s)->is_running());
  auto* rs = dynamic_cast<RenderStream*>(s->get());
  ASSERT_NE(rs, nullptr);
  const auto& info = rs->info();
  EXPECT_FALSE(info.device_id.empty());
  EXPECT_GT(info.period_frames, 0u);
  EXPECT_GE(info.buffer_frames, info.fill_target_frames);
  EXPECT_GT(info.fill_target_frames, 0u);
  // The device drains the buffer and the thread pulls more: at least 200 ms of the tone.
  EXPECT_TRUE(eventually([&] { return source->pulled.load() >= 2 * 9600; })) << source->pulled.load();
  EXPECT_TRUE((*s)->is_running());
  s->reset();  // stops and joins
  if (!file) return;
  // What the device played: float stereo, the 440 Hz tone at its peak of 0.08.
  std::ifstream in(*file, std::ios::binary);
  ASSERT_TRUE(in) << file->string();
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> left;
  float peak = 0;
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    float l, r;
    std::memcpy(&l, bytes.data() + at, 4);
    std::memcpy(&r, bytes.data() + at + 4, 4);
    EXPECT_EQ(l, r);
    left.push_back(l);
    peak = std::max(peak, std::fabs(l));
  }
  ASSERT_GE(left.size(), 4800u);
  EXPECT_NEAR(peak, 0.08f, 0.005f);
  EXPECT_GT(goertzel(left, 440), 100 * goertzel(left, 1000));
  EXPECT_GT(goertzel(left, 440), 100 * goertzel(left, 300));
}

TEST(WinAudio, AThrowingSourceEndsItsStream) {
  WinAudioPlayback playback;
  auto s = playback.open(std::nullopt, std::make_shared<ThrowingSource>());
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_TRUE(eventually([&] { return !(*s)->is_running(); }));
}

TEST(WinAudio, RenderOnAMicrophoneFails) {
  auto mics = enumerate_audio_endpoints(DeviceKind::Capture);
  ASSERT_TRUE(mics && !mics->empty());
  WinAudioPlayback playback;
  auto s = playback.open(mics->front().id, std::make_shared<CountingSource>());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, mics->front().id + " (wrong data flow)");
}

TEST(WinAudio, MicrophoneCaptureGivesMonoChunks) {
  WinAudioCapture capture;
  std::mutex mu;
  std::vector<CapturedChunk> got;
  auto s = capture.start({CaptureSource::Tag::Microphone, std::nullopt}, [&](CapturedChunk c) {
    std::lock_guard lk(mu);
    got.push_back(std::move(c));
    return true;
  });
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return got.size() >= 10;
  }));
  s->reset();
  std::lock_guard lk(mu);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].channels, 1);
    EXPECT_LE(got[i].samples.size(), 480u);
    if (i > 0) {
      EXPECT_GE(got[i].timestamp_us, got[i - 1].timestamp_us);
    }
  }
}

TEST(WinAudio, CaptureEndsWhenItsReceiverIsGone) {
  WinAudioCapture capture;
  std::atomic<int> calls{0};
  auto s = capture.start({CaptureSource::Tag::Microphone, std::nullopt}, [&](CapturedChunk) {
    ++calls;
    return false;
  });
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_TRUE(eventually([&] { return !(*s)->is_running(); }));
  EXPECT_EQ(calls.load(), 1);
}

TEST(WinAudio, LoopbackOfTheDefaultOutput) {
  WinAudioCapture capture;
  std::atomic<int> stereo{0};
  auto s = capture.start({CaptureSource::Tag::Loopback, std::nullopt}, [&](CapturedChunk c) {
    if (c.channels == 2) ++stereo;
    return true;
  });
  ASSERT_TRUE(s) << s.error().display();
  // Nothing plays, yet silence keeps the stream going.
  EXPECT_TRUE(eventually([&] { return stereo.load() >= 5; }));
}

TEST(WinAudio, LevelsAreReadWithoutChangingThem) {
  WinEndpointVolume vol;
  auto levels = vol.volumes();
  ASSERT_TRUE(levels) << levels.error().display();
  ASSERT_FALSE(levels->empty());
  const EndpointLevel before = levels->front();
  ASSERT_TRUE(before.volume);
  EXPECT_GE(*before.volume, 0.0f);
  EXPECT_LE(*before.volume, 1.0f);
  // Reading changed nothing: what the engine records before silencing is never lost.
  auto again = endpoint_level(before.id);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, before);
  auto gone = vol.set_volume({"{0.0.0.00000000}.{gone}", 0.5f, false});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), PlatformError::device_not_found("{0.0.0.00000000}.{gone}"));
}

TEST(WinAudio, VolumeRoundTrip) {
  WinEndpointVolume vol;
  auto levels = vol.volumes();
  ASSERT_TRUE(levels && !levels->empty());
  const EndpointLevel before = levels->front();
  auto r = vol.set_volume({before.id, 0.35f, true});
  ASSERT_TRUE(r) << r.error().display();
  auto set = endpoint_level(before.id);
  ASSERT_TRUE(set);
  EXPECT_NEAR(*set->volume, 0.35f, 0.01f);
  EXPECT_TRUE(set->muted);
  // Silencing: volume 0 and mute off; the recorded level puts it back.
  ASSERT_TRUE(vol.silence({before.id}));
  auto silent = endpoint_level(before.id);
  ASSERT_TRUE(silent);
  EXPECT_NEAR(*silent->volume, 0.0f, 0.01f);
  EXPECT_FALSE(silent->muted);
  ASSERT_TRUE(vol.set_volume({before.id, 1.5f, false}));  // clamped
  EXPECT_NEAR(*endpoint_level(before.id)->volume, 1.0f, 0.01f);
  ASSERT_TRUE(vol.set_volume({before.id, std::nullopt, true}));  // mute only
  EXPECT_NEAR(*endpoint_level(before.id)->volume, 1.0f, 0.01f);
  EXPECT_TRUE(endpoint_level(before.id)->muted);
  ASSERT_TRUE(vol.set_volume(before));
  EXPECT_EQ(*endpoint_level(before.id), before);
}

TEST(WinAudio, WatcherStartsAndStops) {
  std::atomic<int> events{0};
  auto started = std::chrono::steady_clock::now();
  {
    WinAudioDevices devices;
    ASSERT_TRUE(devices.watch([&](AudioDeviceEvent) {
      ++events;
      return true;
    }));
    ASSERT_TRUE(devices.watch([&](AudioDeviceEvent) { return true; }));
    std::this_thread::sleep_for(50ms);
    started = std::chrono::steady_clock::now();
  }
  // Dropping the object stops both threads within one wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(events.load(), 0);
}

TEST(WinAudio, PolicyCallsFailCleanlyWithoutTheInterface) {
  auto outs = enumerate_audio_endpoints(DeviceKind::Render);
  ASSERT_TRUE(outs && !outs->empty());
  auto r = set_default_endpoint(outs->front().id, EndpointRoles::All);
  if (r) GTEST_SKIP() << "this system offers the policy interface";
  EXPECT_EQ(r.error().kind, PlatformError::Kind::Os);
  EXPECT_EQ(r.error().text.rfind("create IPolicyConfig: ", 0), 0u) << r.error().text;
  auto v = set_endpoint_visibility(outs->front().id, true);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text.rfind("create IPolicyConfig: ", 0), 0u) << v.error().text;
  // An endpoint that does not exist is named before the interface is asked for.
  auto missing = set_default_endpoint("{0.0.1.00000000}.{gone}", EndpointRoles::Console);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), PlatformError::device_not_found("{0.0.1.00000000}.{gone}"));
}

TEST(WinAudio, WithoutTheCableTheVirtualMicrophoneIsAbsent) {
  if (find_audio_endpoint(DeviceKind::Render, kCableInput)) GTEST_SKIP() << "the cable is installed here";
  Platform p;
  add_win_audio(p);
  auto& va = *p.virtual_audio;
  EXPECT_FALSE(va.is_available());
  EXPECT_FALSE(va.mic_in_use());
  EXPECT_FALSE(va.stream_info());
  const std::vector<float> mono(480, 0.1f);
  va.write_mic(mono);  // dropped without a stream
  auto s = va.open_mic_stream(std::make_shared<CountingSource>());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), PlatformError::device_not_found("CABLE Input"));
  auto d = va.make_mic_default();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), PlatformError::device_not_found("CABLE Output"));
  EXPECT_TRUE(va.restore_default_mics({"a", "b"}));
  EXPECT_EQ(va.open_speaker([](CapturedChunk) { return true; }).error().kind, PlatformError::Kind::Unsupported);
  EXPECT_TRUE(virtual_mic_users().empty());
  auto vis = set_cable_mic_visible(true);
  ASSERT_FALSE(vis);
  EXPECT_EQ(vis.error(), PlatformError::device_not_found("CABLE Output"));
}

TEST(WinAudio, OwnSessionsAreNotUsers) {
  auto mics = enumerate_audio_endpoints(DeviceKind::Capture);
  ASSERT_TRUE(mics && !mics->empty());
  WinAudioCapture capture;
  auto s = capture.start({CaptureSource::Tag::Microphone, mics->front().id}, [](CapturedChunk) { return true; });
  ASSERT_TRUE(s) << s.error().display();
  auto l = list_audio_sessions(mics->front().id);
  ASSERT_TRUE(l) << l.error().display();
  for (const auto& p : *l) EXPECT_NE(p.pid, ::GetCurrentProcessId()) << p.name;
  EXPECT_EQ(session_process_name(0xFFFFFFF0u), "pid 4294967280");
}

}  // namespace
}  // namespace cv::platform::win::audio

namespace cv::platform::win::audio {
namespace {

TEST(WinAudioText, IdsAndErrors) {
  EXPECT_EQ(strict_id(L"{0.0.0.00000000}.{abc}"), "{0.0.0.00000000}.{abc}");
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  EXPECT_EQ(strict_id(lone), "");
  const wchar_t pair[] = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00), 0};
  EXPECT_EQ(strict_id(pair), "\xF0\x9F\x98\x80");
  EXPECT_EQ(strict_id(nullptr), "");
  const auto e = os_error_with_context("initialise render stream", static_cast<HRESULT>(0x88890004u));
  EXPECT_EQ(e.kind, PlatformError::Kind::Os);
  EXPECT_EQ(e.code, static_cast<std::int32_t>(0x88890004u));
  EXPECT_EQ(e.text.rfind("initialise render stream: ", 0), 0u);
  EXPECT_NE(e.text.find("0x88890004"), std::string::npos);
  EXPECT_TRUE(hr_text(E_NOTIMPL).ends_with("(0x80004001)")) << hr_text(E_NOTIMPL);
}

}  // namespace
}  // namespace cv::platform::win::audio
