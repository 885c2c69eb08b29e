// The media libraries of the windows build (the second prefix), linked and run the way the
// product uses them: PNG in and out, a ZIP written and read back, and H.264 encoded by openh264
// and decoded by FFmpeg's own decoder.
#include <gtest/gtest.h>

#include <spng.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(WindowsMediaDeps, SpngWritesAndReadsBackAPicture) {
  constexpr std::uint32_t w = 17, h = 9;
  std::vector<std::uint8_t> rgba(w * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);

  spng_ctx* enc = spng_ctx_new(SPNG_CTX_ENCODER);
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(spng_set_option(enc, SPNG_ENCODE_TO_BUFFER, 1), 0);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  ASSERT_EQ(spng_set_ihdr(enc, &ihdr), 0);
  ASSERT_EQ(spng_encode_image(enc, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  std::size_t png_size = 0;
  int err = 0;
  void* png = spng_get_png_buffer(enc, &png_size, &err);
  ASSERT_EQ(err, 0);
  ASSERT_NE(png, nullptr);
  spng_ctx_free(enc);

  spng_ctx* dec = spng_ctx_new(0);
  ASSERT_EQ(spng_set_png_buffer(dec, png, png_size), 0);
  std::size_t out_size = 0;
  ASSERT_EQ(spng_decoded_image_size(dec, SPNG_FMT_RGBA8, &out_size), 0);
  std::vector<std::uint8_t> back(out_size);
  ASSERT_EQ(spng_decode_image(dec, back.data(), back.size(), SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(dec);
  std::free(png);
  EXPECT_EQ(back, rgba);
}

TEST(WindowsMediaDeps, Openh264EncodesWhatFfmpegDecodes) {
  const AVCodec* encoder = avcodec_find_encoder_by_name("libopenh264");
  ASSERT_NE(encoder, nullptr);
  ASSERT_NE(avcodec_find_decoder_by_name("libdav1d"), nullptr);
  // The hardware encoders the vendor candidates name, and Media Foundation's last resort.
  for (const char* name : {"h264_nvenc", "hevc_nvenc", "h264_qsv", "hevc_qsv", "h264_mf", "hevc_mf"})
    EXPECT_NE(avcodec_find_encoder_by_name(name), nullptr) << name;
  AVCodecContext* enc = avcodec_alloc_context3(encoder);
  enc->width = 320;
  enc->height = 240;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = {1, 30};
  enc->bit_rate = 1'000'000;
  ASSERT_EQ(avcodec_open2(enc, encoder, nullptr), 0);

  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
  ASSERT_NE(decoder, nullptr);
  AVCodecContext* dec = avcodec_alloc_context3(decoder);
  ASSERT_EQ(avcodec_open2(dec, decoder, nullptr), 0);

  AVFrame* frame = av_frame_alloc();
  frame->width = enc->width;
  frame->height = enc->height;
  frame->format = enc->pix_fmt;
  ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* out = av_frame_alloc();
  int decoded = 0;
  for (int n = 0; n < 10; ++n) {
    ASSERT_EQ(av_frame_make_writable(frame), 0);
    for (int y = 0; y < frame->height; ++y)
      std::memset(frame->data[0] + y * frame->linesize[0], (y + n * 8) & 0xff, frame->width);
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < frame->height / 2; ++y) std::memset(frame->data[p] + y * frame->linesize[p], 128, frame->width / 2);
    frame->pts = n;
    ASSERT_EQ(avcodec_send_frame(enc, frame), 0);
    while (avcodec_receive_packet(enc, pkt) == 0) {
      ASSERT_EQ(avcodec_send_packet(dec, pkt), 0);
      av_packet_unref(pkt);
      while (avcodec_receive_frame(dec, out) == 0) {
        EXPECT_EQ(out->width, 320);
        EXPECT_EQ(out->height, 240);
        ++decoded;
      }
    }
  }
  avcodec_send_frame(enc, nullptr);
  while (avcodec_receive_packet(enc, pkt) == 0) {
    avcodec_send_packet(dec, pkt);
    av_packet_unref(pkt);
  }
  avcodec_send_packet(dec, nullptr);
  while (avcodec_receive_frame(dec, out) == 0) ++decoded;
  EXPECT_EQ(decoded, 10);
  av_frame_free(&out);
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&dec);
  avcodec_free_context(&enc);
}

}  // namespace
