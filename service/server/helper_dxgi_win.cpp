#include "service/server/helper_dxgi_win.hpp"

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <sddl.h>

#include <fmt/format.h>

#include <vector>

#include "platform-windows/win.hpp"

namespace cv::service::win {

namespace pw = cv::platform::win;

namespace {

template <class T>
class Com {
public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~Com() {
    if (p_) p_->Release();
  }
  T** out() { return &p_; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

private:
  T* p_ = nullptr;
};

std::string fail(std::string_view op, HRESULT hr) {
  return fmt::format("{}: {}", op, pw::system_message(hr).empty() ? fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr))
                                                                  : pw::system_message(hr));
}

class KeyedMutex final : public RingMutex {
public:
  explicit KeyedMutex(IDXGIKeyedMutex* m) : m_(m) {}
  Acquire try_acquire(std::uint64_t key, std::string& error) override {
    const HRESULT hr = m_->AcquireSync(key, 0);
    if (hr == S_OK) return Acquire::Acquired;
    if (hr == static_cast<HRESULT>(WAIT_TIMEOUT) || hr == static_cast<HRESULT>(WAIT_ABANDONED)) return Acquire::Busy;
    error = fail("AcquireSync", hr);
    return Acquire::Failed;
  }
  std::expected<void, std::string> release(std::uint64_t key) override {
    const HRESULT hr = m_->ReleaseSync(key);
    if (FAILED(hr)) return std::unexpected(fail("IDXGIKeyedMutex::ReleaseSync", hr));
    return {};
  }

private:
  IDXGIKeyedMutex* m_;
};

struct Slot {
  std::string name;
  Com<ID3D11Texture2D> texture;
  Com<IDXGIKeyedMutex> mutex;
  HANDLE shared = nullptr;
  std::unique_ptr<KeyedMutex> keyed;
  Slot() = default;
  Slot(Slot&&) = default;
  ~Slot() {
    if (shared) ::CloseHandle(shared);
  }
};

class Duplication final : public CaptureSession {
public:
  Info info() const override { return info_; }

  Result acquire(std::chrono::milliseconds timeout) override {
    DXGI_OUTDUPL_FRAME_INFO fi{};
    Com<IDXGIResource> res;
    const HRESULT hr = dup_->AcquireNextFrame(static_cast<UINT>(timeout.count()), &fi, res.out());
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return {};
    if (hr == DXGI_ERROR_ACCESS_LOST) return {Kind::AccessLost, {}, {}};
    if (FAILED(hr)) return {Kind::Error, {}, fail("AcquireNextFrame (secure desktop)", hr)};
    Result out;
    out.kind = Kind::Frame;
    if (fi.LastPresentTime.QuadPart != 0 || (!copied_ && res)) {
      if (!res) {
        dup_->ReleaseFrame();
        return {Kind::Error, {}, "AcquireNextFrame returned no resource"};
      }
      Com<ID3D11Resource> src;
      if (FAILED(res->QueryInterface(__uuidof(ID3D11Resource), reinterpret_cast<void**>(src.out())))) {
        dup_->ReleaseFrame();
        return {Kind::Error, {}, "desktop resource -> resource"};
      }
      std::vector<RingMutex*> ring;
      for (auto& s : slots_) ring.push_back(s.keyed.get());
      auto slot = choose_ring_slot(ring, next_);
      if (!slot) {
        dup_->ReleaseFrame();
        return {Kind::Error, {}, slot.error()};
      }
      if (*slot) {
        auto& s = slots_[**slot];
        context_->CopyResource(s.texture.get(), src.get());
        context_->Flush();
        if (auto r = s.keyed->release(1); !r) {
          dup_->ReleaseFrame();
          return {Kind::Error, {}, r.error()};
        }
        next_ = (**slot + 1) % slots_.size();
        copied_ = true;
        out.frame.slot_name = s.name;
      }
    }
    if (fi.LastMouseUpdateTime.QuadPart != 0) {
      const bool visible = fi.PointerPosition.Visible != FALSE;
      if (fi.PointerPosition.Position.x != px_ || fi.PointerPosition.Position.y != py_ || visible != pv_) {
        px_ = fi.PointerPosition.Position.x;
        py_ = fi.PointerPosition.Position.y;
        pv_ = visible;
        out.frame.pointer = CaptureFrame::Pointer{px_, py_, pv_};
      }
    }
    dup_->ReleaseFrame();
    if (!out.frame.slot_name && !out.frame.pointer) return {};
    return out;
  }

  Com<ID3D11Device> device_;
  Com<ID3D11DeviceContext> context_;
  Com<IDXGIOutputDuplication> dup_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;
  Info info_;
  std::int32_t px_ = 0, py_ = 0;
  bool pv_ = false;
  bool copied_ = false;
};

}  // namespace

std::expected<std::unique_ptr<CaptureSession>, std::string> open_secure_duplication(const request::SecureStart& rect,
                                                                                  const std::string& prefix,
                                                                                  const std::string& sddl) {
  ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  Com<IDXGIFactory1> factory;
  HRESULT hr = ::CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.out()));
  if (FAILED(hr)) return std::unexpected(fail("CreateDXGIFactory1", hr));
  std::vector<OutputInfo> outputs;
  for (UINT a = 0;; ++a) {
    Com<IDXGIAdapter1> adapter;
    if (factory->EnumAdapters1(a, adapter.out()) != S_OK) break;
    DXGI_ADAPTER_DESC1 ad{};
    adapter->GetDesc1(&ad);
    for (UINT o = 0;; ++o) {
      Com<IDXGIOutput> out;
      if (adapter->EnumOutputs(o, out.out()) != S_OK) break;
      DXGI_OUTPUT_DESC od{};
      out->GetDesc(&od);
      const auto& r = od.DesktopCoordinates;
      outputs.push_back({r.left, r.top, r.right - r.left, r.bottom - r.top, od.AttachedToDesktop != FALSE,
                         (ad.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0, a, o});
    }
  }
  const auto pick = choose_output(outputs, rect);
  if (!pick) return std::unexpected("no attached output");
  const auto& chosen = outputs[*pick];
  Com<IDXGIAdapter1> adapter;
  hr = factory->EnumAdapters1(chosen.adapter, adapter.out());
  if (FAILED(hr)) return std::unexpected(fail("EnumAdapters1", hr));
  DXGI_ADAPTER_DESC1 ad{};
  adapter->GetDesc1(&ad);
  auto d = std::make_unique<Duplication>();
  hr = ::D3D11CreateDevice(adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                           D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, 0,
                           D3D11_SDK_VERSION, d->device_.out(), nullptr, d->context_.out());
  if (FAILED(hr)) return std::unexpected(fail("D3D11CreateDevice", hr));
  Com<IDXGIOutput> out;
  hr = adapter->EnumOutputs(chosen.output, out.out());
  if (FAILED(hr)) return std::unexpected(fail("EnumOutputs", hr));
  Com<IDXGIOutput1> out1;
  hr = out->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(out1.out()));
  if (FAILED(hr)) return std::unexpected(fail("IDXGIOutput1", hr));
  hr = out1->DuplicateOutput(d->device_.get(), d->dup_.out());
  if (FAILED(hr)) return std::unexpected(fail("DuplicateOutput (secure desktop)", hr));
  DXGI_OUTDUPL_DESC dd{};
  d->dup_->GetDesc(&dd);
  if (dd.ModeDesc.Format != DXGI_FORMAT_B8G8R8A8_UNORM) return std::unexpected("secure desktop is not BGRA8 (HDR?)");
  const std::uint64_t luid =
      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(ad.AdapterLuid.HighPart)) << 32) | ad.AdapterLuid.LowPart;
  d->info_ = {luid, chosen.x, chosen.y, dd.ModeDesc.Width, dd.ModeDesc.Height};

  PSECURITY_DESCRIPTOR sd = nullptr;
  const auto wsddl = pw::to_wide_nul(sddl);
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wsddl.data(), SDDL_REVISION_1, &sd, nullptr)) {
    return std::unexpected(fmt::format("SDDL '{}': {}", sddl, pw::system_message(pw::hresult_from_win32(::GetLastError()))));
  }
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  std::string error;
  for (int i = 0; i < 3 && error.empty(); ++i) {
    Slot s;
    s.name = fmt::format("{}-{}", prefix, i);
    D3D11_TEXTURE2D_DESC td{};
    td.Width = dd.ModeDesc.Width;
    td.Height = dd.ModeDesc.Height;
    td.MipLevels = 1;
    td.ArraySize = 1;
    td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    td.SampleDesc.Count = 1;
    td.Usage = D3D11_USAGE_DEFAULT;
    td.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    td.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
    hr = d->device_->CreateTexture2D(&td, nullptr, s.texture.out());
    if (FAILED(hr)) {
      error = fail("CreateTexture2D (shared ring)", hr);
      break;
    }
    if (!s.texture) {
      error = "CreateTexture2D returned null";
      break;
    }
    Com<IDXGIResource1> r1;
    hr = s.texture->QueryInterface(__uuidof(IDXGIResource1), reinterpret_cast<void**>(r1.out()));
    if (FAILED(hr)) {
      error = fail("IDXGIResource1", hr);
      break;
    }
    const auto wname = pw::to_wide_nul(s.name);
    hr = r1->CreateSharedHandle(&sa, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, wname.data(), &s.shared);
    if (FAILED(hr)) {
      error = fail("CreateSharedHandle", hr);
      break;
    }
    hr = s.texture->QueryInterface(__uuidof(IDXGIKeyedMutex), reinterpret_cast<void**>(s.mutex.out()));
    if (FAILED(hr)) {
      error = fail("IDXGIKeyedMutex", hr);
      break;
    }
    s.keyed = std::make_unique<KeyedMutex>(s.mutex.get());
    d->slots_.push_back(std::move(s));
  }
  ::LocalFree(sd);
  if (!error.empty()) return std::unexpected(error);
  return std::unique_ptr<CaptureSession>(std::move(d));
}

}  // namespace cv::service::win
