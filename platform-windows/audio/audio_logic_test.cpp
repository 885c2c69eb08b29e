#include "platform-windows/audio/audio_logic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace cv::platform::win::audio {
namespace {

TEST(WinAudioLogic, VirtualDeviceNames) {
  struct Case {
    const char* name;
    std::optional<std::string_view> description, enumerator;
    bool want;
  };
  const Case cases[] = {
      {"Speakers", "Realtek High Definition Audio", "HDAUDIO", false},
      {"Line 1", "Virtual Audio Cable", std::nullopt, true},
      {"Mic", "VIRTUAL thing", std::nullopt, true},
      {"VB-Audio Point", std::nullopt, std::nullopt, true},
      {"Output (vb-AUDIO Voicemeeter VAIO)", std::nullopt, std::nullopt, true},
      {"Cabled Headset", std::nullopt, "USB", false},
      {"Headset (VAC)", std::nullopt, std::nullopt, true},
      {"CABLE Input", "VB-Cable", std::nullopt, true},
      {"Voicemeeter Input", std::nullopt, std::nullopt, true},
      {"Vacuum cleaner", std::nullopt, std::nullopt, false},
      {"Speakers", std::nullopt, "ROOT", true},
      {"Speakers", std::nullopt, "Root", true},
      {"Speakers", std::nullopt, "ROOTS", false},
      {"Steam Streaming Speakers", std::nullopt, std::nullopt, true},
      {"Remote Audio", std::nullopt, std::nullopt, true},
      {"Corvane Speaker", std::nullopt, std::nullopt, true},
      // Words end only at characters that are neither letters nor digits, in any script.
      {"Kopfhörer cable2", std::nullopt, std::nullopt, false},
      {"Наушники·CABLE", std::nullopt, std::nullopt, true},
      {"ÉCOUTEURS VIRTUAL", std::nullopt, std::nullopt, true},
      {"CABLEé", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_virtual_device_name(c.name, c.description, c.enumerator), c.want) << c.name;
  }
}

EndpointRecord rec(std::string id, bool def, bool comm, bool virt) {
  return {{id, "name " + id, DeviceKind::Render, def, comm, virt}, std::nullopt, std::nullopt};
}

std::vector<std::string> ids(const std::vector<std::pair<std::string, std::string>>& l) {
  std::vector<std::string> out;
  for (const auto& [id, name] : l) out.push_back(id);
  return out;
}

TEST(WinAudioLogic, RenderOrder) {
  struct Case {
    const char* what;
    std::vector<EndpointRecord> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"defaults first, others in order", {rec("a", false, false, false), rec("b", false, true, false), rec("c", true, false, false), rec("d", false, false, false)}, {"c", "b", "a", "d"}},
      {"default for both roles stays first", {rec("a", false, false, false), rec("b", true, true, false)}, {"b", "a"}},
      {"virtual console default kept", {rec("a", false, false, false), rec("v", true, false, true)}, {"v", "a"}},
      {"virtual communications default dropped", {rec("a", true, false, false), rec("v", false, true, true)}, {"a"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(render_order(c.in)), c.want) << c.what;
  std::vector<EndpointRecord> many;
  for (int i = 0; i < 17; ++i) many.push_back(rec(std::to_string(i), false, false, false));
  EXPECT_EQ(render_order(many).size(), 16u);
  EXPECT_EQ(render_order(many).back().first, "15");
  EXPECT_EQ(render_order({rec("x", true, false, false)}).front().second, "name x");
}

TEST(WinAudioLogic, ErrorTexts) {
  EXPECT_EQ(windows_error_text("Element not found.", static_cast<std::int32_t>(0x80070490u)), "Element not found. (0x80070490)");
  EXPECT_EQ(windows_error_text("", static_cast<std::int32_t>(0x88890004u)), "0x88890004");
  EXPECT_EQ(inactive_endpoint_text("{0.0.0}.{x}", 4), "{0.0.0}.{x} (state 0x4, not active)");
  EXPECT_TRUE(is_device_lost(static_cast<std::int32_t>(0x88890004u)));
  EXPECT_TRUE(is_device_lost(static_cast<std::int32_t>(0x88890010u)));
  EXPECT_TRUE(is_device_lost(static_cast<std::int32_t>(0x88890026u)));
  EXPECT_FALSE(is_device_lost(static_cast<std::int32_t>(0x88890001u)));
}

TEST(WinAudioLogic, PresenceRule) {
  PresenceTracker t({"a"});
  int described = 0;
  auto headset = [&]() -> std::optional<AudioDeviceInfo> {
    ++described;
    return AudioDeviceInfo{"h", "Headset", DeviceKind::Render, false, true, false};
  };
  auto gone = [&]() -> std::optional<AudioDeviceInfo> {
    ++described;
    return std::nullopt;
  };
  // Known and active: nothing, and the endpoint is not opened.
  EXPECT_FALSE(t.presence("a", true, headset));
  EXPECT_EQ(described, 0);
  // Plugged in: one Added with the listing.
  auto ev = t.presence("h", true, headset);
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<audio_event::Added>(*ev).device.name, "Headset");
  EXPECT_FALSE(t.presence("h", true, headset));  // the same state again
  // Unplugged: one Removed, and a second one gives nothing.
  ev = t.presence("h", false, headset);
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<audio_event::Removed>(*ev).id, "h");
  EXPECT_FALSE(t.presence("h", false, headset));
  // Reported active but no longer active when opened: no event, and not counted.
  EXPECT_FALSE(t.presence("n", true, gone));
  EXPECT_FALSE(t.contains("n"));
  // Removal of one never active gives nothing; of a known one, Removed once.
  EXPECT_FALSE(t.removed("never"));
  EXPECT_TRUE(t.removed("a"));
  EXPECT_FALSE(t.removed("a"));
}

TEST(WinAudioLogic, DefaultChangedEvents) {
  using DC = audio_event::DefaultChanged;
  struct Case {
    std::uint32_t flow, role;
    std::optional<std::string> id;
    std::optional<AudioDeviceEvent> want;
  };
  const Case cases[] = {
      {0, 0, "x", DC{DeviceKind::Render, "x"}},
      {0, 2, "x", DC{DeviceKind::Render, "x"}},
      {0, 1, "x", std::nullopt},
      {1, 0, std::nullopt, DC{DeviceKind::Capture, std::nullopt}},
      {2, 0, "x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(default_changed_event(c.flow, c.role, c.id), c.want) << c.flow << "/" << c.role;
}

TEST(WinAudioLogic, PacketTimestamps) {
  struct Case {
    std::uint64_t qpc;
    std::uint32_t flags;
    std::uint64_t now;
    std::uint32_t frames;
    std::uint64_t want;
  };
  const Case cases[] = {
      {123450, 0, 999999, 480, 12345},                   // the device's position
      {123450, kFlagTimestampError, 50000, 480, 40000},  // flagged: now less the length
      {0, 0, 50000, 480, 40000},                         // no position
      {0, 0, 5000, 480, 0},                              // not below 0
      {123450, kFlagSilent | kFlagDiscontinuity, 1, 1, 12345},
  };
  for (const auto& c : cases) EXPECT_EQ(packet_timestamp(c.qpc, c.flags, c.now, c.frames), c.want);
  std::vector<std::uint32_t> logged;
  for (std::uint32_t n = 1; n <= 10; ++n) {
    if (log_discontinuity(n)) logged.push_back(n);
  }
  EXPECT_EQ(logged, (std::vector<std::uint32_t>{1, 2, 4, 8}));
}

TEST(WinAudioLogic, ChunksOfAPacket) {
  std::vector<CapturedChunk> got;
  Sink<CapturedChunk> sink = [&](CapturedChunk c) {
    got.push_back(std::move(c));
    return true;
  };
  std::vector<float> packet(1024 * 2);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<float>(i);
  const std::uint64_t T = 1'000'000;
  ASSERT_TRUE(send_chunks(packet, 2, T, sink));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].samples.size(), 960u);
  EXPECT_EQ(got[1].samples.size(), 960u);
  EXPECT_EQ(got[2].samples.size(), 128u);
  EXPECT_EQ(got[0].timestamp_us, T);
  EXPECT_EQ(got[1].timestamp_us, T + 10000);
  EXPECT_EQ(got[2].timestamp_us, T + 20000);
  EXPECT_EQ(got[2].samples.back(), 2047.0f);
  EXPECT_EQ(got[2].channels, 2);
  SilenceFiller f(0);
  f.delivered(T, 1024);
  EXPECT_EQ(f.next_ts(), T + 21333);
  // An empty input sends nothing; a refusing sink stops at once.
  got.clear();
  EXPECT_TRUE(send_chunks({}, 1, 0, sink));
  EXPECT_TRUE(got.empty());
  int calls = 0;
  EXPECT_FALSE(send_chunks(packet, 2, 0, [&](CapturedChunk) { return ++calls, false; }));
  EXPECT_EQ(calls, 1);
}

TEST(WinAudioLogic, Downmix) {
  const std::vector<float> stereo{0.2f, 0.4f, -1.0f, 1.0f, 0.5f};
  const auto mono = downmix_to_mono(stereo, 2);  // the trailing half frame is dropped
  ASSERT_EQ(mono.size(), 2u);
  EXPECT_FLOAT_EQ(mono[0], 0.3f);
  EXPECT_FLOAT_EQ(mono[1], 0.0f);
  EXPECT_EQ(downmix_to_mono(stereo, 1), stereo);
  EXPECT_TRUE(downmix_to_mono(stereo, 0).empty());
}

TEST(WinAudioLogic, SilenceKeepsAQuietLoopbackInTime) {
  SilenceFiller f(1'000'000);
  // Nothing in the first 20 ms, however long the device stays quiet.
  EXPECT_TRUE(f.due(1'019'999).empty());
  // 35 ms without packets: three chunks, one per completed 10 ms slot.
  std::vector<std::uint64_t> sent;
  for (std::uint64_t now : {1'020'000ull, 1'025'000ull, 1'035'000ull}) {
    for (auto ts : f.due(now)) sent.push_back(ts);
  }
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{1'000'000, 1'010'000, 1'020'000}));
  // A stall of the thread: next_ts moves to now - 10 ms and one chunk covers the gap.
  EXPECT_EQ(f.due(1'030'000 + 100'001), (std::vector<std::uint64_t>{1'030'000 + 100'001 - 10'000}));
}

TEST(WinAudioLogic, MixerOfTwoOutputs) {
  // One output silent (no packets at all): the mix equals the other, a chunk every step.
  LoopbackMixer m(2, 0);
  std::vector<float> a(2 * 960, 0.25f);
  m.append(0, a);
  auto s = m.step(10'000);  // 480 frames due
  ASSERT_TRUE(s);
  EXPECT_EQ(s->frames, 480u);
  EXPECT_EQ(s->timestamp_us, 0u);
  EXPECT_EQ(s->samples.size(), 960u);
  EXPECT_FLOAT_EQ(s->samples[0], 0.25f);
  EXPECT_FALSE(m.primed(1));
  m.produced(s->frames);
  // Less than 5 ms due: nothing.
  EXPECT_FALSE(m.step(14'000));
  // Two primed outputs at 0.8 clamp to 1.0.
  LoopbackMixer c(2, 0);
  std::vector<float> loud(2 * 960, 0.8f);
  c.append(0, loud);
  c.append(1, loud);
  s = c.step(10'000);
  ASSERT_TRUE(s);
  EXPECT_FLOAT_EQ(s->samples[100], 1.0f);
}

TEST(WinAudioLogic, MixerTrimsBurstsAndDropsUnderruns) {
  LoopbackMixer m(1, 0);
  // A burst larger than n + 2400 frames: trimmed to the newest n + 240 before mixing.
  std::vector<float> burst;
  for (int f = 0; f < 4000; ++f) burst.push_back(static_cast<float>(f) / 10000), burst.push_back(0);
  m.append(0, burst);
  auto s = m.step(10'000);
  ASSERT_TRUE(s);
  EXPECT_FLOAT_EQ(s->samples[0], static_cast<float>(4000 - 720) / 10000);
  m.produced(s->frames);
  EXPECT_EQ(m.queued_frames(0), 240u);
  // The output now underruns (240 of 480 frames): it gives them and is left out until it has
  // n + 240 frames again.
  s = m.step(20'000);
  ASSERT_TRUE(s);
  EXPECT_GT(s->samples[0], 0.0f);
  EXPECT_EQ(s->samples[2 * 240], 0.0f);
  EXPECT_FALSE(m.primed(0));
  m.produced(s->frames);
  m.append_silence(0, 600);
  std::vector<float> one(2 * 100, 0.5f);
  m.append(0, one);  // 700 frames < 480 + 240
  s = m.step(30'000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->samples[0], 0.0f);
  EXPECT_FALSE(m.primed(0));
}

TEST(WinAudioLogic, MixerSkipsAStall) {
  LoopbackMixer m(1, 0);
  auto s = m.step(300'000);  // 14400 frames due: more than 100 ms behind
  ASSERT_TRUE(s);
  EXPECT_EQ(s->frames, 480u);
  EXPECT_EQ(s->timestamp_us, frames_to_us(14400 - 480));
}

TEST(WinAudioLogic, RenderNumbers) {
  EXPECT_EQ(period_frames_from_hns(100000), 480u);  // 10 ms
  EXPECT_EQ(period_frames_from_hns(30000), 144u);   // 3 ms
  EXPECT_EQ(period_frames_from_hns(100), 1u);
  EXPECT_EQ(period_frames_from_hns(0), 1u);
  EXPECT_EQ(period_frames_from_hns(INT64_MAX), 0xFFFFFFFFu);
  struct Case {
    std::uint32_t period, buffer;
    bool robust;
    std::uint32_t want;
  };
  const Case cases[] = {
      {480, 4800, false, 720}, {144, 4800, false, 216}, {481, 4800, false, 721}, {480, 4800, true, 1920},
      {480, 1000, true, 1000}, {480, 0, false, 1},      {0, 4800, false, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(render_fill_target(c.period, c.buffer, c.robust), c.want) << c.period << "/" << c.buffer;
  EXPECT_FLOAT_EQ(render_latency_ms(720, 480, 10.0f), 20.0f);
  EXPECT_FLOAT_EQ(render_latency_ms(1, 480, 0.0f), 0.0f);
  struct W {
    std::uint32_t queued, target, previous;
    RenderWrite want;
  };
  const W writes[] = {
      {720, 720, 720, {0, 0}},      {800, 720, 720, {0, 0}},    {240, 720, 720, {480, 0}},
      {240, 1920, 720, {1680, 1200}}, {0, 1920, 720, {1920, 1200}}, {0, 720, 1920, {720, 0}},
      {1900, 1920, 720, {20, 20}},
  };
  for (const auto& w : writes) {
    const auto got = render_write(w.queued, w.target, w.previous);
    EXPECT_EQ(got.frames, w.want.frames) << w.queued << "/" << w.target;
    EXPECT_EQ(got.silent, w.want.silent) << w.queued << "/" << w.target;
  }
}

AudioDeviceInfo mic(std::string id, bool def, bool comm, bool virt = false) {
  return {std::move(id), "mic", DeviceKind::Capture, def, comm, virt};
}

TEST(WinAudioLogic, DefaultMicrophones) {
  // Before: the first defaults other than the cable.
  EXPECT_EQ(previous_mic_defaults({mic("a", true, false), mic("b", false, true), mic("cable", false, false, true)}, "cable"),
            (MicDefaults{"a", "b"}));
  EXPECT_EQ(previous_mic_defaults({mic("cable", true, false, true), mic("b", false, true)}, "cable"),
            (MicDefaults{std::nullopt, "b"}));
  using Plan = std::vector<std::pair<std::string, std::uint32_t>>;
  struct Case {
    const char* what;
    std::vector<AudioDeviceInfo> list;
    AudioDeviceInfo cable;
    MicDefaults saved;
    Plan want;
  };
  const auto cable_both = mic("cable", true, true, true);
  const Case cases[] = {
      {"both saved back", {cable_both, mic("a", false, false), mic("b", false, false)}, cable_both, {"a", "b"}, {{"a", 0}, {"a", 1}, {"b", 2}}},
      {"saved console gone: the first real microphone",
       {cable_both, mic("v", false, false, true), mic("r", false, false)}, cable_both, {"gone", "r"}, {{"r", 0}, {"r", 1}, {"r", 2}}},
      {"cable no longer default: nothing", {mic("cable", false, false, true), mic("a", true, true)}, mic("cable", false, false, true), {"a", "a"}, {}},
      {"only communications", {mic("cable", false, true, true), mic("a", true, false)}, mic("cable", false, true, true), {std::nullopt, "a"}, {{"a", 2}}},
      {"nothing to fall back on", {cable_both}, cable_both, {"gone", std::nullopt}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(restore_mic_plan(c.list, c.cable, c.saved), c.want) << c.what;
}

TEST(WinAudioLogic, MicUsersReportedOnChange) {
  MicUsersDiff d;
  // The first look reports, also when nobody uses the microphone.
  EXPECT_EQ(d.update({}), (MicUsers{false, std::nullopt}));
  EXPECT_EQ(d.update({"b.exe", "a.exe"}), (MicUsers{true, "a.exe"}));
  EXPECT_FALSE(d.update({"a.exe", "b.exe"}));  // the same set
  EXPECT_EQ(d.update({}), (MicUsers{false, std::nullopt}));
  EXPECT_FALSE(d.update({}));
  EXPECT_EQ(image_file_name("\\Device\\HarddiskVolume3\\Apps\\call.exe"), "call.exe");
  EXPECT_EQ(image_file_name("C:/x/y.exe"), "y.exe");
  EXPECT_EQ(image_file_name("plain.exe"), "plain.exe");
}

}  // namespace
}  // namespace cv::platform::win::audio
