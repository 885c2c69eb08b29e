#pragma once
// The IUnknown part of the objects we hand to WebView2 (its handlers) and that a test's stand-in
// hands back: a thread-safe reference count, deleted at zero, and QueryInterface over the
// interface's own IIDs.
#include <windows.h>

#include <unknwn.h>

#include <atomic>
#include <initializer_list>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // IUnknown's destructor: the object ends in Release

namespace cv::platform::win::wv2 {

template <class I>
class ComObject : public I {
public:
  explicit ComObject(std::initializer_list<const GUID*> iids) : iids_(iids) {}
  virtual ~ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    bool known = ::IsEqualIID(riid, IID_IUnknown);
    for (const GUID* g : iids_) known = known || ::IsEqualIID(riid, *g);
    if (!known) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<I*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

private:
  std::atomic<ULONG> refs_{1};  // the creator's reference
  std::vector<const GUID*> iids_;
};

}  // namespace cv::platform::win::wv2

#pragma GCC diagnostic pop
