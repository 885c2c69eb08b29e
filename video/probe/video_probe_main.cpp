// video-probe caps
// video-probe encode CODEC OUT [--frames N] [--size WxH] [--fps F] [--keyframes a,b,...] [--raw FILE]
// video-probe decode CODEC IN OUT [--size WxH]
//
// encode writes the stream as the encoder hands it out (Annex-B for H.264 and HEVC; AV1 in an
// IVF file, as its OBUs carry no frame boundaries a reader could find) and prints the encoder, the pictures that came out as keyframes and how many calls gave
// exactly one packet; --raw also writes the BGRA source pictures. decode splits the stream into
// frames (FFmpeg's parser, or the IVF frame headers), decodes each through the back end and writes the BGRA
// pictures back to back.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "video/probe/probe_backend.hpp"
#include "video/test_pattern.hpp"

namespace {

using cv::platform::CodecReport;
using cv::platform::VideoCodec;

std::optional<VideoCodec> parse_codec(std::string_view s) {
  if (s == "h264") return VideoCodec::H264;
  if (s == "hevc") return VideoCodec::Hevc;
  if (s == "av1") return VideoCodec::Av1;
  return std::nullopt;
}

bool parse_u32(std::string_view s, std::uint32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

bool parse_size(std::string_view s, std::uint32_t& w, std::uint32_t& h) {
  const auto x = s.find('x');
  return x != std::string_view::npos && parse_u32(s.substr(0, x), w) && parse_u32(s.substr(x + 1), h);
}

void print_report(const char* what, const CodecReport& r) {
  std::vector<std::string> names;
  for (auto c : r.codecs) names.emplace_back(cv::platform::codec_printed_name(c));
  fmt::print("{}: [{}] max {}x{} fps {} yuv444 {} name \"{}\"\n", what, fmt::join(names, ", "), r.max_width,
             r.max_height, r.max_fps, r.yuv444, r.name);
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string ivf_header(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t frames) {
  std::string s = "DKIF";
  put_le(s, 0, 2);
  put_le(s, 32, 2);
  s += "AV01";
  put_le(s, w, 2);
  put_le(s, h, 2);
  put_le(s, fps, 4);
  put_le(s, 1, 4);
  put_le(s, frames, 4);
  put_le(s, 0, 4);
  return s;
}

int usage() {
  std::fputs("usage: video-probe caps | encode CODEC OUT [--frames N] [--size WxH] [--fps F] [--keyframes a,b]"
             " [--raw FILE] | decode CODEC IN OUT [--size WxH]\n",
             stderr);
  return 2;
}

struct Args {
  std::vector<std::string_view> positional;
  std::uint32_t frames = 120, width = 1280, height = 720, fps = 30;
  std::vector<std::uint32_t> keyframes = {0};
  std::string raw;
};

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 2; i < argc; ++i) {
    const std::string_view s = argv[i];
    const bool has_value = i + 1 < argc;
    if (s == "--frames" && has_value) {
      if (!parse_u32(argv[++i], a.frames)) return std::nullopt;
    } else if (s == "--fps" && has_value) {
      if (!parse_u32(argv[++i], a.fps)) return std::nullopt;
    } else if (s == "--size" && has_value) {
      if (!parse_size(argv[++i], a.width, a.height)) return std::nullopt;
    } else if (s == "--raw" && has_value) {
      a.raw = argv[++i];
    } else if (s == "--keyframes" && has_value) {
      a.keyframes.clear();
      std::string_view list = argv[++i];
      while (!list.empty()) {
        const auto comma = list.find(',');
        std::uint32_t v = 0;
        if (!parse_u32(list.substr(0, comma), v)) return std::nullopt;
        a.keyframes.push_back(v);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      }
    } else if (s.starts_with("--")) {
      return std::nullopt;
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

int encode(cv::platform::VideoBackend& backend, const Args& a) {
  const auto codec = parse_codec(a.positional[0]);
  if (!codec) return usage();
  auto enc = backend.create_memory_encoder({a.width, a.height, a.fps, 8'000, *codec, false});
  if (!enc) {
    fmt::print(stderr, "video-probe: {}\n", enc.error().display());
    return 1;
  }
  std::ofstream out(std::string(a.positional[1]), std::ios::binary);
  const bool ivf = *codec == VideoCodec::Av1;
  if (ivf) out << ivf_header(a.width, a.height, a.fps, a.frames);
  std::ofstream raw;
  if (!a.raw.empty()) raw.open(a.raw, std::ios::binary);
  std::vector<std::uint32_t> keys;
  std::uint32_t single = 0, packets = 0;
  const std::uint64_t interval = 1'000'000 / std::max<std::uint32_t>(a.fps, 1);
  for (std::uint32_t n = 0; n < a.frames; ++n) {
    cv::platform::VideoFrame f;
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(
        cv::video::pattern_frame(a.width, a.height, {n, n * interval}));
    if (raw) raw.write(reinterpret_cast<const char*>(pixels->data()), static_cast<std::streamsize>(pixels->size()));
    f.data = cv::platform::BgraBuffer(std::move(pixels));
    f.stride = std::uint64_t{a.width} * 4;
    f.width = a.width;
    f.height = a.height;
    f.timestamp = n * interval;
    const bool force = std::ranges::find(a.keyframes, n) != a.keyframes.end();
    auto got = (*enc)->encode_frame(f, force);
    if (!got) {
      fmt::print(stderr, "video-probe: picture {}: {}\n", n, got.error().display());
      return 1;
    }
    if (got->size() == 1) ++single;
    for (const auto& p : *got) {
      ++packets;
      if (p.keyframe) keys.push_back(static_cast<std::uint32_t>(p.timestamp / interval));
      if (ivf) {
        std::string head;
        put_le(head, p.data.size(), 4);
        put_le(head, p.timestamp / interval, 8);
        out << head;
      }
      out.write(reinterpret_cast<const char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
    }
  }
  fmt::print("encoder: {}\npath: {}\npackets: {}\none packet per picture: {} of {}\nkeyframes: {}\n",
             (*enc)->encoder_name(), (*enc)->frame_path_description(), packets, single, a.frames,
             fmt::join(keys, ","));
  return out ? 0 : 1;
}

int decode(cv::platform::VideoBackend& backend, const Args& a) {
  const auto codec = parse_codec(a.positional[0]);
  if (!codec || a.positional.size() < 3) return usage();
  std::ifstream in(std::string(a.positional[1]), std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto dec = backend.create_decoder({a.width, a.height, 0, 0, *codec, false});
  if (!dec) {
    fmt::print(stderr, "video-probe: {}\n", dec.error().display());
    return 1;
  }
  const AVCodecID id = *codec == VideoCodec::H264 ? AV_CODEC_ID_H264
                       : *codec == VideoCodec::Hevc ? AV_CODEC_ID_HEVC
                                                    : AV_CODEC_ID_AV1;
  AVCodecParserContext* parser = av_parser_init(id);
  AVCodecContext* pctx = avcodec_alloc_context3(nullptr);
  if (!parser || !pctx) return 1;
  std::ofstream out(std::string(a.positional[2]), std::ios::binary);
  std::uint32_t pictures = 0, errors = 0;
  auto feed = [&](const std::uint8_t* data, int size) {
    if (size <= 0) return;
    auto pic = (*dec)->decode(std::span(data, static_cast<std::size_t>(size)));
    if (!pic) {
      ++errors;
      fmt::print(stderr, "video-probe: {}\n", pic.error().display());
      return;
    }
    if (!*pic || !(*pic)->bgra()) return;
    const auto& b = *(*pic)->bgra();
    for (std::uint32_t y = 0; y < (*pic)->height; ++y)
      out.write(reinterpret_cast<const char*>(b.data() + y * (*pic)->stride),
                static_cast<std::streamsize>(std::size_t{(*pic)->width} * 4));
    ++pictures;
  };
  if (*codec == VideoCodec::Av1) {
    std::size_t at = 32;
    auto le = [&](std::size_t off, int n) {
      std::uint64_t v = 0;
      for (int i = 0; i < n; ++i) v |= std::uint64_t{bytes[off + i]} << (8 * i);
      return v;
    };
    if (bytes.size() < 32 || std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) != "DKIF") {
      std::fputs("video-probe: not an IVF file\n", stderr);
      return 1;
    }
    while (at + 12 <= bytes.size()) {
      const std::uint64_t size = le(at, 4);
      at += 12;
      if (size > bytes.size() - at) break;
      feed(bytes.data() + at, static_cast<int>(size));
      at += size;
    }
  }
  std::size_t pos = 0;
  while (*codec != VideoCodec::Av1) {
    std::uint8_t* frame = nullptr;
    int frame_size = 0;
    const int left = static_cast<int>(bytes.size() - pos);
    const int used = av_parser_parse2(parser, pctx, &frame, &frame_size, left ? bytes.data() + pos : nullptr, left,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) break;
    pos += static_cast<std::size_t>(used);
    feed(frame, frame_size);
    if (left == 0) break;
  }
  av_parser_close(parser);
  avcodec_free_context(&pctx);
  fmt::print("decoder: {}\npictures: {}\nerrors: {}\n", (*dec)->decoder_name(), pictures, errors);
  return errors == 0 && out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view cmd = argv[1];
  auto args = parse(argc, argv);
  if (!args) return usage();
  auto backend = cv::video::probe::make_backend();
  if (cmd == "caps") {
    print_report("encode", backend->encoder_capabilities());
    print_report("decode", backend->decoder_capabilities());
    return 0;
  }
  if (cmd == "encode" && args->positional.size() == 2) return encode(*backend, *args);
  if (cmd == "decode") return decode(*backend, *args);
  return usage();
}
