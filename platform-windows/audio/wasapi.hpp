#pragma once
// What the Windows audio code shares: owned COM pointers, the per-call COM apartment, errors of
// failed calls, the performance-counter clock, the "Pro Audio" thread registration, the stream
// format, and the declarations mingw's headers lack (the policy-configuration interface and the
// property keys and format GUID we read).
#include <windows.h>
#include <mmdeviceapi.h>
#include <audioclient.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/audio.hpp"
#include "platform/error.hpp"

namespace cv::platform::win::audio {

inline constexpr std::string_view kStreamTarget = "corvane_platform_windows::audio::stream";
inline constexpr std::string_view kWasapiTarget = "corvane_platform_windows::audio::wasapi";
inline constexpr std::string_view kCaptureTarget = "corvane_platform_windows::audio::capture";
inline constexpr std::string_view kPlaybackTarget = "corvane_platform_windows::audio::playback";
inline constexpr std::string_view kCableTarget = "corvane_platform_windows::audio::cable";
inline constexpr std::string_view kEndpointsTarget = "corvane_platform_windows::audio::endpoints";

// An owned interface pointer.
template <class T>
class Com {
public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  ~Com() { reset(); }
  void reset(T* p = nullptr) {
    if (p_) p_->Release();
    p_ = p;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out parameter: releases what is held first.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

private:
  T* p_ = nullptr;
};

// A CoTaskMemAlloc'ed block, freed on drop.
template <class T>
struct TaskMem {
  T* p = nullptr;
  TaskMem() = default;
  TaskMem(const TaskMem&) = delete;
  TaskMem& operator=(const TaskMem&) = delete;
  ~TaskMem() { ::CoTaskMemFree(p); }
};

// The multithreaded apartment for one call: uninitialised at the end only when this entered it.
class ComApartment {
public:
  ComApartment() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }

private:
  HRESULT hr_;
};

// "{system message} (0x........)", or the code alone.
std::string hr_text(HRESULT hr);
PlatformError os_error(HRESULT hr);
PlatformError os_error_with_context(std::string_view context, HRESULT hr);
// The HRESULT of the thread's last Win32 error.
HRESULT last_error_hr();

std::uint64_t qpc_now_us();

// MMCSS "Pro Audio" for the calling thread, reverted on drop.
class ProAudio {
public:
  ProAudio();
  ProAudio(const ProAudio&) = delete;
  ProAudio& operator=(const ProAudio&) = delete;
  ~ProAudio();
  bool registered() const { return task_ != nullptr; }

private:
  HANDLE task_ = nullptr;
};

// 48 kHz 32-bit float, 1 or 2 channels.
WAVEFORMATEXTENSIBLE float_format(WORD channels);

// A manual-reset event shared between a stream's handle and its thread.
struct SharedEvent {
  HANDLE h = nullptr;
  explicit SharedEvent(HANDLE e) : h(e) {}
  SharedEvent(const SharedEvent&) = delete;
  SharedEvent& operator=(const SharedEvent&) = delete;
  ~SharedEvent() {
    if (h) ::CloseHandle(h);
  }
};

// How a stream thread ended, logged the same way by capture and render.
void log_stream_end(const StreamEnd& end);

// The endpoint id of a wide string: strictly UTF-16, else empty.
std::string strict_id(const wchar_t* id);

// The undocumented policy-configuration interface: ten methods we never call, then the two we do.
struct IPolicyConfig : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Reserved1() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved2() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved9() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved10() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(LPCWSTR id, ERole role) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetEndpointVisibility(LPCWSTR id, BOOL visible) = 0;
};
inline constexpr GUID kClsidPolicyConfig{0x870AF99C, 0x171D, 0x4F9E, {0xAF, 0x0D, 0xE6, 0x3D, 0xF4, 0x0C, 0x2B, 0xC9}};
inline constexpr GUID kIidPolicyConfig{0xF8679F50, 0x850A, 0x41CF, {0x9C, 0x72, 0x43, 0x0F, 0x29, 0x02, 0x90, 0xC8}};

inline constexpr GUID kDevicePropertySet{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}};
inline constexpr PROPERTYKEY kFriendlyName{kDevicePropertySet, 14};
inline constexpr PROPERTYKEY kDeviceDescription{kDevicePropertySet, 2};
inline constexpr PROPERTYKEY kEnumeratorName{kDevicePropertySet, 24};
// The shared-mode stream of a classic client: event callback, default-quality SRC, auto-convert.
inline constexpr DWORD kClassicFlags = 0x88040000;

inline constexpr GUID kSubtypeIeeeFloat{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

}  // namespace cv::platform::win::audio
