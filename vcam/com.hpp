#pragma once
// The rules every object of the camera source keeps: one identity pointer (answered for
// IUnknown, IInspectable and IAgileObject), an atomic reference count, a weak reference made on
// the first request, and the library's object count. No method lets an exception out: each is
// noexcept, so a failed allocation ends the process instead of unwinding into the caller.
#include <windows.h>

#include <atomic>

#include "vcam/mf_extra.hpp"

namespace cv::vcam {

class WeakRef;

class ComBase : public IInspectable, public mf::IWeakReferenceSource {
public:
  ComBase() noexcept;
  ComBase(const ComBase&) = delete;
  ComBase& operator=(const ComBase&) = delete;

  ULONG add_ref() noexcept;
  ULONG release() noexcept;
  // A new strong reference unless the count already reached zero (for the weak reference).
  bool try_add_ref() noexcept;
  HRESULT query(REFIID riid, void** ppv) noexcept;
  IUnknown* identity() noexcept { return static_cast<IInspectable*>(this); }

  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) noexcept override;
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) noexcept override;
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) noexcept override;
  HRESULT STDMETHODCALLTYPE GetWeakReference(mf::IWeakReference** weak) noexcept override;

protected:
  virtual ~ComBase();
  // The object's own interface for riid, or null.
  virtual void* own_interface(REFIID riid) noexcept = 0;

private:
  std::atomic<ULONG> refs_{1};
  SRWLOCK weak_lock_ = SRWLOCK_INIT;
  WeakRef* weak_ = nullptr;
};

// The IUnknown methods of a class: every interface branch of it answers through ComBase.
#define CV_VCAM_UNKNOWN                                                                                   \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) noexcept override { return query(riid, ppv); } \
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return add_ref(); }                                 \
  ULONG STDMETHODCALLTYPE Release() noexcept override { return release(); }

// Releases a COM pointer and clears it.
template <class T>
void release_ptr(T*& p) noexcept {
  if (p) {
    p->Release();
    p = nullptr;
  }
}

}  // namespace cv::vcam
