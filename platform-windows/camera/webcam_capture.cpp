#include "platform-windows/camera/webcam_capture.hpp"

#include <mfapi.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <mfreadwrite.h>
#include <oleauto.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/detached_thread.hpp"
#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "platform-windows/camera/media_foundation.hpp"
#include "platform-windows/camera/registration.hpp"
#include "platform-windows/camera/webcam_logic.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win::camera {

namespace {

constexpr std::string_view kCaptureTarget = "corvane_platform_windows::camera::capture";
constexpr auto kReplyLimit = std::chrono::seconds(10);
constexpr int kMaxFailedReads = 20;
constexpr auto kFailedReadPause = std::chrono::milliseconds(50);
constexpr auto kDropWarningGap = std::chrono::seconds(10);
constexpr DWORD kVideoStream = static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM);
constexpr std::string_view kNoAccess =
    "Kein Zugriff auf die Webcam (Windows-Einstellungen → Datenschutz → Kamera: Desktop-Apps erlauben)";

struct Releaser {
  void operator()(IUnknown* p) const { p->Release(); }
};
template <class T>
using Com = std::unique_ptr<T, Releaser>;

// Hands a call's out parameter to its owner at the end of the statement that makes the call:
// the pointer is only there to be checked from the next statement on.
template <class T>
class Out {
public:
  explicit Out(Com<T>& owner) : owner_(owner) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { owner_.reset(raw_); }
  operator T**() { return &raw_; }
  operator void**() { return reinterpret_cast<void**>(&raw_); }

private:
  Com<T>& owner_;
  T* raw_ = nullptr;
};
template <class T>
Out<T> out(Com<T>& owner) {
  return Out<T>(owner);
}

// The multithreaded apartment of the calling thread, left at the end only when this joined it.
class Apartment {
public:
  Apartment() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }

private:
  HRESULT hr_;
};

// A text attribute; empty when it cannot be read or is not valid UTF-16.
std::string allocated_string(IMFAttributes* attrs, REFGUID key) {
  wchar_t* units = nullptr;
  UINT32 length = 0;
  if (FAILED(attrs->GetAllocatedString(key, &units, &length)) || !units) return {};
  std::string text;
  if (is_valid_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(units), length)))
    text = from_wide(std::wstring_view(units, length));
  ::CoTaskMemFree(units);
  return text;
}

struct DeviceEntry {
  CameraDevice device;
  Com<IMFActivate> activate;
};

// The video capture devices in Media Foundation's order, without our own virtual camera.
std::expected<std::vector<DeviceEntry>, PlatformError> enum_video_devices() {
  const auto media = mf::calls();
  if (!media) return std::unexpected(media.error());
  // Started for every enumeration and never shut down: the reader threads of other openings
  // may still use it.
  HRESULT hr = (*media)->startup(MF_VERSION, MFSTARTUP_FULL);
  if (FAILED(hr)) return std::unexpected(hresult_error("MFStartup", hr));
  Com<IMFAttributes> attrs;
  hr = (*media)->create_attributes(out(attrs), 1);
  if (FAILED(hr)) return std::unexpected(hresult_error("MFCreateAttributes", hr));
  if (!attrs) return std::unexpected(PlatformError::other("MFCreateAttributes"));
  hr = attrs->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
  if (FAILED(hr)) return std::unexpected(hresult_error("SetGUID", hr));
  IMFActivate** array = nullptr;
  UINT32 count = 0;
  hr = (*media)->enum_device_sources(attrs.get(), &array, &count);
  if (FAILED(hr)) return std::unexpected(hresult_error("MFEnumDeviceSources", hr));
  const std::string own_camera = from_wide(kFriendlyName);
  std::vector<DeviceEntry> entries;
  for (UINT32 i = 0; array && i < count; ++i) {
    Com<IMFActivate> activate(array[i]);
    if (!activate) continue;
    DeviceEntry e{{allocated_string(activate.get(), MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK),
                   allocated_string(activate.get(), MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME)},
                  std::move(activate)};
    if (e.device.name == own_camera) continue;
    entries.push_back(std::move(e));
  }
  ::CoTaskMemFree(array);
  return entries;
}

std::vector<NativeVideoType> list_native_types(IMFSourceReader* reader) {
  std::vector<NativeVideoType> types;
  for (DWORD i = 0;; ++i) {
    Com<IMFMediaType> type;
    const HRESULT hr = reader->GetNativeMediaType(kVideoStream, i, out(type));
    if (FAILED(hr) || !type) break;
    UINT64 size = 0;
    if (FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) continue;
    GUID subtype{};
    if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype))) subtype = GUID{};
    UINT64 rate = 0;
    std::optional<std::uint64_t> frame_rate;
    if (SUCCEEDED(type->GetUINT64(MF_MT_FRAME_RATE, &rate))) frame_rate = rate;
    types.push_back(native_video_type(i, subtype == MFVideoFormat_MJPG, size, frame_rate));
  }
  return types;
}

// The Media Foundation objects of one opening, released on the reader thread: the reader
// first, then the source and the attributes (members end in reverse order).
struct Opening {
  Com<IMFAttributes> attrs;
  Com<IMFMediaSource> source;
  Com<IMFSourceReader> reader;
};

// Opens the device and sets the reader up for RGB32; the description of the opening.
std::expected<std::string, PlatformError> set_up(Opening& o, const std::optional<std::string>& device,
                                                 const WantedFormat& want) {
  auto entries = enum_video_devices();
  if (!entries) return std::unexpected(entries.error());
  const mf::Calls& media = **mf::calls();  // loaded by the enumeration
  const DeviceEntry* chosen = nullptr;
  for (const auto& e : *entries)
    if (!device || e.device.id == *device) {
      chosen = &e;
      break;
    }
  // A configured camera that is gone is not replaced by another one.
  if (!chosen) return std::unexpected(PlatformError::device_not_found(device.value_or("Webcam")));
  HRESULT hr = chosen->activate->ActivateObject(IID_IMFMediaSource, out(o.source));
  if (hr == E_ACCESSDENIED) return std::unexpected(PlatformError::other(std::string(kNoAccess)));
  if (FAILED(hr) || !o.source) return std::unexpected(hresult_error("Webcam öffnen", FAILED(hr) ? hr : E_POINTER));

  hr = media.create_attributes(out(o.attrs), 2);
  if (FAILED(hr)) return std::unexpected(hresult_error("MFCreateAttributes", hr));
  if (!o.attrs) return std::unexpected(PlatformError::other("MFCreateAttributes"));
  hr = o.attrs->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, TRUE);
  if (FAILED(hr)) return std::unexpected(hresult_error("attrs", hr));
  hr = media.create_source_reader(o.source.get(), o.attrs.get(), out(o.reader));
  if (FAILED(hr) || !o.reader)
    return std::unexpected(hresult_error("MFCreateSourceReaderFromMediaSource", FAILED(hr) ? hr : E_POINTER));

  const auto type = choose_native_type(list_native_types(o.reader.get()), want.width, want.height, want.fps);
  if (type) {
    Com<IMFMediaType> native;
    hr = o.reader->GetNativeMediaType(kVideoStream, type->index, out(native));
    if (FAILED(hr)) return std::unexpected(hresult_error("GetNativeMediaType", hr));
    hr = o.reader->SetCurrentMediaType(kVideoStream, nullptr, native.get());
    if (FAILED(hr)) return std::unexpected(hresult_error("SetCurrentMediaType(native)", hr));
  }
  // The reader's video processing turns whatever the camera sends (MJPEG too) into RGB32 at the
  // native size.
  Com<IMFMediaType> output;
  hr = media.create_media_type(out(output));
  if (FAILED(hr) || !output) return std::unexpected(hresult_error("MFCreateMediaType", FAILED(hr) ? hr : E_POINTER));
  hr = output->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  if (SUCCEEDED(hr)) hr = output->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
  if (FAILED(hr)) return std::unexpected(hresult_error("out type", hr));
  hr = o.reader->SetCurrentMediaType(kVideoStream, nullptr, output.get());
  if (FAILED(hr)) return std::unexpected(hresult_error("SetCurrentMediaType(RGB32)", hr));
  (void)o.reader->SetStreamSelection(kVideoStream, TRUE);
  return webcam_description(chosen->device.name, type, want);
}

// The picture size and orientation of the reader's current type; unchanged where unreadable.
void read_current_type(IMFSourceReader* reader, std::uint32_t& width, std::uint32_t& height, bool& flip) {
  Com<IMFMediaType> type;
  const HRESULT hr = reader->GetCurrentMediaType(kVideoStream, out(type));
  if (FAILED(hr) || !type) return;
  UINT64 size = 0;
  if (SUCCEEDED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) {
    const auto wh = unpack_pair(size);
    width = wh.first;
    height = wh.second;
  }
  UINT32 raw = 0;
  std::optional<std::int32_t> stride;
  if (SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &raw))) stride = static_cast<std::int32_t>(raw);
  flip = bottom_up(stride);
  CV_LOG_INFO(kCaptureTarget, fmt::format("webcam picture {}x{}, default stride {}", width, height,
                                          stride ? std::to_string(*stride) : std::string("none")));
}

std::uint64_t picture_time_us() {
  // One origin for the process, fixed by its first webcam picture.
  static const auto origin = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - origin).count());
}

// Reads until asked to stop, until the stream ends or keeps failing, or until nobody takes the
// pictures. ReadSample blocks, so a stop takes effect after the next sample, event or error.
void read_pictures(IMFSourceReader* reader, const std::atomic<bool>& stop, const Sink<VideoFrame>& pictures) {
  std::uint32_t width = 0, height = 0;
  bool flip = false;
  int failures = 0;
  auto last_warning = std::chrono::steady_clock::now();
  while (!stop.load()) {
    DWORD flags = 0;
    Com<IMFSample> sample;
    const HRESULT hr = reader->ReadSample(kVideoStream, 0, nullptr, &flags, nullptr, out(sample));
    if (FAILED(hr)) {
      if (++failures > kMaxFailedReads) {
        CV_LOG_WARN(kCaptureTarget, "webcam: reading failed repeatedly, giving up: " +
                                        hresult_error("ReadSample", hr).display());
        return;
      }
      std::this_thread::sleep_for(kFailedReadPause);
      continue;
    }
    if (flags & (MF_SOURCE_READERF_ERROR | MF_SOURCE_READERF_ENDOFSTREAM)) {
      CV_LOG_WARN(kCaptureTarget, "webcam: stream ended", "flags", static_cast<std::uint32_t>(flags));
      return;
    }
    if ((flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) || width == 0 || height == 0)
      read_current_type(reader, width, height, flip);
    if (!sample) continue;  // a stream tick
    failures = 0;
    auto rows = picture_from_sample(sample.get(), width, height, flip);
    sample.reset();
    if (!rows) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_warning > kDropWarningGap) {
        CV_LOG_WARN(kCaptureTarget, "webcam: picture could not be read");
        last_warning = now;
      }
      continue;
    }
    VideoFrame f;
    f.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(*rows));
    f.stride = std::uint64_t{width} * 4;
    f.width = width;
    f.height = height;
    f.timestamp = picture_time_us();
    if (!pictures(std::move(f))) return;
  }
}

using Reply = std::expected<std::string, PlatformError>;

struct ReaderStart {
  std::optional<std::string> device;
  WantedFormat want;
  std::shared_ptr<std::atomic<bool>> stop;
  Sink<VideoFrame> pictures;
};

// The "webcam" thread: one reply for the opening, then the pictures.
void webcam_reader(std::promise<Reply> reply, ReaderStart start) {
  name_this_thread("webcam");
  {
    const Apartment apartment;
    Opening o;
    auto r = set_up(o, start.device, start.want);
    const bool opened = r.has_value();
    reply.set_value(std::move(r));
    if (opened) {
      read_pictures(o.reader.get(), *start.stop, start.pictures);
      CV_LOG_INFO(kCaptureTarget, "webcam closed");
    }
  }
  // Dropping the sink is what tells the taker that no more pictures come.
  start.pictures = nullptr;
}

// Never waits for the reader: it ends by itself once it sees the flag.
class WinWebcamHandle final : public WebcamHandle {
public:
  explicit WinWebcamHandle(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  ~WinWebcamHandle() override { stop_->store(true); }
  bool is_running() const override { return true; }

private:
  std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace

PlatformError hresult_error(std::string_view step, HRESULT hr) {
  std::string description;
  IErrorInfo* info = nullptr;
  if (::GetErrorInfo(0, &info) == S_OK && info) {
    BSTR text = nullptr;
    if (SUCCEEDED(info->GetDescription(&text)) && text) description = from_wide(std::wstring_view(text, ::SysStringLen(text)));
    ::SysFreeString(text);
    info->Release();
  }
  if (description.empty()) description = message_text(static_cast<DWORD>(hr));
  return PlatformError::other(fmt::format("{}: {}", step, windows_call_text(description, static_cast<std::int32_t>(hr))));
}

std::optional<std::vector<std::uint8_t>> picture_from_sample(IMFSample* sample, std::uint32_t width,
                                                             std::uint32_t height, bool bottom_up) {
  if (!sample || !picture_fits_a_buffer(width, height)) return std::nullopt;
  Com<IMFMediaBuffer> buffer;
  DWORD count = 0;
  HRESULT hr = sample->GetBufferCount(&count);
  if (SUCCEEDED(hr) && count == 1)
    hr = sample->GetBufferByIndex(0, out(buffer));
  else
    hr = sample->ConvertToContiguousBuffer(out(buffer));
  if (FAILED(hr) || !buffer) return std::nullopt;
  Com<IMF2DBuffer> two_d;
  hr = buffer->QueryInterface(IID_IMF2DBuffer, out(two_d));
  if (SUCCEEDED(hr) && two_d) {
    // Rows are read through the pitch: a buffer smaller than the picture the current type
    // announces (a size change on its way) would be read past its end.
    DWORD contiguous = 0;
    if (FAILED(two_d->GetContiguousLength(&contiguous)) || contiguous < std::uint64_t{width} * 4 * height)
      return std::nullopt;
    BYTE* scan0 = nullptr;
    LONG pitch = 0;
    if (FAILED(two_d->Lock2D(&scan0, &pitch))) return std::nullopt;
    auto rows = copy_webcam_rows_2d(scan0, pitch, width, height);
    two_d->Unlock2D();
    return rows;
  }
  BYTE* data = nullptr;
  DWORD length = 0;
  if (FAILED(buffer->Lock(&data, nullptr, &length))) return std::nullopt;
  auto rows = copy_webcam_rows(data, length, width, height, bottom_up);
  buffer->Unlock();
  return rows;
}

std::expected<std::vector<CameraDevice>, PlatformError> WinCameraCapture::list_cameras() const {
  const Apartment apartment;
  auto entries = enum_video_devices();
  if (!entries) return std::unexpected(entries.error());
  std::vector<CameraDevice> cams;
  for (auto& e : *entries) cams.push_back(std::move(e.device));
  return cams;
}

std::expected<OpenedWebcam, PlatformError> WinCameraCapture::open_webcam(const std::optional<std::string>& device,
                                                                         std::uint32_t width, std::uint32_t height,
                                                                         std::uint32_t fps, Sink<VideoFrame> pictures) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<Reply> promise;
  auto future = promise.get_future();
  try {
    start_detached_thread([reply = std::move(promise),
                           start = ReaderStart{device, wanted_format(width, height, fps), stop, std::move(pictures)}]() mutable {
      webcam_reader(std::move(reply), std::move(start));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(PlatformError::other(fmt::format("webcam thread: {}", e.what())));
  }
  std::optional<Reply> reply;
  if (future.wait_for(kReplyLimit) == std::future_status::ready) {
    try {
      reply = future.get();
    } catch (const std::future_error&) {
      // The thread ended without a word.
    }
  }
  if (!reply) {
    // A reader that opens late ends before its first read.
    stop->store(true);
    return std::unexpected(PlatformError::other("Die Webcam reagiert nicht"));
  }
  if (!*reply) return std::unexpected(reply->error());
  CV_LOG_INFO(kCaptureTarget, "webcam open: " + **reply);
  return OpenedWebcam{std::make_unique<WinWebcamHandle>(std::move(stop)), std::move(**reply)};
}

}  // namespace cv::platform::win::camera
