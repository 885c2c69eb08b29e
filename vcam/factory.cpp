// The library's two entry points and its class factory.
#include <mfapi.h>

#include "vcam/com.hpp"
#include "vcam/library.hpp"
#include "vcam/objects.hpp"

namespace cv::vcam {

namespace {

class CameraSourceFactory final : public ComBase, public IClassFactory {
public:
  CV_VCAM_UNKNOWN

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) noexcept override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    IMFAttributes* attributes = nullptr;
    const HRESULT hr = MFCreateAttributes(&attributes, 4);
    if (FAILED(hr)) return hr;
    IMFActivate* activate = new_source_activate(attributes);
    const HRESULT q = activate->QueryInterface(riid, ppv);
    activate->Release();
    return q;
  }

  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) noexcept override {
    if (lock)
      g_locks.fetch_add(1);
    else
      g_locks.fetch_sub(1);
    return S_OK;
  }

private:
  void* own_interface(REFIID riid) noexcept override {
    if (IsEqualIID(riid, IID_IClassFactory)) return static_cast<IClassFactory*>(this);
    return nullptr;
  }
};

}  // namespace

IClassFactory* new_source_factory() noexcept { return new CameraSourceFactory(); }

}  // namespace cv::vcam

extern "C" HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept {
  const void* volatile clsid = &rclsid;
  const void* volatile iid = &riid;
  if (!clsid || !iid || !ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualCLSID(rclsid, cv::vcam::mf::CLSID_CorvaneCamera)) return CLASS_E_CLASSNOTAVAILABLE;
  IClassFactory* factory = cv::vcam::new_source_factory();
  const HRESULT hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}

extern "C" HRESULT STDMETHODCALLTYPE DllCanUnloadNow() noexcept {
  return cv::vcam::g_objects.load() != 0 || cv::vcam::g_locks.load() != 0 ? S_FALSE : S_OK;
}
