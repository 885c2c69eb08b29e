#pragma once
// Interfaces, keys and values of the camera stack that mingw-w64's headers do not declare yet,
// in a namespace of our own so that a newer mingw that adds them does not collide.
#include <windows.h>
#include <unknwn.h>
#include <inspectable.h>
#include <mfidl.h>

// COM interfaces are released, never deleted through a base: their destructors stay as
// Windows declares them, not virtual.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace cv::vcam::mf {

// The state a camera application sets on a device stream.
enum StreamState : DWORD { kStreamStopped = 0, kStreamPaused = 1, kStreamRunning = 2 };

inline constexpr IID IID_IMFMediaStream2 = {0xc5bc37d6, 0x75c7, 0x46a1, {0xa1, 0x32, 0x81, 0xb5, 0xf7, 0x23, 0xc2, 0x0f}};
struct IMFMediaStream2 : public IMFMediaStream {
  virtual HRESULT STDMETHODCALLTYPE SetStreamState(DWORD value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStreamState(DWORD* value) = 0;
};

// Kernel-streaming control; the source answers it without properties of its own, so the
// property, method and event structures stay opaque.
inline constexpr IID IID_IKsControl = {0x28f54685, 0x06fd, 0x11d2, {0xb2, 0x7a, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
struct IKsControl : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE KsProperty(void* property, ULONG property_length, void* data, ULONG data_length,
                                               ULONG* returned) = 0;
  virtual HRESULT STDMETHODCALLTYPE KsMethod(void* method, ULONG method_length, void* data, ULONG data_length,
                                             ULONG* returned) = 0;
  virtual HRESULT STDMETHODCALLTYPE KsEvent(void* event, ULONG event_length, void* data, ULONG data_length,
                                            ULONG* returned) = 0;
};

inline constexpr IID IID_IWeakReference = {0x00000037, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
struct IWeakReference : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Resolve(REFIID riid, IInspectable** object) = 0;
};
inline constexpr IID IID_IWeakReferenceSource = {0x00000038, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
struct IWeakReferenceSource : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetWeakReference(IWeakReference** weak) = 0;
};

inline constexpr IID IID_IAgileObject = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
inline constexpr IID IID_IInspectable = {0xaf86e2e0, 0xb12d, 0x4c6a, {0x9c, 0x5a, 0xd7, 0xaa, 0x65, 0x10, 0x1e, 0x90}};

// Device-stream attributes of a camera stream.
inline constexpr GUID MF_DEVICESTREAM_STREAM_CATEGORY = {0x2939e7b8, 0xa62e, 0x4579, {0xb6, 0x74, 0xd4, 0x07, 0x3d, 0xfa, 0xbb, 0xba}};
inline constexpr GUID MF_DEVICESTREAM_STREAM_ID = {0x11bd5120, 0xd124, 0x446b, {0x88, 0xe6, 0x17, 0x06, 0x02, 0x57, 0xff, 0xf9}};
inline constexpr GUID MF_DEVICESTREAM_FRAMESERVER_SHARED = {0x1cb378e9, 0xb279, 0x41d4, {0xaf, 0x97, 0x34, 0xa2, 0x43, 0xe6, 0x83, 0x20}};
inline constexpr GUID MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES = {0x17145fd1, 0x1b2b, 0x423c, {0x80, 0x01, 0x2b, 0x68, 0x33, 0xed, 0x35, 0x88}};
inline constexpr GUID PINNAME_VIDEO_CAPTURE = {0xfb6c4281, 0x0353, 0x11d1, {0x90, 0x5f, 0x00, 0x00, 0xc0, 0xcc, 0x16, 0xba}};
inline constexpr UINT32 kFrameSourceColor = 1;

// The class id of the camera's media source.
inline constexpr CLSID CLSID_CorvaneCamera = {0x5b3f8c21, 0x7a4e, 0x4d19, {0xb6, 0xc2, 0x9e, 0x1f, 0x04, 0xa7, 0xd3, 0x85}};

inline constexpr DWORD kFourccNv12 = 0x3231564E;

#pragma GCC diagnostic pop

}  // namespace cv::vcam::mf
