#include "proto/print.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "proto/sample_messages.hpp"

namespace cv::proto {
namespace {

namespace pb = ::corvane::v1;

TEST(Print, FormsOfTheLogs) {
  pb::Control ping;
  ping.mutable_ping()->set_t0_us(5);
  pb::Control sas;
  sas.mutable_send_sas();
  pb::Control none;
  pb::Pong pong;
  pong.set_t0_us(1000);
  pong.set_t1_us(50900);
  pb::FocusRequest req;
  req.set_start(true);
  pb::ClipboardRequest creq;
  creq.set_id(7);
  creq.set_mime("text/plain");
  pb::ClipFormat fmt;
  fmt.set_mime("image/png");
  fmt.set_size(1000);
  pb::FileRequest freq;
  freq.set_transfer_id(9);
  freq.set_index(2);
  pb::LogsRequest lreq;
  lreq.set_request_id(1);
  pb::Screen screen;
  screen.set_x(-1920);
  screen.set_name("A \"B\"\n");
  pb::FocusStart fs;
  fs.set_codec(static_cast<pb::Codec>(7));
  fs.set_layout(pb::FOCUS_LAYOUT_SPLIT_LEFT);
  pb::CursorPos pos;
  pos.set_x(0.25f);
  pos.set_y(1.0f);
  pb::UpdateOffer offer;
  offer.set_sha256(std::string("\x01\xff", 2));
  pb::Control layout;
  layout.mutable_layout()->add_placements()->set_x(-3);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {msg_debug(ping), "Ping(Ping { t0_us: 5 })"},
      {msg_debug(sas), "SendSas(SendSas)"},
      {msg_debug(none), "None"},
      {debug_string(pong), "Pong { t0_us: 1000, t1_us: 50900 }"},
      {debug_string(req), "FocusRequest { start: true }"},
      {debug_string(pb::FocusStop()), "FocusStop"},
      {debug_string(pb::CameraKeyframe()), "CameraKeyframe"},
      {debug_string(pb::UpdateAnswer()), "UpdateAnswer { accept: false, reason: \"\" }"},
      {debug_string(lreq), "LogsRequest { request_id: 1 }"},
      {debug_string(creq), "ClipboardRequest { id: 7, mime: \"text/plain\" }"},
      {debug_string(fmt), "ClipFormat { mime: \"image/png\", size: 1000 }"},
      {debug_string(freq), "FileRequest { transfer_id: 9, index: 2, offset: 0 }"},
      {debug_string(screen),
       "Screen { id: 0, x: -1920, y: 0, w: 0, h: 0, dpi: 0, refresh_mhz: 0, primary: false, name: \"A \\\"B\\\"\\n\" }"},
      {debug_string(fs),
       "FocusStart { width: 0, height: 0, fps: 0, codec: 7, bitrate_kbps: 0, yuv444: false, layout: SplitLeft, "
       "disable_internal_display: false, scale_percent: 0, start_id: 0 }"},
      {debug_string(pos), "CursorPos { x: 0.25, y: 1.0, visible: false, serial: 0 }"},
      {debug_string(offer), "UpdateOffer { version: \"\", size: 0, sha256: [1, 255], install: false }"},
      {debug_string(pb::MicStats()),
       "MicStats { fill_ms: 0.0, target_ms: 0.0, jitter_ms: 0.0, loss_pct: 0.0, underruns: 0, overruns: 0, plc: 0, "
       "drift_ppm: 0.0, output: \"\" }"},
      {msg_debug(layout), "Layout(LayoutUpdate { placements: [Placement { device_id: \"\", screen_id: 0, x: -3, y: 0 }], revision: 0 })"},
      {debug_string(pb::Hello()),
       "Hello { device_id: \"\", name: \"\", os: \"\", app_version: \"\", proto_version: 0, caps: [], screens: [], video: None }"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Print, HelloWithVideoAndEnumNames) {
  pb::Hello h;
  h.add_caps()->set_name("input");
  h.mutable_video()->add_encode(pb::CODEC_H264);
  h.mutable_video()->add_encode(pb::CODEC_HEVC);
  const std::string s = debug_string(h);
  EXPECT_NE(s.find("caps: [Capability { name: \"input\", version: 0 }]"), std::string::npos) << s;
  EXPECT_NE(s.find("video: Some(VideoCaps { encode: [H264, Hevc], decode: [],"), std::string::npos) << s;
  EXPECT_EQ(enum_value_name("AudioStream", "AUDIO_STREAM_LAPTOP_TO_PC"), "LaptopToPc");
  EXPECT_EQ(enum_value_name("Codec", "CODEC_AV1"), "Av1");
}

TEST(Print, PrettyPutsFieldsOnTheirOwnLines) {
  pb::Control c;
  c.mutable_pong()->set_t0_us(1000);
  c.mutable_pong()->set_t1_us(50900);
  EXPECT_EQ(msg_debug_pretty(c), "Pong(Pong {\n    t0_us: 1000,\n    t1_us: 50900,\n})");
  pb::LayoutUpdate l;
  l.add_placements()->set_screen_id(2);
  EXPECT_EQ(debug_string_pretty(l),
            "LayoutUpdate {\n    placements: [\n        Placement {\n            device_id: \"\",\n"
            "            screen_id: 2,\n            x: 0,\n            y: 0,\n        },\n    ],\n"
            "    revision: 0,\n}");
}

TEST(Print, EveryAlternativeHasItsName) {
  for (const auto& s : testing::control_samples()) {
    EXPECT_EQ(alternative_name(s.control), s.alternative);
    EXPECT_FALSE(msg_debug_pretty(s.control).empty());
  }
}

}  // namespace
}  // namespace cv::proto
