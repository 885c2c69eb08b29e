#include "vcam/com.hpp"

#include "vcam/library.hpp"

namespace cv::vcam {

// The weak reference: resolves to the object while it lives. It is code of this library too,
// so it counts as one of its objects and keeps the library loaded while a holder has it.
class WeakRef final : public mf::IWeakReference {
public:
  explicit WeakRef(ComBase* target) noexcept : target_(target) { g_objects.fetch_add(1); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) noexcept override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, mf::IID_IWeakReference) ||
        IsEqualIID(riid, mf::IID_IAgileObject)) {
      *ppv = static_cast<mf::IWeakReference*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() noexcept override { return refs_.fetch_add(1) + 1; }
  ULONG STDMETHODCALLTYPE Release() noexcept override {
    const ULONG n = refs_.fetch_sub(1) - 1;
    if (n == 0) {
      delete this;
      g_objects.fetch_sub(1);
    }
    return n;
  }
  HRESULT STDMETHODCALLTYPE Resolve(REFIID riid, IInspectable** object) noexcept override {
    if (!object) return E_POINTER;
    *object = nullptr;
    AcquireSRWLockExclusive(&lock_);
    ComBase* t = target_ && target_->try_add_ref() ? target_ : nullptr;
    ReleaseSRWLockExclusive(&lock_);
    if (!t) return S_OK;  // the object is gone
    const HRESULT hr = t->query(riid, reinterpret_cast<void**>(object));
    t->release();
    return hr;
  }
  void detach() noexcept {
    AcquireSRWLockExclusive(&lock_);
    target_ = nullptr;
    ReleaseSRWLockExclusive(&lock_);
  }

private:
  ~WeakRef() = default;
  std::atomic<ULONG> refs_{1};
  SRWLOCK lock_ = SRWLOCK_INIT;
  ComBase* target_;
};

ComBase::ComBase() noexcept { g_objects.fetch_add(1); }

ComBase::~ComBase() {
  if (weak_) weak_->Release();
}

ULONG ComBase::add_ref() noexcept { return refs_.fetch_add(1) + 1; }

bool ComBase::try_add_ref() noexcept {
  ULONG n = refs_.load();
  while (n != 0)
    if (refs_.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

ULONG ComBase::release() noexcept {
  const ULONG n = refs_.fetch_sub(1) - 1;
  if (n == 0) {
    AcquireSRWLockExclusive(&weak_lock_);
    WeakRef* w = weak_;
    ReleaseSRWLockExclusive(&weak_lock_);
    if (w) w->detach();
    delete this;
    // Only after the object's own references went, so the library stays while they go.
    g_objects.fetch_sub(1);
  }
  return n;
}

HRESULT ComBase::query(REFIID riid, void** ppv) noexcept {
  // C callers can pass a null interface id; a volatile read keeps the test in.
  const void* volatile id = &riid;
  if (!ppv || !id) return E_POINTER;
  *ppv = nullptr;
  void* out = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, mf::IID_IInspectable) || IsEqualIID(riid, mf::IID_IAgileObject))
    out = static_cast<IInspectable*>(this);
  else if (IsEqualIID(riid, mf::IID_IWeakReferenceSource))
    out = static_cast<mf::IWeakReferenceSource*>(this);
  else
    out = own_interface(riid);
  if (!out) return E_NOINTERFACE;
  add_ref();
  *ppv = out;
  return S_OK;
}

HRESULT ComBase::GetIids(ULONG* count, IID** iids) noexcept {
  if (!count || !iids) return E_POINTER;
  *count = 0;
  *iids = nullptr;
  return S_OK;
}

HRESULT ComBase::GetRuntimeClassName(HSTRING* name) noexcept {
  if (!name) return E_POINTER;
  *name = nullptr;  // the empty string
  return S_OK;
}

HRESULT ComBase::GetTrustLevel(TrustLevel* level) noexcept {
  if (!level) return E_POINTER;
  *level = BaseTrust;
  return S_OK;
}

HRESULT ComBase::GetWeakReference(mf::IWeakReference** weak) noexcept {
  if (!weak) return E_POINTER;
  AcquireSRWLockExclusive(&weak_lock_);
  if (!weak_) weak_ = new WeakRef(this);
  weak_->AddRef();
  *weak = weak_;
  ReleaseSRWLockExclusive(&weak_lock_);
  return S_OK;
}

}  // namespace cv::vcam
