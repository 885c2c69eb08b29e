#pragma once
// The virtual camera interface of Windows 11's camera stack (mfsensorgroup.dll), which
// mingw-w64's headers do not declare yet; in a namespace of our own so a newer mingw that adds
// it does not collide. Its values and the creation function are in registration.hpp, which
// keeps Media Foundation's headers out of its includers.
#include <windows.h>
#include <mfidl.h>
#include <mfobjects.h>

#include "platform-windows/camera/registration.hpp"

// COM interfaces are released, never deleted through a base: their destructors stay as
// Windows declares them, not virtual.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace cv::platform::win::mfvc {

struct IMFVirtualCamera : public IMFAttributes {
  virtual HRESULT STDMETHODCALLTYPE AddDeviceSourceInfo(LPCWSTR symbolic_name) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddProperty(const void* key, ULONG type, const BYTE* data, ULONG size) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddRegistryEntry(LPCWSTR name, LPCWSTR subkey, DWORD type, const BYTE* data,
                                                     ULONG size) = 0;
  virtual HRESULT STDMETHODCALLTYPE Start(IMFAsyncCallback* callback) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE Remove() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMediaSource(IMFMediaSource** source) = 0;
  virtual HRESULT STDMETHODCALLTYPE SendCameraProperty(REFGUID set, ULONG id, ULONG flags, void* payload,
                                                       ULONG payload_size, void* data, ULONG data_size,
                                                       ULONG* written) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateSyncEvent(REFGUID set, ULONG id, ULONG flags, HANDLE event,
                                                    IUnknown** sync) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateSyncSemaphore(REFGUID set, ULONG id, ULONG flags, HANDLE semaphore,
                                                        LONG adjustment, IUnknown** sync) = 0;
  virtual HRESULT STDMETHODCALLTYPE Shutdown() = 0;
};

#pragma GCC diagnostic pop

}  // namespace cv::platform::win::mfvc
