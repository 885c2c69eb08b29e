#include <gtest/gtest.h>

#include "engine/capabilities.hpp"
#include "engine/ops.hpp"
#include "engine/test_support.hpp"

namespace cv::engine {
namespace {

std::vector<std::string> names(const corvane::v1::Hello& h) {
  std::vector<std::string> out;
  for (const auto& c : h.caps()) {
    EXPECT_EQ(c.version(), 1u);
    out.push_back(c.name());
  }
  return out;
}

// What every feature offers on a device with all roles, in an order that is not the list's.
const std::vector<std::string> kEverything = {
    "camera.sink", "focus.source", "audio.headset", "logs", "input", "role.input_source", "focus.viewer",
    "audio.mic-sink", "camera.source", "focus.vdisplay", "audio.speaker-source"};

TEST(Capabilities, LogonScreenWithAllRolesAndFacilities) {
  EXPECT_EQ(ordered_capabilities(kEverything, true),
            (std::vector<std::string>{"input", "logs", "session.logon-screen", "role.input_source", "focus.viewer",
                                      "audio.headset", "camera.source", "focus.source", "focus.vdisplay",
                                      "audio.speaker-source", "audio.mic-sink", "camera.sink"}));
}

TEST(Capabilities, LaptopWithoutDriversOffersOnlyWhatItCan) {
  EXPECT_EQ(ordered_capabilities({"focus.source", "update.remote", "audio.speaker-source", "logs", "files", "input",
                                  "audio.opus", "clipboard.rich", "update", "clipboard.text", "audio.pcm"},
                                 false),
            (std::vector<std::string>{"input", "clipboard.text", "clipboard.rich", "files", "audio.pcm", "audio.opus",
                                      "update", "update.remote", "logs", "focus.source", "audio.speaker-source"}));
}

// A name offered twice is listed once; a name outside the vocabulary goes last, so a newer
// feature's capability is never lost.
TEST(Capabilities, DuplicatesOnceUnknownNamesLast) {
  EXPECT_EQ(ordered_capabilities({"x.new", "input", "input", "logs"}, false),
            (std::vector<std::string>{"input", "logs", "x.new"}));
}

// The engine offers what its features report and nothing else.
TEST(Capabilities, TheUnionOfTheInstalledFeatures) {
  test::Harness h;
  EXPECT_TRUE(local_capabilities(h.e()).empty());
  auto a = h.install(std::make_shared<test::RecordingFeature>(nullptr, "a"));
  auto b = h.install(std::make_shared<test::RecordingFeature>(nullptr, "b"));
  a->offered = {"role.input_source", "input"};
  b->offered = {"logs"};
  EXPECT_EQ(local_capabilities(h.e()), (std::vector<std::string>{"input", "logs", "role.input_source"}));
  h.e().logon_mode = true;
  EXPECT_EQ(local_capabilities(h.e()), (std::vector<std::string>{"input", "logs", "session.logon-screen", "role.input_source"}));
  // The Hello carries them.
  local_features(h.e());
  EXPECT_EQ(names(*h.e().local_hello), (std::vector<std::string>{"input", "logs", "session.logon-screen", "role.input_source"}));
}

TEST(LocalHello, FieldsAndMergedVideoLimits) {
  config::Config c;
  c.device.name = "Büro-PC";
  c.device.input_source = true;
  c.device.stream_source = true;
  FacilityProbe p;
  p.encoder = {{platform::VideoCodec::H264, platform::VideoCodec::Hevc}, true, 4096, 2304, 60, "nvenc"};
  p.decoder = {{platform::VideoCodec::H264}, false, 8192, 2160, 120, "d3d11va"};
  std::vector<platform::ScreenInfo> screens = {{1, -1920, 0, 1920, 1080, 1.5f, "DELL"}};
  auto h = build_local_hello("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", c, {"input"}, "Windows", screens, p, "1.4.2-0c1d2e3");
  EXPECT_EQ(h.device_id(), "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(h.name(), "Büro-PC");
  EXPECT_EQ(h.os(), "Windows");
  EXPECT_EQ(h.proto_version(), 0x00010000u);
  EXPECT_EQ(h.video().max_width(), 8192u);
  EXPECT_EQ(h.video().max_height(), 2304u);
  EXPECT_EQ(h.video().max_fps(), 120u);
  EXPECT_EQ(h.video().encode_size(), 2);
  EXPECT_EQ(h.video().decode_size(), 1);
  EXPECT_TRUE(h.video().encode_yuv444());
  EXPECT_EQ(h.video().encoder_name(), "nvenc");
  ASSERT_EQ(h.screens_size(), 1);
  EXPECT_EQ(h.screens(0).x(), -1920);
  EXPECT_EQ(h.screens(0).dpi(), 144u);
}

TEST(LocalHello, WithoutRolesTheVideoRecordIsEmpty) {
  config::Config c;
  c.device.input_source = c.device.headset_sink = c.device.stream_source = false;
  FacilityProbe p;
  p.encoder = {{platform::VideoCodec::H264}, true, 4096, 2304, 60, "nvenc"};
  p.decoder = p.encoder;
  auto h = build_local_hello("id", c, {"input", "logs"}, "Windows", {}, p, "1.4.2-0c1d2e3");
  EXPECT_EQ(names(h), (std::vector<std::string>{"input", "logs"}));
  EXPECT_EQ(h.video().encode_size(), 0);
  EXPECT_EQ(h.video().decode_size(), 0);
  EXPECT_FALSE(h.video().encode_yuv444());
  EXPECT_EQ(h.video().max_width(), 0u);
  EXPECT_EQ(h.video().encoder_name(), "");
}

TEST(PartnerCapability, ExactNameAnyVersion) {
  corvane::v1::Hello h;
  auto* c = h.add_caps();
  c->set_name("focus.source");
  c->set_version(2);
  EXPECT_TRUE(partner_has(h, "focus.source"));
  EXPECT_FALSE(partner_has(h, "focus"));
  EXPECT_FALSE(partner_has(h, "Focus.source"));
}

}  // namespace
}  // namespace cv::engine
