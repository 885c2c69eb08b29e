#include "platform-windows/clipboard/clip_data_object.hpp"

#include <shlobj.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/log.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win {

namespace {

constexpr std::string_view kDataObjectTarget = "corvane_platform_windows::clipboard::dataobject";
constexpr std::size_t kChunk = 65536;

HRESULT hglobal_of(const ClipBytes& b, STGMEDIUM* m) {
  HGLOBAL g = ::GlobalAlloc(GMEM_MOVEABLE, std::max<SIZE_T>(b.size(), 1));
  if (!g) return hresult_from_win32(::GetLastError());
  void* p = ::GlobalLock(g);
  if (!p) {
    const auto hr = hresult_from_win32(::GetLastError());
    ::GlobalFree(g);
    return hr;
  }
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  ::GlobalUnlock(g);
  m->tymed = TYMED_HGLOBAL;
  m->hGlobal = g;
  m->pUnkForRelease = nullptr;
  return S_OK;
}

class VirtualFileStream final : public IStream {
public:
  VirtualFileStream(std::shared_ptr<VirtualFileSource> source, std::size_t index, clipboard::VirtualFileEntry entry, std::uint64_t position)
      : source_(std::move(source)), index_(index), entry_(std::move(entry)), position_(position) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream || riid == IID_IAgileObject) {
      *out = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* read) override {
    if (!pv) return STG_E_INVALIDPOINTER;
    try {
      std::lock_guard lk(mu_);
      auto n = read_step(static_cast<std::uint8_t*>(pv), cb);
      if (!n) {
        CV_LOG_WARN(kDataObjectTarget, "virtual file stream read failed: " + n.error());
        if (read) *read = 0;
        return STG_E_READFAULT;
      }
      if (read) *read = static_cast<ULONG>(*n);
      return (*n == 0 && cb != 0) ? S_FALSE : S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* out) override {
    std::lock_guard lk(mu_);
    std::int64_t base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<std::int64_t>(position_); break;
      case STREAM_SEEK_END: base = static_cast<std::int64_t>(entry_.size); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    std::int64_t to;
    if (__builtin_add_overflow(base, move.QuadPart, &to) || to < 0) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<std::uint64_t>(to);
    if (out) out->QuadPart = position_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read_total, ULARGE_INTEGER* written_total) override {
    if (!to) return E_POINTER;
    std::vector<std::uint8_t> buf(kChunk, 0);
    std::uint64_t got = 0, put = 0;
    HRESULT hr = S_OK;
    while (got < cb.QuadPart) {
      std::expected<std::size_t, std::string> n;
      {
        std::lock_guard lk(mu_);
        n = read_step(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(cb.QuadPart - got, kChunk)));
      }
      if (!n) {
        hr = STG_E_READFAULT;
        break;
      }
      if (*n == 0) break;
      got += *n;
      ULONG w = 0;
      hr = to->Write(buf.data(), static_cast<ULONG>(*n), &w);
      put += w;
      if (FAILED(hr)) break;
    }
    if (read_total) read_total->QuadPart = got;
    if (written_total) written_total->QuadPart = put;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD flag) override {
    if (!st) return E_POINTER;
    std::memset(st, 0, sizeof *st);
    if (flag != STATFLAG_NONAME) {
      const auto name = to_wide_nul(entry_.name);
      if (auto* p = static_cast<wchar_t*>(::CoTaskMemAlloc(name.size() * sizeof(wchar_t)))) {
        std::memcpy(p, name.data(), name.size() * sizeof(wchar_t));
        st->pwcsName = p;
      }
    }
    st->type = STGTY_STREAM;
    std::lock_guard lk(mu_);
    st->cbSize.QuadPart = entry_.size;
    st->mtime.dwLowDateTime = static_cast<DWORD>(entry_.write_time);
    st->mtime.dwHighDateTime = static_cast<DWORD>(entry_.write_time >> 32);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
    if (!out) return E_POINTER;
    std::lock_guard lk(mu_);
    *out = new VirtualFileStream(source_, index_, entry_, position_);
    return S_OK;
  }

private:
  // One read of the reader; an exception drops it.
  std::expected<std::size_t, std::string> reader_read(std::uint8_t* p, std::size_t n) {
    for (;;) {
      try {
        auto r = reader_->read({p, n});
        if (r) {
          reader_offset_ += *r;
          return *r;
        }
        reader_.reset();
        return std::unexpected(r.error().display());
      } catch (...) {
        reader_.reset();
        return std::unexpected(std::string("provider panicked in read()"));
      }
    }
  }

  std::expected<std::size_t, std::string> read_step(std::uint8_t* out, std::size_t cb) {
    const std::uint64_t remaining = position_ < entry_.size ? entry_.size - position_ : 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, cb));
    if (n == 0) return 0;
    if (reader_ && position_ < reader_offset_) reader_.reset();  // moved backwards: start again
    if (!reader_) {
      try {
        auto r = source_->open(index_);
        if (!r) return std::unexpected(r.error().display());
        reader_ = std::move(*r);
        reader_offset_ = 0;
      } catch (...) {
        return std::unexpected(std::string("provider panicked in open()"));
      }
    }
    std::vector<std::uint8_t> scratch;
    while (reader_offset_ < position_) {
      scratch.resize(kChunk);
      auto got = reader_read(scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(position_ - reader_offset_, kChunk)));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(std::string("unexpected end of file"));
    }
    std::size_t filled = 0;
    while (filled < n) {
      auto got = reader_read(out + filled, n - filled);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(std::string("unexpected end of file"));
      filled += *got;
      position_ += *got;
    }
    return n;
  }

  std::atomic<ULONG> refs_{1};
  std::mutex mu_;
  std::shared_ptr<VirtualFileSource> source_;
  std::size_t index_;
  clipboard::VirtualFileEntry entry_;
  std::uint64_t position_ = 0;
  std::unique_ptr<ByteReader> reader_;
  std::uint64_t reader_offset_ = 0;
};

class ClipDataObject final : public IDataObject {
public:
  ClipDataObject(ClipBytes descriptor, std::vector<clipboard::VirtualFileEntry> entries, ClipBytes marker,
                 std::shared_ptr<VirtualFileSource> source, ClipFormatIds ids)
      : descriptor_(std::move(descriptor)), entries_(std::move(entries)), marker_(std::move(marker)), source_(std::move(source)), ids_(ids) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDataObject || riid == IID_IAgileObject) {
      *out = static_cast<IDataObject*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* f, STGMEDIUM* m) override {
    if (!f || !m) return E_INVALIDARG;
    if (!(f->dwAspect & DVASPECT_CONTENT)) return DV_E_DVASPECT;
    const UINT cf = f->cfFormat;
    if (cf == ids_.group_descriptor) return (f->tymed & TYMED_HGLOBAL) ? hglobal_of(descriptor_, m) : DV_E_TYMED;
    if (cf == ids_.contents) {
      if (!(f->tymed & TYMED_ISTREAM)) return DV_E_TYMED;
      if (f->lindex < 0 || static_cast<std::size_t>(f->lindex) >= entries_.size() || entries_[static_cast<std::size_t>(f->lindex)].is_dir) {
        return DV_E_LINDEX;
      }
      const auto i = static_cast<std::size_t>(f->lindex);
      m->tymed = TYMED_ISTREAM;
      m->pstm = new VirtualFileStream(source_, i, entries_[i], 0);
      m->pUnkForRelease = nullptr;
      return S_OK;
    }
    if (cf == ids_.preferred_drop) return (f->tymed & TYMED_HGLOBAL) ? hglobal_of(ClipBytes{1, 0, 0, 0}, m) : DV_E_TYMED;
    if (cf == ids_.origin) return (f->tymed & TYMED_HGLOBAL) ? hglobal_of(marker_, m) : DV_E_TYMED;
    return DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* f) override {
    if (!f) return E_INVALIDARG;
    if (!(f->dwAspect & DVASPECT_CONTENT)) return DV_E_DVASPECT;
    const UINT cf = f->cfFormat;
    if (cf == ids_.group_descriptor || cf == ids_.preferred_drop || cf == ids_.origin) return (f->tymed & TYMED_HGLOBAL) ? S_OK : DV_E_TYMED;
    if (cf == ids_.contents) {
      if (!(f->tymed & TYMED_ISTREAM)) return DV_E_TYMED;
      if (f->lindex == -1) return S_OK;
      if (f->lindex >= 0 && static_cast<std::size_t>(f->lindex) < entries_.size() && !entries_[static_cast<std::size_t>(f->lindex)].is_dir) return S_OK;
      return DV_E_LINDEX;
    }
    return DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    if (out) out->ptd = nullptr;
    return DATA_S_SAMEFORMATETC;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC* f, STGMEDIUM* m, BOOL release) override {
    if (!f) return E_INVALIDARG;
    const UINT cf = f->cfFormat;
    if (cf == ids_.preferred_drop || cf == ids_.performed_drop || cf == ids_.logical_drop || cf == ids_.paste_succeeded) {
      if (release && m) ::ReleaseStgMedium(m);
      return S_OK;
    }
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD dir, IEnumFORMATETC** out) override {
    if (dir != DATADIR_GET) return E_NOTIMPL;
    try {
      std::vector<FORMATETC> list;
      auto add = [&](UINT cf, DWORD tymed, LONG lindex) { list.push_back(FORMATETC{static_cast<CLIPFORMAT>(cf), nullptr, DVASPECT_CONTENT, lindex, tymed}); };
      add(ids_.group_descriptor, TYMED_HGLOBAL, -1);
      for (std::size_t i = 0; i < entries_.size(); ++i)
        if (!entries_[i].is_dir) add(ids_.contents, TYMED_ISTREAM, static_cast<LONG>(i));
      add(ids_.preferred_drop, TYMED_HGLOBAL, -1);
      add(ids_.origin, TYMED_HGLOBAL, -1);
      return ::SHCreateStdEnumFmtEtc(static_cast<UINT>(list.size()), list.data(), out);
    } catch (...) {
      return E_FAIL;
    }
  }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

private:
  std::atomic<ULONG> refs_{1};
  ClipBytes descriptor_;
  std::vector<clipboard::VirtualFileEntry> entries_;
  ClipBytes marker_;
  std::shared_ptr<VirtualFileSource> source_;
  ClipFormatIds ids_;
};

}  // namespace

IDataObject* make_clip_data_object(ClipBytes descriptor, std::vector<clipboard::VirtualFileEntry> entries, ClipBytes marker,
                                   std::shared_ptr<VirtualFileSource> source, ClipFormatIds ids) {
  return new ClipDataObject(std::move(descriptor), std::move(entries), std::move(marker), std::move(source), ids);
}

IStream* make_virtual_file_stream(std::shared_ptr<VirtualFileSource> source, std::size_t index, const clipboard::VirtualFileEntry& entry) {
  return new VirtualFileStream(std::move(source), index, entry, 0);
}

}  // namespace cv::platform::win
