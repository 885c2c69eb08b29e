// The media source: a live source with one NV12 stream in three sizes at 30 frames a second.
// It builds the descriptors, runs the start and stop protocol with its events, and shuts down;
// the pictures are the stream's business.
#include <mfapi.h>
#include <mferror.h>

#include <string>

#include "vcam/com.hpp"
#include "vcam/library.hpp"
#include "vcam/objects.hpp"
#include "vcam/stream.hpp"

namespace cv::vcam {

namespace {

constexpr HRESULT kNoKsItem = static_cast<HRESULT>(0x80070492);  // HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND)

UINT64 pack(UINT32 hi, UINT32 lo) { return (UINT64{hi} << 32) | lo; }

HRESULT make_type(UINT32 w, UINT32 h, IMFMediaType** out) noexcept {
  IMFMediaType* t = nullptr;
  HRESULT hr = MFCreateMediaType(&t);
  if (FAILED(hr)) return hr;
  const UINT32 size = w * h + (w * h) / 2;
  const UINT64 rate = UINT64{size} * 240;
  const UINT32 bitrate = rate > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UINT32>(rate);
  if (SUCCEEDED(hr)) hr = t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  if (SUCCEEDED(hr)) hr = t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  if (SUCCEEDED(hr)) hr = t->SetUINT64(MF_MT_FRAME_SIZE, pack(w, h));
  if (SUCCEEDED(hr)) hr = t->SetUINT64(MF_MT_FRAME_RATE, pack(30, 1));
  if (SUCCEEDED(hr)) hr = t->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, pack(1, 1));
  if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_INTERLACE_MODE, 2);
  if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
  if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1);
  if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_SAMPLE_SIZE, size);
  if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_DEFAULT_STRIDE, w);
  if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_AVG_BITRATE, bitrate);
  if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_YUV_MATRIX, 1);
  if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, 2);
  if (FAILED(hr)) {
    t->Release();
    return hr;
  }
  *out = t;
  return S_OK;
}

HRESULT set_device_stream_attributes(IMFAttributes* a) noexcept {
  HRESULT hr = a->SetGUID(mf::MF_DEVICESTREAM_STREAM_CATEGORY, mf::PINNAME_VIDEO_CAPTURE);
  if (SUCCEEDED(hr)) hr = a->SetUINT32(mf::MF_DEVICESTREAM_STREAM_ID, 0);
  if (SUCCEEDED(hr)) hr = a->SetUINT32(mf::MF_DEVICESTREAM_FRAMESERVER_SHARED, 1);
  if (SUCCEEDED(hr)) hr = a->SetUINT32(mf::MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, mf::kFrameSourceColor);
  return hr;
}

class CameraMediaSource final : public ComBase, public IMFMediaSourceEx, public IMFGetService, public mf::IKsControl {
public:
  CameraMediaSource(IMFMediaEventQueue* queue, IMFAttributes* attributes, IMFPresentationDescriptor* pd,
                    StreamCore* core, IMFMediaStream* stream) noexcept
      : queue_(queue), attributes_(attributes), pd_(pd), core_(core), stream_(stream) {}

  CV_VCAM_UNKNOWN

  // --- events ---
  HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** event) noexcept override {
    IMFMediaEventQueue* q = queue_;
    q->AddRef();
    const HRESULT hr = q->GetEvent(flags, event);
    q->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) noexcept override {
    return queue_->BeginGetEvent(callback, state);
  }
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) noexcept override {
    return queue_->EndGetEvent(result, event);
  }
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType type, REFGUID ext, HRESULT status,
                                       const PROPVARIANT* value) noexcept override {
    return queue_->QueueEventParamVar(type, ext, status, value);
  }

  // --- source ---
  HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD* c) noexcept override {
    if (HRESULT hr = ensure_not_shut_down(); FAILED(hr)) return hr;
    if (!c) return E_POINTER;
    *c = MFMEDIASOURCE_IS_LIVE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreatePresentationDescriptor(IMFPresentationDescriptor** out) noexcept override {
    if (HRESULT hr = ensure_not_shut_down(); FAILED(hr)) return hr;
    if (!out) return E_POINTER;
    return pd_->Clone(out);
  }
  HRESULT STDMETHODCALLTYPE Start(IMFPresentationDescriptor* pd, const GUID* time_format,
                                  const PROPVARIANT* start) noexcept override;
  HRESULT STDMETHODCALLTYPE Stop() noexcept override {
    if (HRESULT hr = ensure_not_shut_down(); FAILED(hr)) return hr;
    if (core_->is_active())
      if (HRESULT hr = core_->stop_stream(); FAILED(hr)) return hr;
    return queue_->QueueEventParamVar(MESourceStopped, GUID_NULL, S_OK, nullptr);
  }
  HRESULT STDMETHODCALLTYPE Pause() noexcept override {
    if (HRESULT hr = ensure_not_shut_down(); FAILED(hr)) return hr;
    return MF_E_INVALID_STATE_TRANSITION;
  }
  HRESULT STDMETHODCALLTYPE Shutdown() noexcept override {
    AcquireSRWLockExclusive(&lock_);
    const bool was = shut_down_;
    shut_down_ = true;
    ReleaseSRWLockExclusive(&lock_);
    if (was) return S_OK;
    core_->shut_down_stream();
    queue_->Shutdown();
    camera_log("media source shut down");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSourceAttributes(IMFAttributes** out) noexcept override {
    if (HRESULT hr = ensure_not_shut_down(); FAILED(hr)) return hr;
    if (!out) return E_POINTER;
    attributes_->AddRef();
    *out = attributes_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStreamAttributes(DWORD id, IMFAttributes** out) noexcept override {
    if (HRESULT hr = ensure_not_shut_down(); FAILED(hr)) return hr;
    if (id != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (!out) return E_POINTER;
    core_->attributes()->AddRef();
    *out = core_->attributes();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetD3DManager(IUnknown*) noexcept override {
    // Samples are always system memory.
    return ensure_not_shut_down();
  }

  // --- services and kernel streaming: none ---
  HRESULT STDMETHODCALLTYPE GetService(REFGUID, REFIID, LPVOID* out) noexcept override {
    if (out) *out = nullptr;
    return MF_E_UNSUPPORTED_SERVICE;
  }
  HRESULT STDMETHODCALLTYPE KsProperty(void*, ULONG, void*, ULONG, ULONG*) noexcept override { return kNoKsItem; }
  HRESULT STDMETHODCALLTYPE KsMethod(void*, ULONG, void*, ULONG, ULONG*) noexcept override { return kNoKsItem; }
  HRESULT STDMETHODCALLTYPE KsEvent(void*, ULONG, void*, ULONG, ULONG*) noexcept override { return kNoKsItem; }

private:
  ~CameraMediaSource() override {
    release_ptr(stream_);
    core_->release();
    release_ptr(pd_);
    release_ptr(attributes_);
    release_ptr(queue_);
  }

  HRESULT ensure_not_shut_down() noexcept {
    AcquireSRWLockExclusive(&lock_);
    const bool s = shut_down_;
    ReleaseSRWLockExclusive(&lock_);
    return s ? MF_E_SHUTDOWN : S_OK;
  }

  void* own_interface(REFIID riid) noexcept override {
    if (IsEqualIID(riid, IID_IMFMediaSourceEx) || IsEqualIID(riid, IID_IMFMediaSource) ||
        IsEqualIID(riid, IID_IMFMediaEventGenerator))
      return static_cast<IMFMediaSourceEx*>(this);
    if (IsEqualIID(riid, IID_IMFGetService)) return static_cast<IMFGetService*>(this);
    if (IsEqualIID(riid, mf::IID_IKsControl)) return static_cast<mf::IKsControl*>(this);
    return nullptr;
  }

  IMFMediaEventQueue* queue_;
  IMFAttributes* attributes_;
  IMFPresentationDescriptor* pd_;
  StreamCore* core_;
  IMFMediaStream* stream_;
  SRWLOCK lock_ = SRWLOCK_INIT;
  bool shut_down_ = false;
};

// The negotiated format of a stream descriptor; 1280 x 720 at 30/1 for what it does not say.
void negotiated(IMFStreamDescriptor* sd, UINT32& w, UINT32& h, UINT32& num, UINT32& den) noexcept {
  w = 1280, h = 720, num = 30, den = 1;
  IMFMediaTypeHandler* handler = nullptr;
  if (FAILED(sd->GetMediaTypeHandler(&handler))) return;
  IMFMediaType* type = nullptr;
  if (SUCCEEDED(handler->GetCurrentMediaType(&type)) && type) {
    UINT64 v = 0;
    if (SUCCEEDED(type->GetUINT64(MF_MT_FRAME_SIZE, &v))) {
      w = static_cast<UINT32>(v >> 32);
      h = static_cast<UINT32>(v);
    }
    if (SUCCEEDED(type->GetUINT64(MF_MT_FRAME_RATE, &v))) {
      num = static_cast<UINT32>(v >> 32);
      den = static_cast<UINT32>(v);
      if (num < 1) num = 1;
      if (den < 1) den = 1;
    }
    type->Release();
  }
  handler->Release();
}

HRESULT CameraMediaSource::Start(IMFPresentationDescriptor* pd, const GUID* time_format,
                                 const PROPVARIANT* start) noexcept {
  if (HRESULT hr = ensure_not_shut_down(); FAILED(hr)) return hr;
  if (!pd) return E_INVALIDARG;
  if (time_format && !IsEqualGUID(*time_format, GUID_NULL)) return MF_E_UNSUPPORTED_TIME_FORMAT;
  PROPVARIANT empty;
  PropVariantInit(&empty);
  if (!start) start = &empty;
  DWORD count = 0;
  HRESULT hr = pd->GetStreamDescriptorCount(&count);
  if (FAILED(hr)) return hr;
  for (DWORD i = 0; i < count; ++i) {
    BOOL selected = FALSE;
    IMFStreamDescriptor* sd = nullptr;
    if (FAILED(pd->GetStreamDescriptorByIndex(i, &selected, &sd)) || !sd) continue;
    DWORD id = 0;
    hr = sd->GetStreamIdentifier(&id);
    if (SUCCEEDED(hr) && id != 0) hr = MF_E_INVALIDSTREAMNUMBER;
    if (SUCCEEDED(hr)) {
      if (!selected) {
        if (core_->is_active()) hr = core_->stop_stream();
      } else {
        const bool was_active = core_->is_active();
        hr = queue_->QueueEventParamUnk(was_active ? MEUpdatedStream : MENewStream, GUID_NULL, S_OK, stream_);
        UINT32 w, h, num, den;
        if (SUCCEEDED(hr)) {
          negotiated(sd, w, h, num, den);
          hr = core_->start_stream(w, h, num, den);
        }
        if (SUCCEEDED(hr)) {
          camera_log("stream started " + std::to_string(w) + "x" + std::to_string(h) + " @ " + std::to_string(num) +
                     "/" + std::to_string(den) + " fps");
          hr = core_->queue()->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, start);
        }
      }
    }
    sd->Release();
    if (FAILED(hr)) return hr;
  }
  return queue_->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, start);
}

}  // namespace

HRESULT create_media_source(IMFAttributes* activation_attributes, IMFMediaSource** out) noexcept {
  if (!out) return E_POINTER;
  *out = nullptr;
  IMFAttributes* source_attrs = nullptr;
  IMFMediaType* types[3] = {};
  IMFStreamDescriptor* sd = nullptr;
  IMFMediaTypeHandler* handler = nullptr;
  IMFAttributes* sd_attrs = nullptr;
  IMFAttributes* stream_attrs = nullptr;
  IMFMediaEventQueue* stream_queue = nullptr;
  IMFPresentationDescriptor* pd = nullptr;
  IMFMediaEventQueue* source_queue = nullptr;
  StreamCore* core = nullptr;
  IMFMediaStream* stream = nullptr;
  constexpr UINT32 sizes[3][2] = {{1280, 720}, {1920, 1080}, {640, 360}};

  HRESULT hr = MFCreateAttributes(&source_attrs, 8);
  if (SUCCEEDED(hr)) hr = activation_attributes->CopyAllItems(source_attrs);
  for (int i = 0; i < 3 && SUCCEEDED(hr); ++i) hr = make_type(sizes[i][0], sizes[i][1], &types[i]);
  if (SUCCEEDED(hr)) hr = MFCreateStreamDescriptor(0, 3, types, &sd);
  if (SUCCEEDED(hr)) hr = sd->GetMediaTypeHandler(&handler);
  if (SUCCEEDED(hr)) hr = handler->SetCurrentMediaType(types[0]);
  if (SUCCEEDED(hr)) hr = sd->QueryInterface(IID_IMFAttributes, reinterpret_cast<void**>(&sd_attrs));
  if (SUCCEEDED(hr)) hr = set_device_stream_attributes(sd_attrs);
  if (SUCCEEDED(hr)) hr = MFCreateAttributes(&stream_attrs, 4);
  if (SUCCEEDED(hr)) hr = set_device_stream_attributes(stream_attrs);
  if (SUCCEEDED(hr)) hr = MFCreateEventQueue(&stream_queue);
  if (SUCCEEDED(hr)) {
    core = new StreamCore(stream_queue, sd, stream_attrs);
    stream = new_source_stream(core);
  }
  if (SUCCEEDED(hr)) hr = MFCreatePresentationDescriptor(1, &sd, &pd);
  if (SUCCEEDED(hr)) hr = pd->SelectStream(0);
  if (SUCCEEDED(hr)) hr = MFCreateEventQueue(&source_queue);
  if (SUCCEEDED(hr)) {
    auto* source = new CameraMediaSource(source_queue, source_attrs, pd, core, stream);
    StreamCore* owned_core = core;
    source_queue = nullptr;
    source_attrs = nullptr;
    pd = nullptr;
    core = nullptr;
    stream = nullptr;
    auto* as_source = static_cast<IMFMediaSource*>(static_cast<IMFMediaSourceEx*>(source));
    // The stream answers GetMediaSource with it until the source shuts down.
    owned_core->set_source(as_source);
    *out = as_source;
  }
  if (stream_queue && FAILED(hr)) stream_queue->Shutdown();
  release_ptr(stream);
  if (core) core->release();
  release_ptr(source_queue);
  release_ptr(pd);
  release_ptr(stream_queue);
  release_ptr(stream_attrs);
  release_ptr(sd_attrs);
  release_ptr(handler);
  release_ptr(sd);
  for (auto*& t : types) release_ptr(t);
  release_ptr(source_attrs);
  return hr;
}

}  // namespace cv::vcam
