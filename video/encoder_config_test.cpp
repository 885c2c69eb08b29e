#include "video/encoder_config.hpp"

#include <gtest/gtest.h>

#include "video/bgra.hpp"

namespace cv::video {
namespace {

using platform::EncoderFramePath;
using platform::VideoCodec;
using Options = std::vector<std::pair<std::string, std::string>>;

TEST(EncoderChoice, CandidatesPerVendor) {
  const auto d = nvenc_default_options();
  struct Case {
    VideoCodec codec;
    std::uint32_t vendor;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {VideoCodec::Hevc, kVendorNvidia, {"hevc_nvenc", "hevc_mf"}},
           {VideoCodec::Av1, kVendorIntel, {"av1_qsv", "av1_mf"}},
           {VideoCodec::H264, kVendorAmd, {"h264_amf", "h264_mf"}},
           {VideoCodec::H264, kVendorAmd2, {"h264_amf", "h264_mf"}},
           {VideoCodec::Hevc, 0, {"hevc_nvenc", "hevc_qsv", "hevc_amf", "hevc_mf"}},
           {VideoCodec::Hevc, 0x1234, {"hevc_nvenc", "hevc_qsv", "hevc_amf", "hevc_mf"}},
       }) {
    EXPECT_EQ(encoder_candidates(c.codec, c.vendor, d), c.want) << c.vendor;
  }
  auto o = d;
  o.encoder_override = "libsvtav1";
  EXPECT_EQ(encoder_candidates(VideoCodec::Av1, kVendorNvidia, o), std::vector<std::string>{"libsvtav1"});
}

TEST(EncoderChoice, PlansPerEncoder) {
  const auto d = nvenc_default_options();
  const Options nvenc = {{"preset", "p2"},       {"tune", "ull"},       {"rc", "cbr"},        {"zerolatency", "1"},
                         {"delay", "0"},         {"forced-idr", "1"},   {"rc-lookahead", "0"}, {"spatial-aq", "0"},
                         {"temporal-aq", "0"},   {"multipass", "disabled"}, {"no-scenecut", "1"}, {"g", "-1"}};
  auto with = [](Options base, Options more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  auto refresh = d;
  refresh.intra_refresh = true;
  auto sysmem = d;
  sysmem.force_system_memory = true;
  struct Case {
    std::string name;
    bool device;
    EncoderOptions opts;
    EncoderFramePath path;
    SoftwareFormat fmt;
    bool software;
    std::optional<std::int32_t> gop;
    Options options;
  };
  const std::vector<Case> cases = {
      {"hevc_nvenc", true, d, EncoderFramePath::ZeroCopy, SoftwareFormat::Nv12, false, std::nullopt,
       with(nvenc, {{"profile", "main"}})},
      {"hevc_nvenc", true, sysmem, EncoderFramePath::SystemMemory, SoftwareFormat::Nv12, false, std::nullopt,
       with(nvenc, {{"profile", "main"}})},
      {"h264_nvenc", false, refresh, EncoderFramePath::SystemMemory, SoftwareFormat::Nv12, false, std::nullopt,
       with(nvenc, {{"intra-refresh", "1"}, {"profile", "high"}})},
      {"av1_nvenc", true, refresh, EncoderFramePath::ZeroCopy, SoftwareFormat::Nv12, false, std::nullopt, nvenc},
      {"av1_qsv", true, d, EncoderFramePath::SystemMemory, SoftwareFormat::Nv12, false, 1'000'000,
       {{"preset", "veryfast"}, {"async_depth", "1"}, {"look_ahead", "0"}, {"forced_idr", "1"},
        {"scenario", "displayremoting"}}},
      {"h264_amf", false, d, EncoderFramePath::SystemMemory, SoftwareFormat::Nv12, false, 1'000'000,
       {{"usage", "ultralowlatency"}, {"quality", "speed"}, {"rc", "cbr"}, {"preanalysis", "0"}, {"forced_idr", "1"}}},
      {"hevc_mf", true, d, EncoderFramePath::SystemMemory, SoftwareFormat::Nv12, false, 1'000'000,
       {{"rate_control", "cbr"}, {"scenario", "display_remoting"}, {"hw_encoding", "1"}}},
      {"libsvtav1", false, d, EncoderFramePath::SystemMemory, SoftwareFormat::Yuv420p, true, 1'000'000,
       {{"preset", "12"}, {"crf", "36"}, {"svtav1-params", "pred-struct=1"}, {"g", "100000"}}},
      {"libopenh264", false, d, EncoderFramePath::SystemMemory, SoftwareFormat::Yuv420p, true, 1'000'000,
       {{"allow_skip_frames", "0"}}},
      {"libx264", false, d, EncoderFramePath::SystemMemory, SoftwareFormat::Nv12, true, 1'000'000,
       {{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"forced-idr", "1"}}},
      {"libx265", false, d, EncoderFramePath::SystemMemory, SoftwareFormat::Yuv420p, true, 1'000'000,
       {{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"forced-idr", "1"}, {"x265-params", "frame-threads=1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = plan_encoder(c.name, 20'000, 60, c.device, c.opts);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.sw_format, c.fmt);
    EXPECT_EQ(p.software, c.software);
    EXPECT_EQ(p.gop_size, c.gop);
    EXPECT_EQ(p.options, c.options);
    EXPECT_EQ(p.bit_rate, c.software ? 0 : 20'000'000);
    EXPECT_EQ(p.rc_buffer_size, c.software ? 0 : 333'333);
  }
}

TEST(EncoderChoice, SoftwareEncodersGetSliceThreadsHardwareOnesOne) {
  struct Case {
    const char* name;
    std::uint32_t asked, cores, threads;
  };
  for (const auto& c : std::vector<Case>{
           {"h264_nvenc", 0, 16, 1},  // the GPU does the work
           {"hevc_qsv", 0, 16, 1},
           {"h264_mf", 0, 16, 1},
           {"libx264", 0, 16, 8},  // at most eight slices
           {"libx264", 0, 4, 4},
           {"libx264", 0, 0, 1},  // core count unknown
           {"libx265", 0, 1, 1},
           {"libx264", 1, 16, 1},  // what a benchmark asks for stays
           {"h264_nvenc", 3, 16, 3},
       }) {
    EncoderOptions o;
    o.threads = c.asked;
    EXPECT_EQ(plan_encoder(c.name, 20'000, 60, false, o, c.cores).threads, c.threads)
        << c.name << " asked " << c.asked << " cores " << c.cores;
  }
}

TEST(EncoderChoice, ParameterChecksAndBuffers) {
  EXPECT_FALSE(check_encoder_params({1920, 1080, 60, 20'000, VideoCodec::Hevc, false}));
  EXPECT_EQ(check_encoder_params({1281, 720, 60, 20'000, VideoCodec::Hevc, false})->display(),
            "invalid encoder size 1281x720@60");
  EXPECT_EQ(check_encoder_params({1280, 720, 0, 20'000, VideoCodec::Hevc, false})->display(),
            "invalid encoder size 1280x720@0");
  EXPECT_EQ(check_encoder_params({1280, 720, 60, 20'000, VideoCodec::Hevc, true})->display(),
            "not supported on this platform: 4:4:4 encode (D3D11 frame path has no 4:4:4 format; needs a CUDA frame "
            "path)");
  EXPECT_EQ(rc_buffer_bits(20'000, 1.0f, 60), 333'333);
  EXPECT_EQ(rc_buffer_bits(300'000, 1e6f, 1), INT32_MAX);
  EXPECT_EQ(rc_buffer_bits(20'000, std::numeric_limits<float>::quiet_NaN(), 60), 0);
}

TEST(BgraLayout, RowsMustHoldThePicture) {
  struct Case {
    std::uint32_t w, h;
    std::uint64_t stride, size;
    std::optional<std::string> error;
  };
  for (const auto& c : std::vector<Case>{
           {100, 3, 400, 1200, std::nullopt},
           {100, 3, 512, 1536, std::nullopt},
           {100, 3, 400, 1000, "BGRA frame buffer too small"},
           {100, 3, 40, 1200, "BGRA frame stride shorter than its width"},  // would read 3 rows of 400 from 120 bytes
           {0, 3, 400, 1200, "BGRA frame has no pixels"},
           {100, 0, 400, 1200, "BGRA frame has no pixels"},
           {0xFFFFFFFF, 0xFFFFFFFF, 0x3FFFFFFFCull, 1ull << 40, "BGRA frame buffer too small"},
           {1, 0xFFFFFFFF, 1ull << 62, 1ull << 63, "BGRA frame buffer too small"},  // stride x height wraps 64 bits
       }) {
    EXPECT_EQ(check_bgra_layout(c.w, c.h, c.stride, c.size), c.error) << c.w << "x" << c.h << " stride " << c.stride;
  }
}

}  // namespace
}  // namespace cv::video
