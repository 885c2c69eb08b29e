#include "video/negotiate.hpp"

#include <gtest/gtest.h>

namespace cv::video {
namespace {

using C = VideoCodec;

CodecReport caps(std::vector<C> codecs, std::uint32_t w = 0, std::uint32_t h = 0, std::uint32_t fps = 0,
                 bool yuv444 = false) {
  return {std::move(codecs), yuv444, w, h, fps, {}};
}

TEST(Negotiation, CodecChoiceAndWarnings) {
  struct Case {
    const char* what;
    CodecReport enc, dec;
    StreamRequest req;
    C codec;
    bool yuv444;
    std::uint32_t w, h, fps, kbps;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"hevc first without a preference", caps({C::Hevc, C::H264}), caps({C::H264, C::Hevc}), {2560, 1440, 60},
       C::Hevc, false, 2560, 1440, 60, 30'000, {}},
      {"preferred av1 missing", caps({C::Hevc, C::H264}), caps({C::H264, C::Hevc}), {2560, 1440, 60, C::Av1},
       C::Hevc, false, 2560, 1440, 60, 30'000, {"preferred codec Av1 not available on both ends, using Hevc"}},
      {"preferred h264 kept", caps({C::Hevc, C::H264}), caps({C::H264, C::Hevc}), {2560, 1440, 60, C::H264},
       C::H264, false, 2560, 1440, 60, 45'000, {}},
      {"av1 factor", caps({C::Av1}), caps({C::Av1}), {2560, 1440, 60}, C::Av1, false, 2560, 1440, 60, 21'000, {}},
      {"240 fps hevc", caps({C::Hevc}), caps({C::Hevc}), {2560, 1440, 240}, C::Hevc, false, 2560, 1440, 240,
       120'000, {}},
      {"444 only with hevc", caps({C::Av1}, 0, 0, 0, true), caps({C::Av1}, 0, 0, 0, true),
       {1920, 1080, 60, std::nullopt, true}, C::Av1, false, 1920, 1080, 60, 11'812,
       {"4:4:4 requested but not granted: 4:4:4 is only used with HEVC (negotiated Av1); using 4:2:0"}},
      {"444 encoder lacks it", caps({C::Hevc}), caps({C::Hevc}, 0, 0, 0, true), {1920, 1080, 60, std::nullopt, true},
       C::Hevc, false, 1920, 1080, 60, 16'875,
       {"4:4:4 requested but not granted: the encoder cannot produce 4:4:4; using 4:2:0"}},
      {"444 decoder lacks it", caps({C::Hevc}, 0, 0, 0, true), caps({C::Hevc}), {1920, 1080, 60, std::nullopt, true},
       C::Hevc, false, 1920, 1080, 60, 16'875,
       {"4:4:4 requested but not granted: the decoder cannot decode 4:4:4; using 4:2:0"}},
      {"444 granted", caps({C::Hevc}, 0, 0, 0, true), caps({C::Hevc}, 0, 0, 0, true),
       {1920, 1080, 60, std::nullopt, true}, C::Hevc, true, 1920, 1080, 60, 16'875, {}},
      {"both limits", caps({C::Hevc}, 3840, 2160), caps({C::Hevc}), {5120, 2880, 60}, C::Hevc, false, 3840, 2160, 60,
       67'500, {"size reduced from 5120x2880 to 3840x2160 (limits 3840x2160)"}},
      {"h264 caps at 4096", caps({C::H264}), caps({C::H264}), {5120, 2880, 30}, C::H264, false, 4096, 2304, 30,
       57'600, {"size reduced from 5120x2880 to 4096x2304 (limits 4096x4096)"}},
      {"hevc 8k unlimited", caps({C::Hevc}), caps({C::Hevc}), {7680, 4320, 30}, C::Hevc, false, 7680, 4320, 30,
       135'000, {}},
      {"width limit only", caps({C::Hevc}, 2000, 0), caps({C::Hevc}), {3000, 1000, 30}, C::Hevc, false, 2000, 666, 30,
       8'000, {"size reduced from 3000x1000 to 2000x666 (limits 2000x-)"}},
      {"odd size", caps({C::Hevc}), caps({C::Hevc}), {1921, 1081, 60}, C::Hevc, false, 1920, 1080, 60, 16'875,
       {"size rounded to even 1920x1080"}},
      {"fps limit", caps({C::Hevc}, 0, 0, 240), caps({C::Hevc}, 0, 0, 120), {1920, 1080, 144}, C::Hevc, false, 1920,
       1080, 120, 33'750, {"fps reduced from 144 to 120 (encoder/decoder limit)"}},
      {"no fps limits", caps({C::Hevc}), caps({C::Hevc}), {1920, 1080, 144}, C::Hevc, false, 1920, 1080, 144, 40'500,
       {}},
      {"explicit low bitrate", caps({C::Hevc}), caps({C::Hevc}), {1920, 1080, 60, std::nullopt, false, 500}, C::Hevc,
       false, 1920, 1080, 60, 1'000, {}},
      {"explicit high bitrate", caps({C::Hevc}), caps({C::Hevc}), {1920, 1080, 60, std::nullopt, false, 400'000},
       C::Hevc, false, 1920, 1080, 60, 300'000, {}},
      {"automatic floor", caps({C::Hevc}), caps({C::Hevc}), {640, 360, 30}, C::Hevc, false, 640, 360, 30, 8'000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = negotiate_stream(c.enc, c.dec, c.req);
    ASSERT_TRUE(r) << display(r.error());
    EXPECT_EQ(r->codec, c.codec);
    EXPECT_EQ(r->yuv444, c.yuv444);
    EXPECT_EQ(r->width, c.w);
    EXPECT_EQ(r->height, c.h);
    EXPECT_EQ(r->fps, c.fps);
    EXPECT_EQ(r->bitrate_kbps, c.kbps);
    EXPECT_EQ(r->warnings, c.warnings);
  }
}

TEST(Negotiation, Refusals) {
  struct Case {
    const char* what;
    CodecReport enc, dec;
    StreamRequest req;
    NegotiationError error;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"zero fps before an empty list", caps({}), caps({}), {1920, 1080, 0}, NegotiationError::InvalidRequest,
       "requested stream has zero size or zero fps"},
      {"no encoder", caps({}), caps({C::H264}), {1920, 1080, 60}, NegotiationError::NoEncoder,
       "the capturing device has no usable hardware video encoder"},
      {"no decoder", caps({C::H264}), caps({}), {1920, 1080, 60}, NegotiationError::NoDecoder,
       "the viewing device cannot decode any video codec"},
      {"values outside the codecs", caps({static_cast<C>(0), static_cast<C>(4)}), caps({C::H264}), {1920, 1080, 60},
       NegotiationError::NoCommonCodec, "no codec is supported by both encoder and decoder"},
      {"a one-pixel limit", caps({C::Hevc}, 1, 1), caps({C::Hevc}), {1920, 1080, 60},
       NegotiationError::InvalidRequest, "requested stream has zero size or zero fps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = negotiate_stream(c.enc, c.dec, c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(display(r.error()), c.text);
  }
}

}  // namespace
}  // namespace cv::video
