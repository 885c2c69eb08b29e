#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace cv::config {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ConfigModel, DefaultsMatchTheDocumentedValues) {
  const Config c = default_config();
  EXPECT_EQ(c.schema_version, 1u);
  EXPECT_EQ(c.network.port, 47820);
  EXPECT_EQ(c.clipboard.max_size_mb, 512u);
  EXPECT_EQ(c.clipboard.eager_limit_kb, 1024u);
  EXPECT_EQ(c.files.parallel_streams, 4u);
  EXPECT_TRUE(c.device.input_source && c.device.headset_sink);
  EXPECT_FALSE(c.device.stream_source || c.device.onboarding_done);
  EXPECT_EQ(c.general.language, "auto");
  EXPECT_EQ(c.general.theme, "system");
  EXPECT_EQ(c.general.log_level, "info");
  EXPECT_EQ(c.input.corner_margin_px, 8);
  EXPECT_EQ(c.input.require_modifier, "none");
  EXPECT_EQ(c.audio.laptop_to_pc.volume, 1.0f);
  EXPECT_EQ(c.audio.laptop_to_pc.opus_bitrate_kbps, 160u);
  EXPECT_TRUE(c.audio.laptop_to_pc.mute_local_output);
  EXPECT_TRUE(c.audio.mic_to_laptop.only_when_used && c.audio.mic_to_laptop.set_as_default);
  EXPECT_TRUE(c.hotkeys.empty());
  EXPECT_TRUE(c.layout.placement.empty());
  EXPECT_EQ(c.layout.revision, 0u);
  const FocusConfig f = default_focus_config();
  EXPECT_EQ(f.mode, "full");
  EXPECT_EQ(f.split_side, "right");
  EXPECT_EQ(f.target_monitor, -1);
  EXPECT_EQ(f.bitrate_kbps, 120000u);
  EXPECT_TRUE(f.disable_internal_display);
  EXPECT_EQ(c.focus, f);
}

TEST(ConfigModel, CorrectionsBringValuesIntoRange) {
  struct Case {
    const char* what;
    void (*set)(Config&);
    bool (*check)(const Config&);
  };
  const Case cases[] = {
      {"port 80", [](Config& c) { c.network.port = 80; }, [](const Config& c) { return c.network.port == 47820; }},
      {"port 1023", [](Config& c) { c.network.port = 1023; }, [](const Config& c) { return c.network.port == 47820; }},
      {"port 1024", [](Config& c) { c.network.port = 1024; }, [](const Config& c) { return c.network.port == 1024; }},
      {"streams 0", [](Config& c) { c.files.parallel_streams = 0; },
       [](const Config& c) { return c.files.parallel_streams == 1; }},
      {"streams 64", [](Config& c) { c.files.parallel_streams = 64; },
       [](const Config& c) { return c.files.parallel_streams == 8; }},
      {"max size 0", [](Config& c) { c.clipboard.max_size_mb = 0; },
       [](const Config& c) { return c.clipboard.max_size_mb == 1; }},
      {"max size 100000", [](Config& c) { c.clipboard.max_size_mb = 100000; },
       [](const Config& c) { return c.clipboard.max_size_mb == 16384; }},
      {"delay 1000", [](Config& c) { c.input.switch_delay_ms = 1000; },
       [](const Config& c) { return c.input.switch_delay_ms == 500; }},
      {"margin -5", [](Config& c) { c.input.corner_margin_px = -5; },
       [](const Config& c) { return c.input.corner_margin_px == 0; }},
      {"margin 300", [](Config& c) { c.input.corner_margin_px = 300; },
       [](const Config& c) { return c.input.corner_margin_px == 200; }},
      {"volume 2", [](Config& c) { c.audio.laptop_to_pc.volume = 2.0f; },
       [](const Config& c) { return c.audio.laptop_to_pc.volume == 1.5f; }},
      {"volume -1", [](Config& c) { c.audio.laptop_to_pc.volume = -1.0f; },
       [](const Config& c) { return c.audio.laptop_to_pc.volume == 0.0f; }},
      {"volume nan", [](Config& c) { c.audio.laptop_to_pc.volume = std::numeric_limits<float>::quiet_NaN(); },
       [](const Config& c) { return c.audio.laptop_to_pc.volume == 1.0f; }},
      {"volume -inf", [](Config& c) { c.audio.laptop_to_pc.volume = -std::numeric_limits<float>::infinity(); },
       [](const Config& c) { return c.audio.laptop_to_pc.volume == 1.0f; }},
      {"volume +inf", [](Config& c) { c.audio.laptop_to_pc.volume = std::numeric_limits<float>::infinity(); },
       [](const Config& c) { return c.audio.laptop_to_pc.volume == 1.0f; }},
      {"opus 8", [](Config& c) { c.audio.laptop_to_pc.opus_bitrate_kbps = 8; },
       [](const Config& c) { return c.audio.laptop_to_pc.opus_bitrate_kbps == 32; }},
      {"opus 1000", [](Config& c) { c.audio.laptop_to_pc.opus_bitrate_kbps = 1000; },
       [](const Config& c) { return c.audio.laptop_to_pc.opus_bitrate_kbps == 510; }},
      {"split 10", [](Config& c) { c.focus.split_percent = 10; },
       [](const Config& c) { return c.focus.split_percent == 20; }},
      {"split 90", [](Config& c) { c.focus.split_percent = 90; },
       [](const Config& c) { return c.focus.split_percent == 80; }},
      {"bitrate 1000", [](Config& c) { c.focus.bitrate_kbps = 1000; },
       [](const Config& c) { return c.focus.bitrate_kbps == 5000; }},
      {"bitrate 999999", [](Config& c) { c.focus.bitrate_kbps = 999999; },
       [](const Config& c) { return c.focus.bitrate_kbps == 400000; }},
      {"schema 7", [](Config& c) { c.schema_version = 7; }, [](const Config& c) { return c.schema_version == 1; }},
      {"untouched keys", [](Config& c) { c.camera.bitrate_kbps = 1; c.focus.fps = 999; c.layout.revision = 5; },
       [](const Config& c) { return c.camera.bitrate_kbps == 1 && c.focus.fps == 999 && c.layout.revision == 5; }},
  };
  for (const auto& k : cases) {
    Config c = default_config();
    c.device.name = "pc";
    k.set(c);
    EXPECT_TRUE(k.check(corrected(c, CorrectionPoint::Start, "machine"))) << k.what;
  }
}

TEST(ConfigModel, DeviceNameIsFilledDependingOnTheCorrectionPoint) {
  Config c = default_config();
  EXPECT_EQ(corrected(c, CorrectionPoint::Start, "HOST").device.name, "HOST");
  c.device.name = "   ";
  EXPECT_EQ(corrected(c, CorrectionPoint::Start, "HOST").device.name, "   ");
  EXPECT_EQ(corrected(c, CorrectionPoint::SetConfig, "HOST").device.name, "HOST");
  c.device.name = " Laptop ";
  EXPECT_EQ(corrected(c, CorrectionPoint::SetConfig, "HOST").device.name, " Laptop ");
}

TEST(ConfigModel, MachineNameFallsBackInOrder) {
  EXPECT_EQ(device_name(env_of({{"COMPUTERNAME", "WS1"}, {"HOSTNAME", "h"}})), "WS1");
  EXPECT_EQ(device_name(env_of({{"HOSTNAME", "h"}})), "h");
  EXPECT_EQ(device_name(env_of({{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}})), "h");
  EXPECT_EQ(device_name(env_of({})), "Corvane");
}

TEST(ConfigModel, LogonScreenCopySwitchesOffRolesAndSendingFeatures) {
  Config c = default_config();
  c.device.stream_source = true;
  c.general.paused = true;
  c.focus.lid_auto = true;
  apply_logon_screen_overrides(c);
  EXPECT_FALSE(c.device.input_source || c.device.headset_sink || c.device.stream_source);
  EXPECT_FALSE(c.general.paused || c.clipboard.send || c.clipboard.receive);
  EXPECT_FALSE(c.update.check_automatically || c.update.offer_partner_update || c.update.allow_partner_install);
  EXPECT_FALSE(c.audio.laptop_to_pc.enabled || c.audio.mic_to_laptop.enabled || c.focus.lid_auto);
  EXPECT_TRUE(c.input.enabled);
}

}  // namespace
}  // namespace cv::config
