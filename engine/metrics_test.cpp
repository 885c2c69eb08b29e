#include <gtest/gtest.h>

#include "base/temp_dir_for_test.hpp"
#include "engine/metrics.hpp"
#include "engine/recovery.hpp"
#include "engine/test_support.hpp"
#include "platform-sim/sim_facilities.hpp"

#include <fstream>

namespace cv::engine {
namespace {

using namespace std::chrono_literals;

TEST(ProcessUsage, PercentOfOneProcessorAndMebibytes) {
  const SteadyTime t0{std::chrono::seconds(10)};
  CpuSample s{1'000'000, t0};
  auto [cpu, rss] = process_usage(s, t0 + 2s, 1'000'000 + 5'000'000, 3ull << 20);
  EXPECT_FLOAT_EQ(cpu, 25.0f);
  EXPECT_FLOAT_EQ(rss, 3.0f);
  EXPECT_EQ(s.cpu_100ns, 6'000'000u);
  EXPECT_EQ(s.at, t0 + 2s);
  // The same instant divides by a millisecond, not by zero.
  auto [cpu2, rss2] = process_usage(s, t0 + 2s, 6'000'000 + 10'000, std::nullopt);
  EXPECT_FLOAT_EQ(cpu2, 100.0f);
  EXPECT_FLOAT_EQ(rss2, 0.0f);
  // A counter that went backwards counts as no time used.
  auto [cpu3, _] = process_usage(s, t0 + 3s, 0, std::nullopt);
  EXPECT_FLOAT_EQ(cpu3, 0.0f);
}

TEST(ProcessUsage, ThisProcessHasCountersInTheNativeBuild) {
  EXPECT_TRUE(process_cpu_time_100ns().has_value());
  auto rss = process_working_set_bytes();
  ASSERT_TRUE(rss.has_value());
  EXPECT_GT(*rss, 0u);
}

void write(const std::filesystem::path& p, std::string_view text) { std::ofstream(p) << text; }

TEST(CrashRepair, SpeakersFromArrayAndSingleObject) {
  cv::test::TempDir dir;
  auto log = std::make_shared<platform::sim::CallLog>();
  platform::sim::SimEndpointVolume vol(log);
  vol.sim_add("spk", {0.0f, true});
  vol.sim_add("hp", {0.2f, true});
  const auto file = dir.path() / "speaker-mute.json";
  write(file, R"({"devices":[{"id":"spk","prev":false,"volume":0.5},{"id":"hp","volume":0.9},{"prev":true}]})");
  restore_silenced_speakers(file, &vol);
  EXPECT_EQ(log->entries(), (std::vector<std::string>{"endpoint_volume.set_volume spk 0.5 false"}));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(vol.sim_get("spk")->muted);

  write(file, R"({"id":"hp","prev":false})");
  restore_silenced_speakers(file, &vol);
  EXPECT_EQ(log->entries().back(), "endpoint_volume.set_volume hp - false");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(CrashRepair, NotJsonIsDeletedWithoutACall) {
  cv::test::TempDir dir;
  auto log = std::make_shared<platform::sim::CallLog>();
  platform::sim::SimEndpointVolume vol(log);
  const auto file = dir.path() / "speaker-mute.json";
  write(file, "{not json");
  restore_silenced_speakers(file, &vol);
  EXPECT_TRUE(log->entries().empty());
  EXPECT_FALSE(std::filesystem::exists(file));
  // A missing file is nothing to do.
  restore_silenced_speakers(file, &vol);
  EXPECT_TRUE(log->entries().empty());
}

TEST(CrashRepair, DefaultMicrophones) {
  cv::test::TempDir dir;
  platform::sim::SimVirtualAudio audio(true);
  const auto file = dir.path() / "mic-default.json";
  write(file, R"({"console":"{0.0.1.00000000}.{a}","communications":7})");
  restore_default_mics(file, &audio);
  EXPECT_EQ(audio.sim_default_console(), "{0.0.1.00000000}.{a}");
  EXPECT_EQ(audio.sim_default_communications(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace cv::engine
