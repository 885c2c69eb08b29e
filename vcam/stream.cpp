#include "vcam/stream.hpp"

#include <mfapi.h>
#include <mferror.h>

#include <chrono>
#include <cstring>
#include <string>

#include "camera/pump.hpp"
#include "vcam/com.hpp"
#include "vcam/library.hpp"

namespace cv::vcam {

void SampleRequests::release() noexcept {
  if (refs.fetch_sub(1) == 1) {
    drop_tokens();
    delete this;
  }
}

void SampleRequests::drop_tokens() noexcept {
  for (IUnknown* t : tokens)
    if (t) t->Release();
  tokens.clear();
}

namespace {

using Clock = std::chrono::steady_clock;

struct PumpArgs {
  SampleRequests* requests;
  IMFMediaEventQueue* queue;
};

void name_this_thread() {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
  auto fn = k32 ? reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(k32, "SetThreadDescription")))
                : nullptr;
  if (fn) fn(GetCurrentThread(), L"vcam-stream");
}

// One NV12 sample of the frame buffer, stamped with the system time and carrying the token.
HRESULT build_sample(const std::vector<std::uint8_t>& frame, std::uint32_t w, std::uint32_t h,
                     std::chrono::nanoseconds interval, IUnknown* token, IMFSample** out) noexcept {
  IMFMediaBuffer* buffer = nullptr;
  HRESULT hr = MFCreate2DMediaBuffer(w, h, mf::kFourccNv12, FALSE, &buffer);
  if (FAILED(hr)) return hr;
  IMF2DBuffer* buffer2d = nullptr;
  hr = buffer->QueryInterface(IID_IMF2DBuffer, reinterpret_cast<void**>(&buffer2d));
  if (SUCCEEDED(hr)) {
    BYTE* scan0 = nullptr;
    LONG pitch = 0;
    hr = buffer2d->Lock2D(&scan0, &pitch);
    if (SUCCEEDED(hr)) {
      if (pitch > 0 && scan0) {
        const std::size_t rows = std::size_t{h} + h / 2;
        for (std::size_t r = 0; r < rows; ++r)
          std::memcpy(scan0 + r * static_cast<std::size_t>(pitch), frame.data() + r * w, w);
      }
      buffer2d->Unlock2D();
      DWORD len = 0;
      if (FAILED(buffer2d->GetContiguousLength(&len))) len = static_cast<DWORD>(std::uint64_t{w} * h * 3 / 2);
      buffer->SetCurrentLength(len);
    }
    buffer2d->Release();
  }
  IMFSample* sample = nullptr;
  if (SUCCEEDED(hr)) hr = MFCreateSample(&sample);
  if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer);
  if (SUCCEEDED(hr)) hr = sample->SetSampleTime(MFGetSystemTime());
  if (SUCCEEDED(hr)) hr = sample->SetSampleDuration(camera::sample_duration_100ns(interval));
  if (SUCCEEDED(hr) && token) hr = sample->SetUnknown(MFSampleExtension_Token, token);
  buffer->Release();
  if (FAILED(hr)) {
    release_ptr(sample);
    return hr;
  }
  *out = sample;
  return S_OK;
}

DWORD WINAPI pump_main(void* arg) noexcept {
  auto* args = static_cast<PumpArgs*>(arg);
  SampleRequests* req = args->requests;
  IMFMediaEventQueue* queue = args->queue;
  delete args;
  name_this_thread();
  const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  camera::PumpPacer pacer(Clock::now());
  camera::PictureChooser chooser;
  std::uint64_t built = 0;
  for (;;) {
    AcquireSRWLockExclusive(&req->lock);
    bool go = false;
    while (req->running) {
      if (!req->held && !req->tokens.empty()) {
        const auto now = Clock::now();
        if (now >= pacer.due()) {
          go = true;
          break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(pacer.due() - now).count();
        SleepConditionVariableSRW(&req->wake, &req->lock, static_cast<DWORD>(left), 0);
      } else {
        SleepConditionVariableSRW(&req->wake, &req->lock, 500, 0);
      }
    }
    if (!go) {
      ReleaseSRWLockExclusive(&req->lock);
      break;
    }
    IUnknown* token = req->tokens.front();
    req->tokens.pop_front();
    const std::uint32_t w = req->width, h = req->height, num = req->numerator, den = req->denominator;
    ReleaseSRWLockExclusive(&req->lock);

    const auto interval = camera::frame_interval(num, den);
    pacer.advance(Clock::now(), interval);
    camera::CameraSection* section = shared_camera();
    camera::CameraShm* shm = section ? &section->shm() : nullptr;
    const auto state = camera::report_consumer(shm, w, h, num, den, GetTickCount64());
    const auto choice = chooser.choose(shm, state, w, h);
    if (choice.log_state)
      camera_log("camera picture source: " + std::string(camera::picture_state_name(*choice.log_state)));

    IMFSample* sample = nullptr;
    const HRESULT hr = build_sample(*choice.picture, w, h, interval, token, &sample);
    if (FAILED(hr)) {
      camera_log("building a sample failed: " + failure_text(hr));
    } else {
      if (++built == 1) camera_log("first sample delivered (" + std::to_string(w) + "x" + std::to_string(h) + ")");
      const HRESULT q = queue->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, sample);
      if (FAILED(q)) camera_log("queueing a sample failed: " + failure_text(q));
      sample->Release();
    }
    if (token) token->Release();
  }
  if (auto* s = opened_camera()) camera::PictureChooser::end(&s->shm());
  if (com) CoUninitialize();
  queue->Release();
  req->release();
  return 0;
}

}  // namespace

StreamCore::StreamCore(IMFMediaEventQueue* queue, IMFStreamDescriptor* descriptor, IMFAttributes* attributes) noexcept
    : queue_(queue), descriptor_(descriptor), attributes_(attributes), requests_(new SampleRequests()) {
  queue_->AddRef();
  descriptor_->AddRef();
  attributes_->AddRef();
}

StreamCore::~StreamCore() {
  if (thread_) CloseHandle(thread_);
  release_ptr(source_);
  requests_->release();
  release_ptr(attributes_);
  release_ptr(descriptor_);
  release_ptr(queue_);
}

void StreamCore::release() noexcept {
  if (refs_.fetch_sub(1) == 1) delete this;
}

bool StreamCore::is_active() noexcept {
  AcquireSRWLockExclusive(&lock_);
  const bool a = active_;
  ReleaseSRWLockExclusive(&lock_);
  return a;
}

void StreamCore::set_source(IMFMediaSource* source) noexcept {
  if (source) source->AddRef();
  AcquireSRWLockExclusive(&lock_);
  IMFMediaSource* old = source_;
  source_ = source;
  ReleaseSRWLockExclusive(&lock_);
  if (old) old->Release();
}

HRESULT StreamCore::start_stream(std::uint32_t width, std::uint32_t height, std::uint32_t num,
                                 std::uint32_t den) noexcept {
  AcquireSRWLockExclusive(&lock_);
  if (shut_down_) {
    ReleaseSRWLockExclusive(&lock_);
    return MF_E_SHUTDOWN;
  }
  active_ = true;
  state_ = mf::kStreamRunning;
  AcquireSRWLockExclusive(&requests_->lock);
  requests_->width = width;
  requests_->height = height;
  requests_->numerator = num;
  requests_->denominator = den;
  requests_->running = true;
  requests_->held = false;
  requests_->drop_tokens();
  WakeAllConditionVariable(&requests_->wake);
  ReleaseSRWLockExclusive(&requests_->lock);
  if (!thread_) {
    requests_->add_ref();
    queue_->AddRef();
    auto* args = new PumpArgs{requests_, queue_};
    thread_ = CreateThread(nullptr, 0, pump_main, args, 0, nullptr);
    if (!thread_) {
      // No pump: the stream stays active, its requests wait unanswered.
      delete args;
      queue_->Release();
      requests_->release();
    }
  }
  ReleaseSRWLockExclusive(&lock_);
  return S_OK;
}

void StreamCore::stop_sample_pump() noexcept {
  AcquireSRWLockExclusive(&lock_);
  active_ = false;
  state_ = mf::kStreamStopped;
  AcquireSRWLockExclusive(&requests_->lock);
  requests_->running = false;
  requests_->drop_tokens();
  WakeAllConditionVariable(&requests_->wake);
  ReleaseSRWLockExclusive(&requests_->lock);
  HANDLE t = thread_;
  thread_ = nullptr;
  ReleaseSRWLockExclusive(&lock_);
  if (t) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
}

HRESULT StreamCore::stop_stream() noexcept {
  stop_sample_pump();
  camera_log("stream stopped");
  return queue_->QueueEventParamVar(MEStreamStopped, GUID_NULL, S_OK, nullptr);
}

void StreamCore::shut_down_stream() noexcept {
  stop_sample_pump();
  AcquireSRWLockExclusive(&lock_);
  shut_down_ = true;
  IMFMediaSource* s = source_;
  source_ = nullptr;
  ReleaseSRWLockExclusive(&lock_);
  // Released outside the lock: it may be the source's last reference.
  if (s) s->Release();
  queue_->Shutdown();
}

HRESULT StreamCore::get_media_source(IMFMediaSource** out) noexcept {
  if (!out) return E_POINTER;
  AcquireSRWLockExclusive(&lock_);
  HRESULT hr = MF_E_SHUTDOWN;
  if (!shut_down_ && source_) {
    source_->AddRef();
    *out = source_;
    hr = S_OK;
  }
  ReleaseSRWLockExclusive(&lock_);
  return hr;
}

HRESULT StreamCore::get_descriptor(IMFStreamDescriptor** out) noexcept {
  if (!out) return E_POINTER;
  AcquireSRWLockExclusive(&lock_);
  HRESULT hr = MF_E_SHUTDOWN;
  if (!shut_down_) {
    descriptor_->AddRef();
    *out = descriptor_;
    hr = S_OK;
  }
  ReleaseSRWLockExclusive(&lock_);
  return hr;
}

HRESULT StreamCore::request_sample(IUnknown* token) noexcept {
  AcquireSRWLockExclusive(&lock_);
  HRESULT hr = S_OK;
  if (shut_down_) {
    hr = MF_E_SHUTDOWN;
  } else if (!active_) {
    hr = MF_E_MEDIA_SOURCE_WRONGSTATE;
  } else {
    if (token) token->AddRef();
    AcquireSRWLockExclusive(&requests_->lock);
    requests_->tokens.push_back(token);
    WakeAllConditionVariable(&requests_->wake);
    ReleaseSRWLockExclusive(&requests_->lock);
  }
  ReleaseSRWLockExclusive(&lock_);
  return hr;
}

HRESULT StreamCore::set_state(DWORD value) noexcept {
  AcquireSRWLockExclusive(&lock_);
  HRESULT hr = MF_E_SHUTDOWN;
  if (!shut_down_) {
    state_ = value;
    AcquireSRWLockExclusive(&requests_->lock);
    requests_->held = value != mf::kStreamRunning;
    WakeAllConditionVariable(&requests_->wake);
    ReleaseSRWLockExclusive(&requests_->lock);
    hr = S_OK;
  }
  ReleaseSRWLockExclusive(&lock_);
  return hr;
}

HRESULT StreamCore::get_state(DWORD* value) noexcept {
  if (!value) return E_POINTER;
  AcquireSRWLockExclusive(&lock_);
  HRESULT hr = MF_E_SHUTDOWN;
  if (!shut_down_) {
    *value = state_;
    hr = S_OK;
  }
  ReleaseSRWLockExclusive(&lock_);
  return hr;
}

namespace {

class CameraSourceStream final : public ComBase, public mf::IMFMediaStream2 {
public:
  explicit CameraSourceStream(StreamCore* core) noexcept : core_(core) { core_->add_ref(); }

  CV_VCAM_UNKNOWN

  HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** event) noexcept override {
    // The queue is held for the (possibly blocking) call, so a shutdown meanwhile cannot free it.
    IMFMediaEventQueue* q = core_->queue();
    q->AddRef();
    const HRESULT hr = q->GetEvent(flags, event);
    q->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) noexcept override {
    return core_->queue()->BeginGetEvent(callback, state);
  }
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) noexcept override {
    return core_->queue()->EndGetEvent(result, event);
  }
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType type, REFGUID ext, HRESULT status,
                                       const PROPVARIANT* value) noexcept override {
    return core_->queue()->QueueEventParamVar(type, ext, status, value);
  }
  HRESULT STDMETHODCALLTYPE GetMediaSource(IMFMediaSource** source) noexcept override {
    return core_->get_media_source(source);
  }
  HRESULT STDMETHODCALLTYPE GetStreamDescriptor(IMFStreamDescriptor** descriptor) noexcept override {
    return core_->get_descriptor(descriptor);
  }
  HRESULT STDMETHODCALLTYPE RequestSample(IUnknown* token) noexcept override { return core_->request_sample(token); }
  HRESULT STDMETHODCALLTYPE SetStreamState(DWORD value) noexcept override { return core_->set_state(value); }
  HRESULT STDMETHODCALLTYPE GetStreamState(DWORD* value) noexcept override { return core_->get_state(value); }

private:
  ~CameraSourceStream() override { core_->release(); }

  void* own_interface(REFIID riid) noexcept override {
    if (IsEqualIID(riid, mf::IID_IMFMediaStream2) || IsEqualIID(riid, IID_IMFMediaStream) ||
        IsEqualIID(riid, IID_IMFMediaEventGenerator))
      return static_cast<mf::IMFMediaStream2*>(this);
    return nullptr;
  }

  StreamCore* core_;
};

}  // namespace

IMFMediaStream* new_source_stream(StreamCore* core) noexcept { return new CameraSourceStream(core); }

}  // namespace cv::vcam
