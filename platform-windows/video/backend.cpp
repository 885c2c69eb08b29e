#include "platform-windows/video/backend.hpp"

#include <fmt/format.h>

#include <d3d10.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_d3d11va.h>
}

#include "base/log.hpp"
#include "platform-windows/camera/media_foundation.hpp"
#include "platform-windows/video/capture.hpp"
#include "platform-windows/video/convert.hpp"
#include "platform-windows/video/dxgi.hpp"
#include "platform-windows/video/video_logic.hpp"
#include "platform-windows/video/viewer.hpp"
#include "video/bgra.hpp"
#include "video/codec/decoder.hpp"
#include "video/codec/encoder.hpp"
#include "video/codec/ff.hpp"
#include "video/geometry.hpp"
#include "video/nv12.hpp"

namespace cv::platform::win::video {
namespace {

namespace cvv = ::cv::video;
constexpr std::string_view kBackendLog = "video::windows_backend";
static_assert(kDecoderBindFlags == (D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE));
static_assert(kEncoderPoolBindFlags == (D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE));
static_assert(kDxgiBgra == DXGI_FORMAT_B8G8R8A8_UNORM && kDxgiNv12 == DXGI_FORMAT_NV12);

// The converter of the read-back: the picture made NV12 of the encoder's size by the video
// processor on the picture's own device, then copied into a texture the CPU can map.
struct ReadBackConverter {
  Com<ID3D11Device> device;
  std::uint32_t in_w = 0, in_h = 0;
  Com<ID3D11Texture2D> target;   // NV12 render target of the encoder's size
  Com<ID3D11Texture2D> staging;  // NV12, readable by the CPU
  VideoProcessorConverter processor;
};

std::expected<Com<ID3D11Texture2D>, PlatformError> create_nv12_texture(ID3D11Device* device, std::uint32_t width,
                                                                      std::uint32_t height, D3D11_USAGE usage,
                                                                      UINT bind_flags, UINT cpu_access) {
  const auto d = texture_desc(width, height, DXGI_FORMAT_NV12, bind_flags, usage, cpu_access);
  Com<ID3D11Texture2D> t;
  if (HRESULT hr = device->CreateTexture2D(&d, nullptr, t.put()); FAILED(hr))
    return std::unexpected(hr_error("CreateTexture2D(NV12)", hr));
  if (!t) return std::unexpected(PlatformError::other("null texture"));
  return t;
}

std::expected<ReadBackConverter, PlatformError> create_read_back_converter(const D3d11Frame& picture,
                                                                          ID3D11DeviceContext* context,
                                                                          std::uint32_t width, std::uint32_t height) {
  ReadBackConverter c;
  auto processor = create_video_processor(picture.device.get(), context, ColorConversion::BgraToNv12, picture.width,
                                          picture.height, width, height);
  if (!processor) return std::unexpected(std::move(processor.error()));
  auto target = create_nv12_texture(picture.device.get(), width, height, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
  if (!target) return std::unexpected(std::move(target.error()));
  auto staging =
      create_nv12_texture(picture.device.get(), width, height, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
  if (!staging) return std::unexpected(std::move(staging.error()));
  c.device = picture.device;
  c.in_w = picture.width;
  c.in_h = picture.height;
  c.target = std::move(*target);
  c.staging = std::move(*staging);
  c.processor = std::move(*processor);
  return c;
}

// The picture letterboxed into the converter's NV12 target as on the zero-copy route, copied to
// the staging texture and its planes read into `frame` (NV12, or planar 4:2:0 with the chroma
// pairs split).
std::expected<void, PlatformError> read_back_frame(ReadBackConverter& c, ID3D11DeviceContext* context,
                                                   const D3d11Frame& picture, AVFrame* frame, std::uint32_t width,
                                                   std::uint32_t height) {
  if (auto b = video_processor_blt(c.processor, picture.texture.get(), picture.array_slice, c.target.get(), 0,
                                   cvv::fit_rect(picture.width, picture.height, width, height));
      !b)
    return b;
  context->CopyResource(c.staging.get(), c.target.get());
  D3D11_MAPPED_SUBRESOURCE m{};
  if (HRESULT hr = context->Map(c.staging.get(), 0, D3D11_MAP_READ, 0, &m); FAILED(hr))
    return std::unexpected(hr_error("Map(staging)", hr));
  cvv::Yuv420Planes to;
  to.planar = frame->format == AV_PIX_FMT_YUV420P;
  for (int p = 0; p < 3; ++p) to.data[p] = frame->data[p], to.stride[p] = frame->linesize[p];
  // The staging texture has the encoder's height, so its chroma rows start at pitch x height.
  const auto bad =
      cvv::copy_nv12_planes({static_cast<const std::uint8_t*>(m.pData), m.RowPitch, width, height}, to);
  context->Unmap(c.staging.get(), 0);
  if (bad) return std::unexpected(PlatformError::other("mapped NV12 staging texture: " + *bad));
  return {};
}

// A captured BGRA picture that lies inside its texture, with its device's immediate context.
struct ReadablePicture {
  const D3d11Frame* frame;
  Com<ID3D11DeviceContext> context;
  D3D11_TEXTURE2D_DESC desc;
};
std::expected<ReadablePicture, PlatformError> readable_picture(const GpuPicture& p) {
  auto* f = dynamic_cast<const D3d11Frame*>(&p);
  if (!f || !f->device) return std::unexpected(PlatformError::other("GPU frame of unknown type"));
  if (f->format != DXGI_FORMAT_B8G8R8A8_UNORM)
    return std::unexpected(
        PlatformError::other(fmt::format("GPU read-back of DXGI_FORMAT({}) pictures is not supported", f->format)));
  auto desc = picture_texture(*f);
  if (!desc) return std::unexpected(std::move(desc.error()));
  Com<ID3D11DeviceContext> ctx;
  f->device->GetImmediateContext(ctx.put());
  if (!ctx) return std::unexpected(PlatformError::os(0, "GetImmediateContext: no context"));
  return ReadablePicture{f, std::move(ctx), *desc};
}

// What the encoder asks of a GPU picture. NVENC on the capture's device takes captured textures
// converted by the video processor straight into its own frame pool; other encoders get them
// converted to NV12 on the GPU and read back through a staging texture, or, where the device has
// no video processor, read back as BGRA for the encoder's scaler.
class D3d11EncoderHook final : public cvv::ff::EncoderGpuHook {
public:
  const void* device_of(const GpuPicture& p) const override {
    auto* f = dynamic_cast<const D3d11Frame*>(&p);
    return f ? f->device.get() : nullptr;
  }
  std::uint32_t vendor_of(const void* device) const override {
    return device_vendor(static_cast<ID3D11Device*>(const_cast<void*>(device)));
  }
  std::expected<void, PlatformError> prepare_zero_copy(AVCodecContext* ctx, const void* device) override;
  std::expected<cvv::ff::GpuConversion, PlatformError> read_back_converted(const GpuPicture& p,
                                                                          AVFrame* frame) override;
  std::expected<VideoFrame, PlatformError> read_back(const GpuPicture& p) override;
  std::expected<void, PlatformError> fill_frame(AVCodecContext* ctx, AVFrame* frame, const GpuPicture& p,
                                                std::uint32_t width, std::uint32_t height, EncoderFramePath) override;
  // FFmpeg's Media Foundation encoders load mfplat.dll as they open; Windows N editions have it
  // only with the Media Feature Pack.
  std::optional<PlatformError> missing_for(const std::string& encoder) const override {
    if (encoder.ends_with("_mf") && !mf::platform_present()) return PlatformError::other(std::string(mf::kMissing));
    return std::nullopt;
  }
  void reset() override {
    staging_ = {};
    staging_device_ = {};
    staging_w_ = staging_h_ = 0;
    zero_copy_.reset();
    read_back_.reset();
  }

private:
  Com<ID3D11Texture2D> staging_;
  Com<ID3D11Device> staging_device_;
  std::uint32_t staging_w_ = 0, staging_h_ = 0;
  std::shared_ptr<std::vector<std::uint8_t>> buffer_;
  std::optional<VideoProcessorConverter> zero_copy_;  // made for one input size, on the encoder's device
  std::optional<ReadBackConverter> read_back_;        // made for one input size, on the picture's device
};

// The D3D11VA device context of a device; FFmpeg keeps its own reference to the device.
std::expected<AVBufferRef*, PlatformError> d3d11va_device_context(ID3D11Device* device) {
  AVBufferRef* hw = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_D3D11VA);
  if (!hw) return std::unexpected(PlatformError::other("av_hwdevice_ctx_alloc failed"));
  device->AddRef();  // released with the context
  static_cast<AVD3D11VADeviceContext*>(reinterpret_cast<AVHWDeviceContext*>(hw->data)->hwctx)->device = device;
  if (int rc = av_hwdevice_ctx_init(hw); rc < 0) {
    av_buffer_unref(&hw);
    return std::unexpected(cvv::ff::step_error("av_hwdevice_ctx_init(d3d11va)", rc));
  }
  return hw;
}

void protect_multithreaded(ID3D11DeviceContext* context) {
  Com<ID3D10Multithread> mt;
  if (SUCCEEDED(context->QueryInterface(__uuidof(ID3D10Multithread), reinterpret_cast<void**>(mt.put()))) && mt)
    mt->SetMultithreadProtected(TRUE);
}

std::expected<void, PlatformError> D3d11EncoderHook::prepare_zero_copy(AVCodecContext* ctx, const void* device) {
  auto* dev = static_cast<ID3D11Device*>(const_cast<void*>(device));
  if (!dev) return std::unexpected(PlatformError::other("zero-copy encoding without a device"));
  Com<ID3D11DeviceContext> immediate;
  dev->GetImmediateContext(immediate.put());
  if (!immediate) return std::unexpected(PlatformError::os(0, "GetImmediateContext: no context"));
  // The capture thread and FFmpeg use the device at once.
  protect_multithreaded(immediate.get());
  auto hw = d3d11va_device_context(dev);
  if (!hw) return std::unexpected(std::move(hw.error()));
  AVBufferRef* frames = av_hwframe_ctx_alloc(*hw);
  if (!frames) {
    av_buffer_unref(&*hw);
    return std::unexpected(PlatformError::other("av_hwframe_ctx_alloc failed"));
  }
  auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
  fc->format = AV_PIX_FMT_D3D11;
  fc->sw_format = AV_PIX_FMT_NV12;
  fc->width = ctx->width;
  fc->height = ctx->height;
  fc->initial_pool_size = 0;
  // The video processor renders into the pool's textures.
  static_cast<AVD3D11VAFramesContext*>(fc->hwctx)->BindFlags = kEncoderPoolBindFlags;
  if (int rc = av_hwframe_ctx_init(frames); rc < 0) {
    av_buffer_unref(&frames);
    av_buffer_unref(&*hw);
    return std::unexpected(cvv::ff::step_error("av_hwframe_ctx_init", rc));
  }
  ctx->pix_fmt = AV_PIX_FMT_D3D11;
  ctx->hw_frames_ctx = frames;
  ctx->hw_device_ctx = *hw;
  return {};
}

std::expected<void, PlatformError> D3d11EncoderHook::fill_frame(AVCodecContext* ctx, AVFrame* frame,
                                                                const GpuPicture& p, std::uint32_t width,
                                                                std::uint32_t height, EncoderFramePath) {
  auto* f = dynamic_cast<const D3d11Frame*>(&p);
  if (!f || !f->device) return std::unexpected(PlatformError::other("GPU frame of unknown type"));
  if (!ctx->hw_frames_ctx) return std::unexpected(PlatformError::other("zero-copy encoder without a frame pool"));
  auto* fc = reinterpret_cast<AVHWFramesContext*>(ctx->hw_frames_ctx->data);
  if (static_cast<AVD3D11VADeviceContext*>(fc->device_ctx->hwctx)->device != f->device.get())
    return std::unexpected(PlatformError::other("frame lives on a different D3D11 device than the encoder"));
  if (f->format != DXGI_FORMAT_B8G8R8A8_UNORM)
    return std::unexpected(
        PlatformError::other(fmt::format("zero-copy encoding of DXGI_FORMAT({}) pictures is not supported", f->format)));
  if (auto src = picture_texture(*f); !src) return std::unexpected(std::move(src.error()));
  Com<ID3D11DeviceContext> immediate;
  f->device->GetImmediateContext(immediate.put());
  if (!immediate) return std::unexpected(PlatformError::os(0, "GetImmediateContext: no context"));
  if (!zero_copy_ || zero_copy_->in_w != f->width || zero_copy_->in_h != f->height) {
    zero_copy_.reset();
    auto c = create_video_processor(f->device.get(), immediate.get(), ColorConversion::BgraToNv12, f->width, f->height,
                                    width, height);
    if (!c) return std::unexpected(std::move(c.error()));
    zero_copy_ = std::move(*c);
  }
  if (int rc = av_hwframe_get_buffer(ctx->hw_frames_ctx, frame, 0); rc < 0)
    return std::unexpected(cvv::ff::step_error("av_hwframe_get_buffer", rc));
  auto* target = reinterpret_cast<ID3D11Texture2D*>(frame->data[0]);
  if (!target) return std::unexpected(PlatformError::other("hw frame without texture"));
  const auto index = static_cast<std::uint32_t>(reinterpret_cast<std::intptr_t>(frame->data[1]));
  if (auto b = video_processor_blt(*zero_copy_, f->texture.get(), f->array_slice, target, index,
                                   cvv::fit_rect(f->width, f->height, width, height));
      !b)
    return b;
  immediate->Flush();  // the conversion is submitted before the encoder reads the texture
  return {};
}

std::expected<cvv::ff::GpuConversion, PlatformError> D3d11EncoderHook::read_back_converted(const GpuPicture& p,
                                                                                        AVFrame* frame) {
  auto pic = readable_picture(p);
  if (!pic) return std::unexpected(std::move(pic.error()));
  const D3d11Frame& f = *pic->frame;
  if ((frame->format != AV_PIX_FMT_NV12 && frame->format != AV_PIX_FMT_YUV420P) || frame->width <= 0 ||
      frame->height <= 0)
    return std::unexpected(PlatformError::other("read-back into a frame that is not 4:2:0 with pixels"));
  const auto width = static_cast<std::uint32_t>(frame->width), height = static_cast<std::uint32_t>(frame->height);
  // A converter serves one device: a picture of another GPU (the capture moved) gets a new one.
  if (!read_back_ || read_back_->device.get() != f.device.get() || read_back_->in_w != f.width ||
      read_back_->in_h != f.height || read_back_->processor.out_w != width || read_back_->processor.out_h != height) {
    read_back_.reset();
    auto c = create_read_back_converter(f, pic->context.get(), width, height);
    if (!c) return cvv::ff::GpuConversion{std::move(c.error())};
    read_back_ = std::move(*c);
  }
  if (auto r = read_back_frame(*read_back_, pic->context.get(), f, frame, width, height); !r)
    return std::unexpected(std::move(r.error()));
  return cvv::ff::GpuConversion{};
}

std::expected<VideoFrame, PlatformError> D3d11EncoderHook::read_back(const GpuPicture& p) {
  auto pic = readable_picture(p);
  if (!pic) return std::unexpected(std::move(pic.error()));
  const D3d11Frame* f = pic->frame;
  const D3D11_TEXTURE2D_DESC* src = &pic->desc;
  Com<ID3D11DeviceContext>& ctx = pic->context;
  if (!staging_ || staging_device_.get() != f->device.get() || staging_w_ != f->width || staging_h_ != f->height) {
    reset();
    const auto d = texture_desc(f->width, f->height, DXGI_FORMAT_B8G8R8A8_UNORM, 0, D3D11_USAGE_STAGING,
                                D3D11_CPU_ACCESS_READ);
    Com<ID3D11Texture2D> t;
    if (HRESULT hr = f->device->CreateTexture2D(&d, nullptr, t.put()); FAILED(hr))
      return std::unexpected(hr_error("CreateTexture2D(staging)", hr));
    if (!t) return std::unexpected(PlatformError::other("null texture"));
    staging_ = t;
    staging_device_ = f->device;
    staging_w_ = f->width;
    staging_h_ = f->height;
  }
  const D3D11_BOX box{0, 0, 0, f->width, f->height, 1};
  ctx->CopySubresourceRegion(staging_.get(), 0, 0, 0, 0, f->texture.get(),
                             D3D11CalcSubresource(0, f->array_slice, src->MipLevels), &box);
  D3D11_MAPPED_SUBRESOURCE m{};
  if (HRESULT hr = ctx->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &m); FAILED(hr))
    return std::unexpected(hr_error("Map(staging)", hr));
  const std::uint64_t row = std::uint64_t{f->width} * 4;
  if (auto bad = cvv::check_bgra_layout(f->width, f->height, m.RowPitch, std::uint64_t{m.RowPitch} * f->height);
      bad || !m.pData) {
    ctx->Unmap(staging_.get(), 0);
    return std::unexpected(PlatformError::other(bad ? "mapped staging texture: " + *bad : "Map(staging): no data"));
  }
  // One buffer, written again once the encoder has let go of the last picture.
  if (!buffer_ || buffer_.use_count() != 1 || buffer_->size() != row * f->height)
    buffer_ = std::make_shared<std::vector<std::uint8_t>>(row * f->height);
  const auto* from = static_cast<const std::uint8_t*>(m.pData);
  for (std::uint32_t y = 0; y < f->height; ++y)
    std::memcpy(buffer_->data() + y * row, from + std::uint64_t{y} * m.RowPitch, row);
  ctx->Unmap(staging_.get(), 0);
  VideoFrame out;
  out.data = BgraBuffer(buffer_);
  out.stride = row;
  out.width = f->width;
  out.height = f->height;
  return out;
}

// FFmpeg's format callback: the D3D11 texture pool when the driver offers the stream's profile,
// with shader-resource binding so that the viewer draws from the decoded textures.
AVPixelFormat select_hw_format(AVCodecContext* ctx, const AVPixelFormat* offered) {
  if (cvv::ff::pick_hw_format(offered, AV_PIX_FMT_D3D11) != AV_PIX_FMT_D3D11) return AV_PIX_FMT_NONE;
  AVBufferRef* frames = nullptr;
  if (avcodec_get_hw_frames_parameters(ctx, ctx->hw_device_ctx, AV_PIX_FMT_D3D11, &frames) < 0 || !frames)
    return AV_PIX_FMT_NONE;
  auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
  static_cast<AVD3D11VAFramesContext*>(fc->hwctx)->BindFlags |= kDecoderBindFlags;
  if (av_hwframe_ctx_init(frames) < 0) {
    av_buffer_unref(&frames);
    return AV_PIX_FMT_NONE;
  }
  av_buffer_unref(&ctx->hw_frames_ctx);
  ctx->hw_frames_ctx = frames;
  return AV_PIX_FMT_D3D11;
}

// D3D11VA decoding on the viewer's device: the decoded pictures stay textures of that device.
class D3d11vaDecoderHook final : public cvv::ff::DecoderHwHook {
public:
  explicit D3d11vaDecoderHook(D3dDevice dev) : dev_(std::move(dev)) {}

  std::expected<void, PlatformError> attach(AVCodecContext* ctx) override {
    if (!dev_.device || !dev_.context) return std::unexpected(PlatformError::other("no D3D11 device"));
    // FFmpeg decodes on this thread while the presenter draws on the window's.
    protect_multithreaded(dev_.context.get());
    auto hw = d3d11va_device_context(dev_.device.get());
    if (!hw) return std::unexpected(std::move(hw.error()));
    ctx->hw_device_ctx = *hw;
    ctx->get_format = select_hw_format;
    return {};
  }
  bool is_hw_frame(const AVFrame* frame) const override { return frame->format == AV_PIX_FMT_D3D11; }
  std::expected<std::shared_ptr<GpuPicture>, PlatformError> take_picture(AVFrame* frame) override {
    auto* texture = reinterpret_cast<ID3D11Texture2D*>(frame->data[0]);
    if (!texture) return std::unexpected(PlatformError::other("decoded frame without texture"));
    AVFrame* held = av_frame_alloc();
    if (!held) return std::unexpected(PlatformError::other("av_frame_alloc failed"));
    av_frame_move_ref(held, frame);
    auto pic = std::make_shared<D3d11Frame>();
    texture->AddRef();
    pic->texture = Com<ID3D11Texture2D>(texture);
    pic->device = dev_.device;
    pic->adapter_luid = dev_.adapter_luid;
    // The frame keeps its surface out of FFmpeg's pool until the picture is let go.
    pic->owner = std::shared_ptr<void>(held, [](void* p) {
      auto* f = static_cast<AVFrame*>(p);
      av_frame_free(&f);
    });
    pic->array_slice = static_cast<std::uint32_t>(reinterpret_cast<std::intptr_t>(held->data[1]));
    pic->format = DXGI_FORMAT_NV12;
    pic->width = static_cast<std::uint32_t>(std::max(held->width, 0));
    pic->height = static_cast<std::uint32_t>(std::max(held->height, 0));
    return std::shared_ptr<GpuPicture>(std::move(pic));
  }
  std::string description() const override { return "d3d11va on " + dev_.adapter_description; }

private:
  D3dDevice dev_;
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

std::shared_ptr<cvv::ff::EncoderGpuHook> make_d3d11_encoder_hook() { return std::make_shared<D3d11EncoderHook>(); }
std::shared_ptr<cvv::ff::DecoderHwHook> make_d3d11va_decoder_hook(D3dDevice device) {
  return std::make_shared<D3d11vaDecoderHook>(std::move(device));
}

CodecReport probe_encoder_capabilities() {
  cvv::ff::ffmpeg_init();
  struct Found {
    std::string description;
    std::vector<std::pair<VideoCodec, std::string>> codecs;
    std::pair<std::uint32_t, std::uint32_t> max{0, 0};
  };
  std::optional<Found> best;
  auto hook = make_d3d11_encoder_hook();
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
  return std::make_unique<DxgiCapture>(screens_, secure_);
}

std::expected<std::unique_ptr<VideoEncoder>, PlatformError> WinVideoBackend::create_encoder(
    const StreamParams& params, std::string_view adapter_name) {
  CV_LOG_INFO(kBackendLog, fmt::format("creating {} encoder for capture adapter '{}'", codec_printed_name(params.codec),
                                adapter_name));
  return create_memory_encoder(params);
}

std::expected<std::unique_ptr<VideoEncoder>, PlatformError> WinVideoBackend::create_memory_encoder(
    const StreamParams& params) {
  auto e = cvv::ff::FfmpegEncoder::create(params, cvv::nvenc_default_options(), make_d3d11_encoder_hook());
  if (!e) return std::unexpected(std::move(e.error()));
  return std::unique_ptr<VideoEncoder>(std::move(*e));
}

std::expected<D3dDevice, PlatformError> WinVideoBackend::shared_d3d11_device(
    const std::optional<PictureRect>& preferred) {
  std::lock_guard lk(device_mu_);
  if (viewer_device_) {
    const HRESULT hr = viewer_device_->device->GetDeviceRemovedReason();
    if (SUCCEEDED(hr)) return *viewer_device_;
    CV_LOG_WARN(kBackendLog, fmt::format("viewer D3D11 device was removed ({}); creating a new one",
                                  hr_error("GetDeviceRemovedReason", hr).display()));
    viewer_device_.reset();
  }
  auto outputs = enumerate_outputs();
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  Com<IDXGIAdapter1> adapter;
  if (auto o = viewer_output(*outputs, preferred)) {
    auto a = adapter_by_index(o->adapter_index);
    if (!a) return std::unexpected(std::move(a.error()));
    adapter = std::move(*a);
  }
  auto d = create_d3d11_device(adapter.get());
  if (!d) return std::unexpected(std::move(d.error()));
  viewer_device_ = std::move(*d);
  return *viewer_device_;
}

void WinVideoBackend::release_device() {
  std::optional<D3dDevice> gone;
  std::lock_guard lk(device_mu_);
  gone.swap(viewer_device_);
}

std::expected<std::unique_ptr<VideoDecoder>, PlatformError> WinVideoBackend::create_decoder(
    const StreamParams& params) {
  // Without a viewer device the pictures can still be decoded in software and shown from system
  // memory: that is better than no picture at all.
  std::shared_ptr<cvv::ff::DecoderHwHook> hook;
  if (auto dev = shared_d3d11_device(std::nullopt))
    hook = make_d3d11va_decoder_hook(std::move(*dev));
  else
    CV_LOG_WARN(kBackendLog, fmt::format("no viewer D3D11 device for the decoder ({})", dev.error().display()));
  auto d = cvv::ff::FfmpegDecoder::open_hardware(params, std::move(hook));
  if (!d) return std::unexpected(std::move(d.error()));
  return std::unique_ptr<VideoDecoder>(std::move(*d));
}

std::expected<std::unique_ptr<VideoPresenter>, PlatformError> WinVideoBackend::create_presenter(
    const ViewerPlacement& placement) {
  auto dev = shared_d3d11_device(viewer_device_preference(placement));
  if (!dev) return std::unexpected(std::move(dev.error()));
  return start_video_window(placement, dev->device.get());
}

std::expected<std::unique_ptr<VideoDecoder>, PlatformError> WinVideoBackend::create_software_decoder(
    const StreamParams& params) {
  auto d = cvv::ff::FfmpegDecoder::open_software(params);
  if (!d) return std::unexpected(std::move(d.error()));
  return std::unique_ptr<VideoDecoder>(std::move(*d));
}

}  // namespace cv::platform::win::video
