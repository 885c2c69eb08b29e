#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "video/bgra.hpp"
#include "video/codec/decoder.hpp"
#include "video/codec/encoder.hpp"
#include "video/nv12.hpp"
#include "video/test_pattern.hpp"

namespace cv::video::ff {
namespace {

using platform::StreamParams;
using platform::VideoCodec;
using platform::VideoFrame;

constexpr std::uint32_t W = 320, H = 240;

VideoFrame pattern(std::uint32_t n, std::uint32_t w = W, std::uint32_t h = H) {
  VideoFrame f;
  f.data = std::make_shared<std::vector<std::uint8_t>>(pattern_frame(w, h, {n, 1'000'000ull + n * 33'333ull}));
  f.stride = std::uint64_t{w} * 4;
  f.width = w;
  f.height = h;
  f.timestamp = 1'000'000ull + n * 33'333ull;
  return f;
}

// The software encoder each build has for a codec (Debian's FFmpeg: x264, x265, SVT-AV1; the
// Windows build's: openh264 only); none when the build has none.
const char* software_encoder(VideoCodec c) {
  const std::vector<const char*> names = c == VideoCodec::H264   ? std::vector<const char*>{"libx264", "libopenh264"}
                                         : c == VideoCodec::Hevc ? std::vector<const char*>{"libx265"}
                                                                 : std::vector<const char*>{"libsvtav1"};
  for (const char* n : names)
    if (avcodec_find_encoder_by_name(n)) return n;
  return nullptr;
}

EncoderOptions software(const char* name) {
  auto o = nvenc_default_options();
  o.encoder_override = name;
  return o;
}

std::unique_ptr<FfmpegEncoder> encoder(VideoCodec c, const char* name, std::uint32_t w = W, std::uint32_t h = H) {
  auto e = FfmpegEncoder::create({w, h, 30, 4'000, c, false}, software(name));
  EXPECT_TRUE(e) << e.error().display();
  return std::move(*e);
}

struct Codec {
  VideoCodec codec;
  const char* encoder;
  const char* decoder;
};

TEST(Codecs, RoundTripOnePacketPerPictureWithForcedKeyframes) {
  for (auto c : std::vector<Codec>{{VideoCodec::H264, nullptr, "h264 (software)"},
                                   {VideoCodec::Hevc, nullptr, "hevc (software)"},
                                   {VideoCodec::Av1, nullptr, "libdav1d (software)"}}) {
    c.encoder = software_encoder(c.codec);
    if (!c.encoder) {
      std::printf("no software %s encoder in this build\n", std::string(platform::codec_printed_name(c.codec)).c_str());
      continue;
    }
    SCOPED_TRACE(c.encoder);
    auto enc = encoder(c.codec, c.encoder);
    EXPECT_EQ(enc->encoder_name(), std::string(platform::codec_printed_name(c.codec)) + " (not opened)");
    EXPECT_EQ(enc->frame_path_description(), "not opened yet");
    auto dec = FfmpegDecoder::open_software({W, H, 0, 0, c.codec, false});
    ASSERT_TRUE(dec) << dec.error().display();
    EXPECT_EQ((*dec)->decoder_name(), c.decoder);
    const bool svt = c.codec == VideoCodec::Av1;  // SVT-AV1 may hold its first pictures
    int decoded = 0;
    for (std::uint32_t n = 0; n < 12; ++n) {
      const bool force = n == 0 || n == 7;
      const auto src = pattern(n);
      auto packets = enc->encode_frame(src, force);
      ASSERT_TRUE(packets) << packets.error().display();
      if (!svt) {
        ASSERT_EQ(packets->size(), 1u) << "picture " << n;
      }
      for (const auto& p : *packets) {
        if (!svt) {
          EXPECT_EQ(p.keyframe, force) << "picture " << n;
          EXPECT_EQ(p.timestamp, src.timestamp);
        }
        auto pic = (*dec)->decode_tagged(p.data, 42);
        ASSERT_TRUE(pic) << pic.error().display();
        if (!*pic) continue;
        ++decoded;
        ASSERT_EQ((*pic)->width, W);
        ASSERT_EQ((*pic)->stride, W * 4);
        EXPECT_EQ((*pic)->timestamp, 42u);
        const auto stamp = read_pattern_stamp(*(*pic)->bgra(), W, H, W * 4);
        ASSERT_TRUE(stamp);
        const auto expect = pattern(stamp->frame);
        EXPECT_EQ(stamp->capture_us, expect.timestamp);
        EXPECT_GE(bgra_psnr(*expect.bgra(), *(*pic)->bgra(), W, H, W * 4), 35.0) << "frame " << stamp->frame;
        if (!svt) {
          EXPECT_EQ(stamp->frame, n);
        }
      }
    }
    EXPECT_GE(decoded, svt ? 6 : 12);
    EXPECT_EQ(enc->encoder_name(), c.encoder);
    EXPECT_EQ(enc->frame_path_description(), std::string(c.encoder) + " system-memory NV12 (GPU read-back / swscale)");
  }
}

// The decoder writes its pictures into buffers it gets back: a picture the caller still holds
// must keep its content while later ones come out, and the encoder's reused input must not
// leak one picture into the next.
TEST(Codecs, HeldPicturesKeepTheirContentWhileLaterOnesDecode) {
  const char* name = software_encoder(VideoCodec::H264);
  if (!name) GTEST_SKIP() << "no software H.264 encoder in this build";
  auto enc = encoder(VideoCodec::H264, name);
  auto dec = *FfmpegDecoder::open_software({W, H, 0, 0, VideoCodec::H264, false});
  std::vector<std::pair<std::uint32_t, platform::BgraBuffer>> held;
  for (std::uint32_t n = 0; n < 24; ++n) {
    auto packets = enc->encode_frame(pattern(n), n == 0);
    ASSERT_TRUE(packets && packets->size() == 1) << "picture " << n;
    auto pic = dec->decode((*packets)[0].data);
    ASSERT_TRUE(pic && *pic) << "picture " << n;
    const auto& buf = *std::get_if<platform::BgraBuffer>(&(*pic)->data);
    const auto stamp = read_pattern_stamp(*buf, W, H, W * 4);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->frame, n);
    if (n % 3 == 0) held.emplace_back(n, buf);  // every third picture is kept, the rest let go
  }
  for (const auto& [n, buf] : held) {
    const auto stamp = read_pattern_stamp(*buf, W, H, W * 4);
    ASSERT_TRUE(stamp) << "picture " << n;
    EXPECT_EQ(stamp->frame, n);
    EXPECT_GE(bgra_psnr(*pattern(n).bgra(), *buf, W, H, W * 4), 35.0) << "picture " << n;
  }
}

TEST(Codecs, BadPicturesAreRefusedAndTheEncoderStaysUsable) {
  auto enc = encoder(VideoCodec::H264, software_encoder(VideoCodec::H264), 128, 64);
  struct Bad {
    const char* what;
    VideoFrame frame;
    const char* text;
  };
  auto bgra = [](std::size_t size, std::uint64_t stride, std::uint32_t w, std::uint32_t h) {
    VideoFrame f;
    f.data = std::make_shared<std::vector<std::uint8_t>>(size);
    f.stride = stride;
    f.width = w;
    f.height = h;
    return f;
  };
  VideoFrame gpu;
  gpu.data = std::make_shared<platform::GpuPicture>();
  gpu.width = 128, gpu.height = 64;
  std::vector<Bad> bad;
  bad.push_back({"short buffer", bgra(1000, 400, 100, 3), "BGRA frame buffer too small"});
  bad.push_back({"stride below the width", bgra(1000, 40, 100, 3), "BGRA frame stride shorter than its width"});
  bad.push_back({"no pixels", bgra(1000, 400, 0, 3), "BGRA frame has no pixels"});
  bad.push_back({"unknown gpu kind", std::move(gpu), "GPU frame of unknown type"});
  for (auto& b : bad) {
    auto r = enc->encode_frame(b.frame, false);
    ASSERT_FALSE(r) << b.what;
    EXPECT_EQ(r.error().display(), b.text) << b.what;
  }
  auto ok = enc->encode_frame(bgra(128 * 4 * 64, 512, 128, 64), true);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->size(), 1u);
}

TEST(Codecs, BitrateAndCandidates) {
  auto enc = *FfmpegEncoder::create({W, H, 30, 800, VideoCodec::Hevc, false}, nvenc_default_options());
  EXPECT_EQ(enc->bitrate_kbps(), 1'000u);
  enc->set_bitrate(500);
  EXPECT_EQ(enc->bitrate_kbps(), 1'000u);
  // No hardware encoder opens here: every candidate is tried, Media Foundation's last, and the
  // error returned is the last vendor candidate's (the Windows build has hevc_mf, which fails
  // too, and no hevc_amf).
  auto r = enc->encode_frame(pattern(0), false);
  ASSERT_FALSE(r);
  if (avcodec_find_encoder_by_name("hevc_amf"))
    EXPECT_TRUE(r.error().display().starts_with("avcodec_open2(hevc_amf): ")) << r.error().display();
  else
    EXPECT_EQ(r.error().display(), "device not found: FFmpeg encoder hevc_amf");
  EXPECT_EQ(enc->tried(), (std::vector<std::string>{"hevc_nvenc", "hevc_qsv", "hevc_amf", "hevc_mf"}));
  EXPECT_FALSE(enc->is_open());

  auto x = encoder(VideoCodec::H264, software_encoder(VideoCodec::H264));
  x->set_bitrate(9'000);
  ASSERT_TRUE(x->encode_frame(pattern(0), true));
  EXPECT_EQ(x->context()->bit_rate, 0);  // a software encoder runs by quality
  EXPECT_EQ(x->context()->gop_size, 1'000'000);
  EXPECT_EQ(x->context()->max_b_frames, 0);
  EXPECT_EQ(x->context()->color_range, AVCOL_RANGE_MPEG);

  // Opened and dropped without a picture (a probe, a stream stopped at once): SVT-AV1 would
  // wait forever in its clean-up.
  if (software_encoder(VideoCodec::Av1)) {
    auto av1 = encoder(VideoCodec::Av1, "libsvtav1");
    ASSERT_TRUE(av1->open(nullptr));
    av1.reset();
  }

  auto bad = FfmpegEncoder::create({1281, 720, 60, 20'000, VideoCodec::H264, false}, software("libx264"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid encoder size 1281x720@60");
}

TEST(Codecs, PictureRoutes) {
  using platform::EncoderFramePath;
  struct Case {
    bool bgra, gpu_of_hook;
    EncoderFramePath path;
    PictureRoute route;
  };
  for (const auto& c : std::vector<Case>{
           {true, false, EncoderFramePath::SystemMemory, PictureRoute::Scale},
           {true, false, EncoderFramePath::ZeroCopy, PictureRoute::Scale},  // a webcam picture on NVENC
           {false, true, EncoderFramePath::SystemMemory, PictureRoute::ReadBack},
           {false, true, EncoderFramePath::ZeroCopy, PictureRoute::ZeroCopy},
           {false, false, EncoderFramePath::SystemMemory, PictureRoute::Refused},
           {false, false, EncoderFramePath::ZeroCopy, PictureRoute::Refused},
       })
    EXPECT_EQ(picture_route(c.bgra, c.gpu_of_hook, c.path), c.route) << c.bgra << c.gpu_of_hook << int(c.path);
}

// A GPU back end whose pictures are read back from memory the test fills, with rows longer than
// the picture (as a mapped texture's are).
struct FakeGpuPicture final : platform::GpuPicture {
  VideoFrame copy;
};
class FakeGpu final : public EncoderGpuHook {
public:
  const void* device_of(const platform::GpuPicture& p) const override {
    return dynamic_cast<const FakeGpuPicture*>(&p) ? this : nullptr;
  }
  std::uint32_t vendor_of(const void*) const override { return 0; }
  std::expected<void, PlatformError> prepare_zero_copy(AVCodecContext*, const void*) override {
    return std::unexpected(PlatformError::unsupported("zero-copy"));
  }
  std::expected<GpuConversion, PlatformError> read_back_converted(const platform::GpuPicture& p, AVFrame* frame) override;
  std::expected<VideoFrame, PlatformError> read_back(const platform::GpuPicture& p) override {
    ++read_backs;
    if (fail) return std::unexpected(PlatformError::other("Map(staging): device removed"));
    return static_cast<const FakeGpuPicture&>(p).copy;
  }
  std::expected<void, PlatformError> fill_frame(AVCodecContext*, AVFrame*, const platform::GpuPicture&, std::uint32_t,
                                                std::uint32_t, platform::EncoderFramePath) override {
    return std::unexpected(PlatformError::other("not on the zero-copy path"));
  }
  void reset() override {}
  std::optional<PlatformError> missing_for(const std::string& encoder) const override {
    if (encoder == missing) return PlatformError::other("Media Feature Pack fehlt");
    return std::nullopt;
  }
  int read_backs = 0;
  bool fail = false;
  std::string missing;  // the encoder the system lacks a part for
  // Like a device without a video processor (wine's), unless told otherwise.
  bool can_convert = false;
  int conversions = 0;
  bool conversion_fails = false;
};

// BT.709 in studio range, each chroma sample the mean of its 2 x 2 pixels: the formula itself,
// apart from the scaler the encoder's BGRA route uses.
std::uint8_t studio(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l)); }

// The mapping of an NV12 staging texture holding the picture, its rows `pitch` long.
std::vector<std::uint8_t> mapped_nv12_of(const VideoFrame& bgra, std::uint64_t pitch) {
  const std::uint32_t w = bgra.width, h = bgra.height;
  std::vector<std::uint8_t> m(mapped_nv12_size(pitch, h), 0xEE);
  const auto* px = bgra.bgra()->data();
  auto rgb = [&](std::uint32_t x, std::uint32_t y, int c) { return px[y * bgra.stride + x * 4 + (2 - c)] / 255.0; };
  auto luma = [&](std::uint32_t x, std::uint32_t y) {
    return 0.2126 * rgb(x, y, 0) + 0.7152 * rgb(x, y, 1) + 0.0722 * rgb(x, y, 2);
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) m[y * pitch + x] = studio(16 + 219 * luma(x, y));
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      double cb = 0, cr = 0;
      for (std::uint32_t dy = 0; dy < 2; ++dy)
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const std::uint32_t sx = 2 * x + dx, sy = 2 * y + dy;
          cb += (rgb(sx, sy, 2) - luma(sx, sy)) / 1.8556 / 4;
          cr += (rgb(sx, sy, 0) - luma(sx, sy)) / 1.5748 / 4;
        }
      m[(h + y) * pitch + 2 * x] = studio(128 + 224 * cb);
      m[(h + y) * pitch + 2 * x + 1] = studio(128 + 224 * cr);
    }
  return m;
}

std::expected<GpuConversion, PlatformError> FakeGpu::read_back_converted(const platform::GpuPicture& p,
                                                                         AVFrame* frame) {
  ++conversions;
  if (!can_convert)
    return GpuConversion{PlatformError::os(0x80004002, "ID3D11VideoDevice (no video support): No such interface")};
  if (conversion_fails) return std::unexpected(PlatformError::other("Map(staging): device removed"));
  const VideoFrame& picture = static_cast<const FakeGpuPicture&>(p).copy;
  EXPECT_EQ(frame->width, static_cast<int>(picture.width));
  EXPECT_EQ(frame->height, static_cast<int>(picture.height));
  const std::uint64_t pitch = picture.width + 64;
  const auto mapped = mapped_nv12_of(picture, pitch);
  Yuv420Planes to;
  to.planar = frame->format == AV_PIX_FMT_YUV420P;
  for (int i = 0; i < 3; ++i) to.data[i] = frame->data[i], to.stride[i] = frame->linesize[i];
  if (auto bad = copy_nv12_planes({mapped.data(), pitch, picture.width, picture.height}, to))
    return std::unexpected(PlatformError::other(*bad));
  return GpuConversion{};
}

VideoFrame on_gpu(const VideoFrame& cpu, std::uint64_t pitch) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(pitch * cpu.height, 0xEE);
  for (std::uint32_t y = 0; y < cpu.height; ++y)
    std::memcpy(bytes->data() + y * pitch, cpu.bgra()->data() + y * cpu.stride, cpu.width * 4);
  auto pic = std::make_shared<FakeGpuPicture>();
  pic->copy = cpu;
  pic->copy.data = platform::BgraBuffer(bytes);
  pic->copy.stride = pitch;
  VideoFrame f = cpu;
  f.data = std::shared_ptr<platform::GpuPicture>(pic);
  return f;
}

// Pattern pictures 0 .. count-1 as GPU pictures whose rows are `pitch` long, each encoded into one
// packet that decodes to its picture.
void expect_gpu_pictures_decode(FfmpegEncoder& enc, std::uint32_t count, std::uint64_t pitch) {
  auto dec = *FfmpegDecoder::open_software({W, H, 0, 0, VideoCodec::H264, false});
  for (std::uint32_t n = 0; n < count; ++n) {
    const auto src = pattern(n);
    auto packets = enc.encode_frame(on_gpu(src, pitch), n == 0);
    ASSERT_TRUE(packets) << packets.error().display();
    ASSERT_EQ(packets->size(), 1u);
    EXPECT_EQ((*packets)[0].timestamp, src.timestamp);
    auto pic = dec->decode((*packets)[0].data);
    ASSERT_TRUE(pic && *pic);
    const auto stamp = read_pattern_stamp(*(*pic)->bgra(), W, H, W * 4);
    ASSERT_TRUE(stamp) << "picture " << n;
    EXPECT_EQ(stamp->frame, n);
    EXPECT_GE(bgra_psnr(*src.bgra(), *(*pic)->bgra(), W, H, W * 4), 35.0) << "picture " << n;
  }
}

// While `fail` is set, a picture fails with the stand-in device's error; once it is cleared, the
// next picture encodes.
void expect_one_picture_fails(FfmpegEncoder& enc, bool& fail) {
  fail = true;
  auto failed = enc.encode_frame(on_gpu(pattern(6), W * 4), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Map(staging): device removed");
  fail = false;
  EXPECT_TRUE(enc.encode_frame(on_gpu(pattern(7), W * 4), false));
}

TEST(Codecs, ReadBackPicturesEncodeLikeTheirMemoryCopies) {
  const char* name = software_encoder(VideoCodec::H264);
  if (!name) GTEST_SKIP() << "no software H.264 encoder in this build";
  auto gpu = std::make_shared<FakeGpu>();
  auto enc = *FfmpegEncoder::create({W, H, 30, 4'000, VideoCodec::H264, false}, software(name), gpu);
  expect_gpu_pictures_decode(*enc, 6, W * 4 + 64);
  EXPECT_EQ(gpu->read_backs, 6);
  // A failed read-back is this picture's error; the next one encodes.
  expect_one_picture_fails(*enc, gpu->fail);
  // Rows shorter than the picture's width are refused, not read past.
  auto narrow = on_gpu(pattern(8), W * 4);
  static_cast<FakeGpuPicture&>(*narrow.gpu()).copy.stride = W * 4 - 4;
  auto refused = enc->encode_frame(narrow, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "BGRA frame stride shorter than its width");
}

// An encoder whose system part is missing (Media Foundation on a Windows N edition) says so
// instead of FFmpeg's own failure, and FFmpeg does not try it; others open as before.
TEST(Codecs, AnEncoderTheSystemCannotRunSaysWhatIsMissing) {
  const char* name = software_encoder(VideoCodec::H264);
  if (!name) GTEST_SKIP() << "no software H.264 encoder in this build";
  auto gpu = std::make_shared<FakeGpu>();
  gpu->missing = name;
  auto enc = *FfmpegEncoder::create({W, H, 30, 4'000, VideoCodec::H264, false}, software(name), gpu);
  auto r = enc->encode_frame(pattern(0), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Media Feature Pack fehlt");
  EXPECT_FALSE(enc->is_open());
  gpu->missing = "h264_mf";
  EXPECT_TRUE(enc->encode_frame(pattern(0), true)) << "the hook names another encoder";
}

// GPU pictures for a system-memory encoder come back converted on the GPU; where the device has
// no converter the encoder asks once, then reads its pictures back as BGRA for as long as it is
// open. Both ways the pictures decode to the pattern.
TEST(Codecs, GpuPicturesAreConvertedBeforeTheReadBackWhereTheDeviceCan) {
  const char* name = software_encoder(VideoCodec::H264);
  if (!name) GTEST_SKIP() << "no software H.264 encoder in this build";
  for (bool can_convert : {true, false}) {
    SCOPED_TRACE(can_convert ? "converting device" : "device without a converter");
    auto gpu = std::make_shared<FakeGpu>();
    gpu->can_convert = can_convert;
    auto enc = *FfmpegEncoder::create({W, H, 30, 4'000, VideoCodec::H264, false}, software(name), gpu);
    expect_gpu_pictures_decode(*enc, 5, W * 4 + 32);
    EXPECT_EQ(gpu->conversions, can_convert ? 5 : 1);
    EXPECT_EQ(gpu->read_backs, can_convert ? 0 : 5);
    EXPECT_EQ(enc->frame_path_description(), std::string(name) + " system-memory NV12 (GPU read-back / swscale)");
  }
  // A failed conversion is that picture's error, not the end of the route.
  auto gpu = std::make_shared<FakeGpu>();
  gpu->can_convert = true;
  auto enc = *FfmpegEncoder::create({W, H, 30, 4'000, VideoCodec::H264, false}, software(name), gpu);
  expect_one_picture_fails(*enc, gpu->conversion_fails);
  EXPECT_EQ(gpu->conversions, 2);
  EXPECT_EQ(gpu->read_backs, 0);
}

// A read-back picture of another aspect ratio keeps its shape inside black bars; a memory
// picture is stretched. White pictures show where the content lands.
TEST(Codecs, ReadBackPicturesAreLetterboxedMemoryPicturesStretched) {
  const char* name = software_encoder(VideoCodec::H264);
  if (!name) GTEST_SKIP() << "no software H.264 encoder in this build";
  constexpr std::uint32_t EW = 320, EH = 180, SW = 320, SH = 200;  // fits as 288 x 180 at x 16
  VideoFrame white;
  white.data = std::make_shared<std::vector<std::uint8_t>>(std::size_t{SW} * 4 * SH, 0xFF);
  white.stride = SW * 4, white.width = SW, white.height = SH;
  for (bool via_gpu : {true, false}) {
    SCOPED_TRACE(via_gpu ? "read back" : "memory");
    auto enc = *FfmpegEncoder::create({EW, EH, 30, 4'000, VideoCodec::H264, false}, software(name),
                                      std::make_shared<FakeGpu>());
    auto dec = *FfmpegDecoder::open_software({EW, EH, 0, 0, VideoCodec::H264, false});
    auto packets = enc->encode_frame(via_gpu ? on_gpu(white, SW * 4) : white, true);
    ASSERT_TRUE(packets && packets->size() == 1);
    auto pic = dec->decode((*packets)[0].data);
    ASSERT_TRUE(pic && *pic);
    const auto& px = *(*pic)->bgra();
    auto green = [&](std::uint32_t x, std::uint32_t y) { return px[(std::size_t{y} * EW + x) * 4 + 1]; };
    for (std::uint32_t y : {2u, 90u, 177u}) {
      for (std::uint32_t x : {4u, 12u, 308u, 316u}) {
        if (via_gpu)
          EXPECT_LT(green(x, y), 40) << x << "," << y;
        else
          EXPECT_GT(green(x, y), 215) << x << "," << y;
      }
      for (std::uint32_t x : {20u, 160u, 300u}) EXPECT_GT(green(x, y), 215) << x << "," << y;
    }
  }
}

std::vector<std::vector<std::uint8_t>> h264_stream(std::uint32_t n, std::uint32_t w = W, std::uint32_t h = H) {
  auto enc = encoder(VideoCodec::H264, software_encoder(VideoCodec::H264), w, h);
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto packets = enc->encode_frame(pattern(i, w, h), i == 0);
    if (!packets || packets->empty()) {
      ADD_FAILURE() << "picture " << i << " of " << w << "x" << h << " made no packet"
                    << (packets ? "" : ": " + packets.error().display());
      break;
    }
    out.push_back(std::move((*packets)[0].data));
  }
  return out;
}

// A picture whose row is no whole number of swscale's 8-pixel groups comes out whole: every
// pixel written (opaque) and like the source up to its right edge, in a fresh buffer and in
// one the decoder writes again.
TEST(Codecs, PicturesOfAnyWidthAreWrittenUpToTheirRightEdge) {
  for (auto [w, h] : {std::pair{70u, 40u}, {98u, 56u}, {1366u, 768u}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    const auto stream = h264_stream(3, w, h);
    ASSERT_EQ(stream.size(), 3u);
    auto dec = *FfmpegDecoder::open_software({w, h, 0, 0, VideoCodec::H264, false});
    // The first picture is held: the second goes into a fresh buffer, the third into the second's.
    std::vector<platform::VideoFrame> held;
    for (std::uint32_t n = 0; n < stream.size(); ++n) {
      auto pic = dec->decode(stream[n]);
      ASSERT_TRUE(pic && *pic);
      const auto& f = **pic;
      ASSERT_EQ(f.width, w);
      ASSERT_FALSE(check_bgra_layout(f.width, f.height, f.stride, f.bgra()->size()));
      std::vector<std::uint8_t> rows(std::size_t{w} * 4 * h);
      std::size_t unwritten = 0;
      for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* row = f.bgra()->data() + y * f.stride;
        std::memcpy(rows.data() + std::size_t{y} * w * 4, row, std::size_t{w} * 4);
        for (std::uint32_t x = 0; x < w; ++x) unwritten += row[x * 4 + 3] != 0xFF;
      }
      EXPECT_EQ(unwritten, 0u) << "picture " << n;
      // The right edge alone, so that a few wrong columns do not vanish in a wide picture's mean.
      const std::uint32_t edge = 16;
      std::vector<std::uint8_t> got_edge, want_edge;
      const auto want = pattern(n, w, h);
      for (std::uint32_t y = 0; y < h; ++y) {
        const std::size_t at = (std::size_t{y} * w + (w - edge)) * 4;
        got_edge.insert(got_edge.end(), rows.begin() + at, rows.begin() + at + edge * 4);
        want_edge.insert(want_edge.end(), want.bgra()->begin() + at, want.bgra()->begin() + at + edge * 4);
      }
      EXPECT_GE(bgra_psnr(want_edge, got_edge, edge, h, edge * 4), 30.0) << "picture " << n;
      if (n == 0) held.push_back(f);
    }
  }
}

// A stand-in for the GPU path: `refuse` makes FFmpeg's format choice fail as a driver without
// the profile does; otherwise software pictures count as the hardware's.
class FakeHw final : public DecoderHwHook {
public:
  enum Mode { FailAttach, RefuseFormat, Works };
  explicit FakeHw(Mode m) : mode_(m) {}
  std::expected<void, PlatformError> attach(AVCodecContext* ctx) override {
    if (mode_ == FailAttach) return std::unexpected(PlatformError::other("av_hwdevice_ctx_init(d3d11va): no device"));
    if (mode_ == RefuseFormat)
      ctx->get_format = [](AVCodecContext*, const AVPixelFormat*) { return AV_PIX_FMT_NONE; };
    return {};
  }
  bool is_hw_frame(const AVFrame*) const override { return true; }
  std::expected<std::shared_ptr<platform::GpuPicture>, PlatformError> take_picture(AVFrame*) override {
    return std::make_shared<platform::GpuPicture>();
  }
  std::string description() const override { return "d3d11va on Fake GPU"; }

private:
  Mode mode_;
};

TEST(Codecs, HardwareDecoderSwitchesToSoftwareOnlyBeforeItsFirstPicture) {
  const auto stream = h264_stream(3);
  const StreamParams p{W, H, 0, 0, VideoCodec::H264, false};
  for (auto mode : {FakeHw::FailAttach, FakeHw::RefuseFormat}) {
    auto dec = *FfmpegDecoder::open_hardware(p, std::make_shared<FakeHw>(mode));
    EXPECT_EQ(dec->is_hardware(), mode == FakeHw::RefuseFormat);
    auto pic = dec->decode(stream[0]);
    ASSERT_TRUE(pic) << pic.error().display();
    ASSERT_TRUE(*pic);  // the same packet, decoded by the software replacement
    EXPECT_TRUE((*pic)->bgra());
    EXPECT_FALSE(dec->is_hardware());
    EXPECT_EQ(dec->decoder_name(), "h264 (software)");
  }
  auto hw = *FfmpegDecoder::open_hardware(p, std::make_shared<FakeHw>(FakeHw::Works));
  EXPECT_EQ(hw->decoder_name(), "h264 (d3d11va on Fake GPU)");
  auto first = hw->decode(stream[0]);
  ASSERT_TRUE(first && *first && (*first)->gpu());
  const std::vector<std::uint8_t> junk = {0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF};
  (void)hw->decode(junk);
  EXPECT_TRUE(hw->is_hardware());  // past its first picture it stays what it is
}

TEST(Codecs, DecoderRefusesOversizedPicturesAndSurvivesGarbage) {
  const auto big = h264_stream(1, 640, 480);
  auto dec = *FfmpegDecoder::open_software({W, H, 0, 0, VideoCodec::H264, false});
  auto r = dec->decode(big[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "decoded picture 640x480 does not fit the stream's 320x240");

  const auto stream = h264_stream(2);
  auto sw = *FfmpegDecoder::open_software({W, H, 0, 0, VideoCodec::H264, false});
  std::vector<std::uint8_t> cut(stream[0].begin(), stream[0].begin() + stream[0].size() / 3);
  std::vector<std::uint8_t> noise(4096);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  for (const auto* junk : {&cut, &noise}) (void)sw->decode(*junk);
  (void)sw->decode({});
  auto pic = sw->decode(stream[0]);
  ASSERT_TRUE(pic) << pic.error().display();
  ASSERT_TRUE(*pic);
  EXPECT_EQ(read_pattern_stamp(*(*pic)->bgra(), W, H, W * 4)->frame, 0u);
  auto untagged = sw->decode(stream[1]);
  ASSERT_TRUE(untagged && *untagged);
  EXPECT_EQ((*untagged)->timestamp, 0u);  // packets go in without times
}

}  // namespace
}  // namespace cv::video::ff
