#include "platform-windows/video/backend.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "platform-windows/video/capture.hpp"
#include "platform-windows/video/dxgi.hpp"
#include "platform-windows/video/viewer.hpp"
#include "video/codec/decoder.hpp"
#include "video/codec/encoder.hpp"
#include "video/codec/ff.hpp"

namespace cv::platform::win::video {
namespace {

namespace cvv = ::cv::video;
constexpr std::string_view kLog = "video::windows_backend";

// What the encoder asks of a GPU picture. The GPU conversion routes (zero-copy into NVENC's
// pool, read-back through a staging texture) are refused until they are built, so an encoder
// on a device fails over to the next candidate.
class D3d11EncoderHook final : public cvv::ff::EncoderGpuHook {
public:
  const void* device_of(const GpuPicture& p) const override {
    auto* f = dynamic_cast<const D3d11Frame*>(&p);
    return f ? f->device.get() : nullptr;
  }
  std::uint32_t vendor_of(const void* device) const override {
    return device_vendor(static_cast<ID3D11Device*>(const_cast<void*>(device)));
  }
  std::expected<void, PlatformError> prepare_zero_copy(AVCodecContext*, const void*) override {
    return std::unexpected(PlatformError::unsupported("zero-copy D3D11 encoding"));
  }
  std::expected<void, PlatformError> fill_frame(AVCodecContext*, AVFrame*, const GpuPicture&, std::uint32_t,
                                                std::uint32_t, EncoderFramePath) override {
    return std::unexpected(PlatformError::unsupported("GPU read-back of captured pictures"));
  }
  void reset() override {}
};

// The decoder profiles that count for each codec, in probe order.
struct Profile {
  VideoCodec codec;
  GUID guid;
};
const Profile kProfiles[] = {
    {VideoCodec::Hevc, {0x5b11d51b, 0x2f4c, 0x4452, {0xbc, 0xc3, 0x09, 0xf2, 0xa1, 0x16, 0x0c, 0xc0}}},
    {VideoCodec::Av1, {0xb8be4ccb, 0xcf53, 0x46ba, {0x8d, 0x59, 0xd6, 0xb8, 0xa6, 0xda, 0x5d, 0x2a}}},
    {VideoCodec::H264, {0x1b81be68, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}}},
};

const std::pair<std::uint32_t, std::uint32_t> kSizes[] = {{8192, 4320}, {7680, 4320}, {5120, 2880}, {4096, 2304},
                                                          {3840, 2160}};

bool hardware_adapter(IDXGIAdapter1* a) {
  DXGI_ADAPTER_DESC1 d{};
  return SUCCEEDED(a->GetDesc1(&d)) && (d.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) == 0;
}

}  // namespace

CodecReport probe_encoder_capabilities() {
  cvv::ff::ffmpeg_init();
  struct Found {
    std::string description;
    std::vector<std::pair<VideoCodec, std::string>> codecs;
    std::pair<std::uint32_t, std::uint32_t> max{0, 0};
  };
  std::optional<Found> best;
  auto hook = std::make_shared<D3d11EncoderHook>();
  for (std::uint32_t i = 0; i < 8; ++i) {
    auto adapter = adapter_by_index(i);
    if (!adapter) break;
    if (!hardware_adapter(adapter->get())) continue;
    auto dev = create_d3d11_device(adapter->get());
    if (!dev) continue;
    Found f;
    f.description = dev->adapter_description;
    auto opens = [&](VideoCodec c, std::uint32_t w, std::uint32_t h) -> std::optional<std::string> {
      auto e = cvv::ff::FfmpegEncoder::create({w, h, 60, 20'000, c, false}, cvv::nvenc_default_options(), hook);
      if (!e || !(*e)->open(dev->device.get())) return std::nullopt;
      return (*e)->encoder_name();
    };
    for (auto c : {VideoCodec::Hevc, VideoCodec::Av1, VideoCodec::H264}) {
      auto name = opens(c, 1280, 720);
      if (!name) continue;
      f.codecs.emplace_back(c, *name);
      std::pair<std::uint32_t, std::uint32_t> size{1280, 720};
      for (auto [w, h] : kSizes)
        if (opens(c, w, h)) {
          size = {w, h};
          break;
        }
      if (std::uint64_t{size.first} * size.second > std::uint64_t{f.max.first} * f.max.second) f.max = size;
    }
    const auto area = [](const Found& x) { return std::uint64_t{x.max.first} * x.max.second; };
    if (!f.codecs.empty() && (!best || f.codecs.size() > best->codecs.size() ||
                              (f.codecs.size() == best->codecs.size() && area(f) >= area(*best))))
      best = std::move(f);
  }
  CodecReport r;
  if (!best) return r;
  for (const auto& [c, name] : best->codecs) r.codecs.push_back(c);
  std::tie(r.max_width, r.max_height) = best->max;
  r.max_fps = 240;
  r.name = best->codecs.front().second + " on " + best->description;
  return r;
}

CodecReport probe_decoder_capabilities() {
  struct Found {
    std::vector<std::pair<VideoCodec, std::pair<std::uint32_t, std::uint32_t>>> codecs;
  };
  std::optional<Found> best;
  for (std::uint32_t i = 0; i < 8; ++i) {
    auto adapter = adapter_by_index(i);
    if (!adapter) break;
    if (!hardware_adapter(adapter->get())) continue;
    auto dev = create_d3d11_device(adapter->get());
    if (!dev) continue;
    auto video = dev->device.as<ID3D11VideoDevice>();
    if (!video) continue;
    std::vector<GUID> profiles;
    for (UINT p = 0, n = video->GetVideoDecoderProfileCount(); p < n; ++p) {
      GUID g{};
      if (SUCCEEDED(video->GetVideoDecoderProfile(p, &g))) profiles.push_back(g);
    }
    Found f;
    for (const auto& pr : kProfiles) {
      if (std::ranges::find_if(profiles, [&](const GUID& g) { return IsEqualGUID(g, pr.guid); }) == profiles.end())
        continue;
      BOOL ok = FALSE;
      if (FAILED(video->CheckVideoDecoderFormat(&pr.guid, DXGI_FORMAT_NV12, &ok)) || !ok) continue;
      std::pair<std::uint32_t, std::uint32_t> size{1920, 1080};
      for (auto [w, h] : kSizes) {
        D3D11_VIDEO_DECODER_DESC d{pr.guid, w, h, DXGI_FORMAT_NV12};
        UINT count = 0;
        if (SUCCEEDED(video->GetVideoDecoderConfigCount(&d, &count)) && count > 0) {
          size = {w, h};
          break;
        }
      }
      f.codecs.emplace_back(pr.codec, size);
    }
    if (!best || f.codecs.size() >= best->codecs.size()) best = std::move(f);
  }
  CodecReport r;
  if (!best || best->codecs.empty()) return r;
  auto size = best->codecs.front().second;
  for (const auto& [c, s] : best->codecs) {
    r.codecs.push_back(c);
    if (c == VideoCodec::Hevc) size = s;
  }
  std::tie(r.max_width, r.max_height) = size;
  return r;
}

CodecReport WinVideoBackend::encoder_capabilities() {
  std::lock_guard lk(enc_mu_);
  if (!enc_) enc_ = probe_encoder_capabilities();
  return *enc_;
}

CodecReport WinVideoBackend::decoder_capabilities() {
  std::lock_guard lk(dec_mu_);
  if (!dec_) dec_ = probe_decoder_capabilities();
  return *dec_;
}

std::expected<std::unique_ptr<VideoCapture>, PlatformError> WinVideoBackend::create_capture() {
  return std::make_unique<DxgiCapture>(screens_);
}

std::expected<std::unique_ptr<VideoEncoder>, PlatformError> WinVideoBackend::create_encoder(
    const StreamParams& params, std::string_view adapter_name) {
  CV_LOG_INFO(kLog, fmt::format("creating {} encoder for capture adapter '{}'", codec_printed_name(params.codec),
                                adapter_name));
  return create_memory_encoder(params);
}

std::expected<std::unique_ptr<VideoEncoder>, PlatformError> WinVideoBackend::create_memory_encoder(
    const StreamParams& params) {
  auto e = cvv::ff::FfmpegEncoder::create(params, cvv::nvenc_default_options(), std::make_shared<D3d11EncoderHook>());
  if (!e) return std::unexpected(std::move(e.error()));
  return std::unique_ptr<VideoEncoder>(std::move(*e));
}

std::expected<std::unique_ptr<VideoDecoder>, PlatformError> WinVideoBackend::create_decoder(
    const StreamParams& params) {
  // The D3D11VA path is not built yet: the hardware decoder falls back to software by itself.
  auto d = cvv::ff::FfmpegDecoder::open_hardware(params, nullptr);
  if (!d) return std::unexpected(std::move(d.error()));
  return std::unique_ptr<VideoDecoder>(std::move(*d));
}

std::expected<std::unique_ptr<VideoPresenter>, PlatformError> WinVideoBackend::create_presenter(
    const ViewerPlacement& placement) {
  // Without the decoder's D3D11 path there is no device to share yet: the window makes its own.
  return start_video_window(placement, nullptr);
}

std::expected<std::unique_ptr<VideoDecoder>, PlatformError> WinVideoBackend::create_software_decoder(
    const StreamParams& params) {
  auto d = cvv::ff::FfmpegDecoder::open_software(params);
  if (!d) return std::unexpected(std::move(d.error()));
  return std::unique_ptr<VideoDecoder>(std::move(*d));
}

}  // namespace cv::platform::win::video
