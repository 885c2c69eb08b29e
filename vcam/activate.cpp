// The activation object: an attribute store the camera stack fills, and the media source made
// from it on the first activation and kept until shut down or detached.
#include "vcam/com.hpp"
#include "vcam/library.hpp"
#include "vcam/objects.hpp"

namespace cv::vcam {

namespace {

#define CV_FWD(name, params, args) \
  HRESULT STDMETHODCALLTYPE name params noexcept override { return attributes_->name args; }

class CameraSourceActivate final : public ComBase, public IMFActivate {
public:
  explicit CameraSourceActivate(IMFAttributes* attributes) noexcept : attributes_(attributes) {}

  CV_VCAM_UNKNOWN

  CV_FWD(GetItem, (REFGUID k, PROPVARIANT* v), (k, v))
  CV_FWD(GetItemType, (REFGUID k, MF_ATTRIBUTE_TYPE* t), (k, t))
  CV_FWD(CompareItem, (REFGUID k, REFPROPVARIANT v, BOOL* r), (k, v, r))
  CV_FWD(Compare, (IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE m, BOOL* r), (theirs, m, r))
  CV_FWD(GetUINT32, (REFGUID k, UINT32* v), (k, v))
  CV_FWD(GetUINT64, (REFGUID k, UINT64* v), (k, v))
  CV_FWD(GetDouble, (REFGUID k, double* v), (k, v))
  CV_FWD(GetGUID, (REFGUID k, GUID* v), (k, v))
  CV_FWD(GetStringLength, (REFGUID k, UINT32* n), (k, n))
  CV_FWD(GetString, (REFGUID k, LPWSTR s, UINT32 size, UINT32* n), (k, s, size, n))
  CV_FWD(GetAllocatedString, (REFGUID k, LPWSTR* s, UINT32* n), (k, s, n))
  CV_FWD(GetBlobSize, (REFGUID k, UINT32* n), (k, n))
  CV_FWD(GetBlob, (REFGUID k, UINT8* b, UINT32 size, UINT32* n), (k, b, size, n))
  CV_FWD(GetAllocatedBlob, (REFGUID k, UINT8** b, UINT32* n), (k, b, n))
  CV_FWD(GetUnknown, (REFGUID k, REFIID riid, LPVOID* ppv), (k, riid, ppv))
  CV_FWD(SetItem, (REFGUID k, REFPROPVARIANT v), (k, v))
  CV_FWD(DeleteItem, (REFGUID k), (k))
  CV_FWD(DeleteAllItems, (), ())
  CV_FWD(SetUINT32, (REFGUID k, UINT32 v), (k, v))
  CV_FWD(SetUINT64, (REFGUID k, UINT64 v), (k, v))
  CV_FWD(SetDouble, (REFGUID k, double v), (k, v))
  CV_FWD(SetGUID, (REFGUID k, REFGUID v), (k, v))
  CV_FWD(SetString, (REFGUID k, LPCWSTR v), (k, v))
  CV_FWD(SetBlob, (REFGUID k, const UINT8* b, UINT32 size), (k, b, size))
  CV_FWD(SetUnknown, (REFGUID k, IUnknown* u), (k, u))
  CV_FWD(LockStore, (), ())
  CV_FWD(UnlockStore, (), ())
  CV_FWD(GetCount, (UINT32* n), (n))
  CV_FWD(GetItemByIndex, (UINT32 i, GUID* k, PROPVARIANT* v), (i, k, v))
  CV_FWD(CopyAllItems, (IMFAttributes* dest), (dest))

  HRESULT STDMETHODCALLTYPE ActivateObject(REFIID riid, void** ppv) noexcept override {
    if (!ppv) return E_POINTER;
    AcquireSRWLockExclusive(&lock_);
    if (!source_) {
      IMFMediaSource* made = nullptr;
      const HRESULT hr = create_media_source(attributes_, &made);
      if (FAILED(hr)) {
        ReleaseSRWLockExclusive(&lock_);
        camera_log("media source creation failed: " + failure_text(hr));
        return hr;
      }
      source_ = made;
      camera_log("media source created");
    }
    const HRESULT q = source_->QueryInterface(riid, ppv);
    ReleaseSRWLockExclusive(&lock_);
    return q;
  }

  HRESULT STDMETHODCALLTYPE ShutdownObject() noexcept override {
    IMFMediaSource* s = take_source();
    if (s) {
      s->Shutdown();
      s->Release();
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE DetachObject() noexcept override {
    IMFMediaSource* s = take_source();
    if (s) s->Release();
    return S_OK;
  }

private:
  ~CameraSourceActivate() override {
    release_ptr(source_);
    release_ptr(attributes_);
  }

  IMFMediaSource* take_source() noexcept {
    AcquireSRWLockExclusive(&lock_);
    IMFMediaSource* s = source_;
    source_ = nullptr;
    ReleaseSRWLockExclusive(&lock_);
    return s;
  }

  void* own_interface(REFIID riid) noexcept override {
    if (IsEqualIID(riid, IID_IMFActivate) || IsEqualIID(riid, IID_IMFAttributes)) return static_cast<IMFActivate*>(this);
    return nullptr;
  }

  IMFAttributes* attributes_;
  SRWLOCK lock_ = SRWLOCK_INIT;
  IMFMediaSource* source_ = nullptr;
};

#undef CV_FWD

}  // namespace

IMFActivate* new_source_activate(IMFAttributes* attributes) noexcept { return new CameraSourceActivate(attributes); }

}  // namespace cv::vcam
