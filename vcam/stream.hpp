#pragma once
// The source's one video stream: its state shared with the source, the stream object the camera
// stack talks to, and the "vcam-stream" thread that answers each sample request.
#include <windows.h>
#include <mfidl.h>

#include <atomic>
#include <cstdint>
#include <deque>

namespace cv::vcam {

// The pump's work: queued request tokens and the negotiated format. Shared by the stream and
// its pump thread; every change the pump must see wakes it.
struct SampleRequests {
  std::atomic<long> refs{1};
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;
  std::deque<IUnknown*> tokens;  // one a request; null for a request without a token
  std::uint32_t width = 1280, height = 720, numerator = 30, denominator = 1;
  bool running = false;
  bool held = false;  // the stream state is not running: keep requests, deliver nothing

  void add_ref() noexcept { refs.fetch_add(1); }
  void release() noexcept;
  void drop_tokens() noexcept;  // with the lock held
};

class StreamCore {
public:
  StreamCore(IMFMediaEventQueue* queue, IMFStreamDescriptor* descriptor, IMFAttributes* attributes) noexcept;
  void add_ref() noexcept { refs_.fetch_add(1); }
  void release() noexcept;

  IMFMediaEventQueue* queue() const noexcept { return queue_; }
  IMFStreamDescriptor* descriptor() const noexcept { return descriptor_; }
  IMFAttributes* attributes() const noexcept { return attributes_; }

  bool is_active() noexcept;
  void set_source(IMFMediaSource* source) noexcept;
  HRESULT start_stream(std::uint32_t width, std::uint32_t height, std::uint32_t num, std::uint32_t den) noexcept;
  void stop_sample_pump() noexcept;
  HRESULT stop_stream() noexcept;
  void shut_down_stream() noexcept;

  // The stream object's methods, under the stream lock.
  HRESULT get_media_source(IMFMediaSource** out) noexcept;
  HRESULT get_descriptor(IMFStreamDescriptor** out) noexcept;
  HRESULT request_sample(IUnknown* token) noexcept;
  HRESULT set_state(DWORD value) noexcept;
  HRESULT get_state(DWORD* value) noexcept;

private:
  ~StreamCore();

  std::atomic<long> refs_{1};
  IMFMediaEventQueue* queue_;
  IMFStreamDescriptor* descriptor_;
  IMFAttributes* attributes_;
  SampleRequests* requests_;
  SRWLOCK lock_ = SRWLOCK_INIT;
  IMFMediaSource* source_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD state_ = 0;
  bool active_ = false;
  bool shut_down_ = false;
};

// The stream object over a core (one counted reference taken), reference count 1.
IMFMediaStream* new_source_stream(StreamCore* core) noexcept;

}  // namespace cv::vcam
