#include "app/shell/win/file_drop.hpp"

#include <ole2.h>
#include <shellapi.h>

#include <memory>

#include "platform-windows/win.hpp"

namespace cv::app::win {

namespace pw = platform::win;
using nlohmann::json;

std::vector<std::string> paths_of_drop(HDROP drop) {
  std::vector<std::string> out;
  const UINT n = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < n; ++i) {
    const UINT len = ::DragQueryFileW(drop, i, nullptr, 0);
    if (len == 0) continue;
    std::wstring w(len + 1, L'\0');
    const UINT got = ::DragQueryFileW(drop, i, w.data(), len + 1);
    w.resize(got);
    if (!w.empty()) out.push_back(pw::from_wide(w));
  }
  return out;
}

namespace {

constexpr wchar_t kOursProp[] = L"CorvaneFileDrop";

bool offers_files(IDataObject* data) {
  FORMATETC f{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  return data && data->QueryGetData(&f) == S_OK;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // a COM object: it ends in Release
class Target final : public IDropTarget {
public:
  explicit Target(std::function<void(const json&)> emit) : emit_(std::move(emit)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDropTarget) {
      *out = static_cast<IDropTarget*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG r = ::InterlockedDecrement(&refs_);
    if (r == 0) delete this;
    return static_cast<ULONG>(r);
  }

  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    files_ = offers_files(data);
    *effect = files_ ? DROPEFFECT_COPY : DROPEFFECT_NONE;
    if (files_) emit_(json{{"type", "enter"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL, DWORD* effect) override {
    *effect = files_ ? DROPEFFECT_COPY : DROPEFFECT_NONE;
    if (files_) emit_(json{{"type", "over"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragLeave() override {
    if (files_) emit_(json{{"type", "leave"}});
    files_ = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    *effect = DROPEFFECT_NONE;
    if (!files_) return S_OK;
    files_ = false;
    FORMATETC f{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM m{};
    std::vector<std::string> paths;
    if (data && data->GetData(&f, &m) == S_OK) {
      if (auto* drop = static_cast<HDROP>(::GlobalLock(m.hGlobal))) {
        paths = paths_of_drop(drop);
        ::GlobalUnlock(m.hGlobal);
      }
      ::ReleaseStgMedium(&m);
    }
    if (!paths.empty()) *effect = DROPEFFECT_COPY;
    emit_(json{{"type", "drop"}, {"paths", paths}});
    return S_OK;
  }

private:
  LONG refs_ = 1;
  bool files_ = false;
  std::function<void(const json&)> emit_;
};
#pragma GCC diagnostic pop

void take_drops(HWND w, const std::function<void(const json&)>& emit) {
  if (::GetPropW(w, kOursProp)) return;
  // The web view's own target would take the drop without telling the page where the files are.
  ::RevokeDragDrop(w);
  auto* t = new Target(emit);
  if (SUCCEEDED(::RegisterDragDrop(w, t))) ::SetPropW(w, kOursProp, reinterpret_cast<HANDLE>(1));
  t->Release();  // the registration holds its own reference
}

}  // namespace

void accept_file_drops(HWND window, std::function<void(const json&)> emit) {
  if (!window) return;
  take_drops(window, emit);
  struct Walk {
    const std::function<void(const json&)>* emit;
  } walk{&emit};
  ::EnumChildWindows(
      window,
      [](HWND child, LPARAM p) -> BOOL {
        take_drops(child, *reinterpret_cast<Walk*>(p)->emit);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&walk));
}

}  // namespace cv::app::win
