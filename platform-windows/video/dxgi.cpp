#include "platform-windows/video/dxgi.hpp"

#include <d3d10.h>
#include <fmt/format.h>

#include "platform-windows/win.hpp"

namespace cv::platform::win::video {
namespace {

std::uint64_t luid_of(const LUID& l) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(l.HighPart)) << 32 | l.LowPart;
}

}  // namespace

PlatformError hr_error(std::string_view call, HRESULT hr) {
  return PlatformError::os(static_cast<std::int64_t>(static_cast<std::int32_t>(hr)),
                           fmt::format("{}: {}", call, system_message(static_cast<std::int32_t>(hr))));
}

std::expected<std::vector<::cv::video::OutputInfo>, PlatformError> enumerate_outputs() {
  Com<IDXGIFactory1> factory;
  if (HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.put())); FAILED(hr))
    return std::unexpected(hr_error("CreateDXGIFactory1", hr));
  std::vector<::cv::video::OutputInfo> out;
  for (UINT a = 0;; ++a) {
    Com<IDXGIAdapter1> adapter;
    HRESULT hr = factory->EnumAdapters1(a, adapter.put());
    if (hr == DXGI_ERROR_NOT_FOUND) break;
    if (FAILED(hr)) return std::unexpected(hr_error("EnumAdapters1", hr));
    DXGI_ADAPTER_DESC1 ad{};
    if (hr = adapter->GetDesc1(&ad); FAILED(hr)) return std::unexpected(hr_error("GetDesc1", hr));
    for (UINT o = 0;; ++o) {
      Com<IDXGIOutput> output;
      hr = adapter->EnumOutputs(o, output.put());
      if (hr == DXGI_ERROR_NOT_FOUND) break;
      if (FAILED(hr)) return std::unexpected(hr_error("EnumOutputs", hr));
      DXGI_OUTPUT_DESC od{};
      if (hr = output->GetDesc(&od); FAILED(hr)) return std::unexpected(hr_error("GetDesc", hr));
      ::cv::video::OutputInfo info;
      info.adapter_description = from_wide_buffer(ad.Description, std::size(ad.Description));
      info.device_name = from_wide_buffer(od.DeviceName, std::size(od.DeviceName));
      info.adapter_luid = luid_of(ad.AdapterLuid);
      info.adapter_index = a;
      info.output_index = o;
      const RECT& r = od.DesktopCoordinates;
      info.x = r.left;
      info.y = r.top;
      info.width = r.right > r.left ? static_cast<std::uint32_t>(r.right - r.left) : 0;
      info.height = r.bottom > r.top ? static_cast<std::uint32_t>(r.bottom - r.top) : 0;
      info.attached = od.AttachedToDesktop != FALSE;
      info.software = (ad.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0;
      out.push_back(std::move(info));
    }
  }
  return out;
}

std::expected<Com<IDXGIAdapter1>, PlatformError> adapter_by_index(std::uint32_t index) {
  Com<IDXGIFactory1> factory;
  if (HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.put())); FAILED(hr))
    return std::unexpected(hr_error("CreateDXGIFactory1", hr));
  Com<IDXGIAdapter1> adapter;
  if (HRESULT hr = factory->EnumAdapters1(index, adapter.put()); FAILED(hr))
    return std::unexpected(hr_error("EnumAdapters1", hr));
  return adapter;
}

std::expected<Com<IDXGIAdapter1>, PlatformError> adapter_by_luid(std::uint64_t luid) {
  Com<IDXGIFactory1> factory;
  if (HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.put())); FAILED(hr))
    return std::unexpected(hr_error("CreateDXGIFactory1", hr));
  for (UINT a = 0;; ++a) {
    Com<IDXGIAdapter1> adapter;
    if (FAILED(factory->EnumAdapters1(a, adapter.put())) || !adapter) break;
    DXGI_ADAPTER_DESC1 d{};
    if (HRESULT hr = adapter->GetDesc1(&d); FAILED(hr)) return std::unexpected(hr_error("GetDesc1", hr));
    if (luid_of(d.AdapterLuid) == luid) return adapter;
  }
  return std::unexpected(PlatformError::device_not_found(fmt::format("adapter luid {:x}", luid)));
}

std::pair<std::uint64_t, std::string> device_adapter_identity(ID3D11Device* device) {
  Com<IDXGIDevice> dxgi;
  Com<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC d{};
  if (!device || FAILED(device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxgi.put()))) ||
      FAILED(dxgi->GetAdapter(adapter.put())) || FAILED(adapter->GetDesc(&d)))
    return {0, "unknown adapter"};
  return {luid_of(d.AdapterLuid), from_wide_buffer(d.Description, std::size(d.Description))};
}

std::uint32_t device_vendor(ID3D11Device* device) {
  Com<IDXGIDevice> dxgi;
  Com<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC d{};
  if (!device || FAILED(device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxgi.put()))) ||
      FAILED(dxgi->GetAdapter(adapter.put())) || FAILED(adapter->GetDesc(&d)))
    return 0;
  return d.VendorId;
}

std::expected<D3dDevice, PlatformError> create_d3d11_device(IDXGIAdapter1* adapter) {
  Com<IDXGIAdapter> base;
  if (adapter && FAILED(adapter->QueryInterface(__uuidof(IDXGIAdapter), reinterpret_cast<void**>(base.put()))))
    return std::unexpected(PlatformError::os(static_cast<std::int32_t>(E_NOINTERFACE), "IDXGIAdapter1 -> IDXGIAdapter"));
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  D3dDevice d;
  const HRESULT hr =
      D3D11CreateDevice(base.get(), base ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE, nullptr,
                        D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels, 2,
                        D3D11_SDK_VERSION, d.device.put(), nullptr, d.context.put());
  if (FAILED(hr)) return std::unexpected(hr_error("D3D11CreateDevice", hr));
  if (!d.device) return std::unexpected(PlatformError::other("D3D11CreateDevice returned no device"));
  if (!d.context) return std::unexpected(PlatformError::other("D3D11CreateDevice returned no context"));
  if (auto mt = d.context.as<ID3D10Multithread>()) mt->SetMultithreadProtected(TRUE);
  std::tie(d.adapter_luid, d.adapter_description) = device_adapter_identity(d.device.get());
  return d;
}

D3D11_TEXTURE2D_DESC texture_desc(std::uint32_t width, std::uint32_t height, DXGI_FORMAT format, UINT bind_flags,
                                  D3D11_USAGE usage, UINT cpu_access) {
  D3D11_TEXTURE2D_DESC d{};
  d.Width = width;
  d.Height = height;
  d.MipLevels = d.ArraySize = 1;
  d.Format = format;
  d.SampleDesc.Count = 1;
  d.Usage = usage;
  d.BindFlags = bind_flags;
  d.CPUAccessFlags = cpu_access;
  return d;
}

std::expected<D3D11_TEXTURE2D_DESC, PlatformError> picture_texture(const D3d11Frame& p) {
  if (!p.texture) return std::unexpected(PlatformError::other("GPU frame of unknown type"));
  D3D11_TEXTURE2D_DESC d{};
  p.texture->GetDesc(&d);
  if (p.width == 0 || p.height == 0 || p.width > d.Width || p.height > d.Height || p.array_slice >= d.ArraySize ||
      d.Format != p.format)
    return std::unexpected(PlatformError::other(
        fmt::format("GPU picture {}x{} slice {} does not fit its texture", p.width, p.height, p.array_slice)));
  return d;
}

}  // namespace cv::platform::win::video
