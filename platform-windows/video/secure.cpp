#include "platform-windows/video/secure.hpp"

#include <fmt/format.h>

#include "platform-windows/win.hpp"

namespace cv::platform::win::video {
namespace {

// DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE: the helper's textures are opened as
// they were shared, or the keyed mutex cannot be released back to the helper.
constexpr DWORD kSharedReadWrite = 0x80000001;
constexpr HRESULT kWaitTimeout = 0x102;  // AcquireSync: the helper still holds the texture
constexpr UINT64 kPictureReady = 1;
constexpr UINT64 kBackToHelper = 0;

}  // namespace

std::expected<SecureTextureReader, PlatformError> SecureTextureReader::create(ID3D11Device* device,
                                                                              ID3D11DeviceContext* context) {
  SecureTextureReader r;
  const HRESULT hr = device ? device->QueryInterface(__uuidof(ID3D11Device1), reinterpret_cast<void**>(r.device_.put()))
                            : E_POINTER;
  if (FAILED(hr) || !r.device_)
    return std::unexpected(hr_error("ID3D11Device1 (Windows 8+ required)", FAILED(hr) ? hr : S_OK));
  context->AddRef();
  r.context_ = Com<ID3D11DeviceContext>(context);
  return r;
}

std::expected<SecureTextureReader::Opened*, PlatformError> SecureTextureReader::open(const std::string& name) {
  if (auto* known = opened_.find(name)) return known;
  const auto wide = to_wide_nul(name);
  Opened o;
  const HRESULT hr = device_->OpenSharedResourceByName(wide.data(), kSharedReadWrite, __uuidof(ID3D11Texture2D),
                                                       reinterpret_cast<void**>(o.texture.put()));
  if (FAILED(hr) || !o.texture) return std::unexpected(hr_error("OpenSharedResourceByName", FAILED(hr) ? hr : S_OK));
  const HRESULT mr = o.texture->QueryInterface(__uuidof(IDXGIKeyedMutex), reinterpret_cast<void**>(o.mutex.put()));
  if (FAILED(mr) || !o.mutex) return std::unexpected(hr_error("IDXGIKeyedMutex", FAILED(mr) ? mr : S_OK));
  return &opened_.add(name, std::move(o));
}

std::expected<SecureCopy, PlatformError> SecureTextureReader::copy(const std::string& name,
                                                                   ID3D11Texture2D* destination, std::uint32_t width,
                                                                   std::uint32_t height, std::uint32_t wait_ms) {
  auto opened = open(name);
  if (!opened) return std::unexpected(opened.error());
  Opened& o = **opened;
  auto fail = [&](PlatformError e) {
    opened_.remove(name);
    return std::unexpected(std::move(e));
  };
  D3D11_TEXTURE2D_DESC d{};
  o.texture->GetDesc(&d);
  // The copy is made into a pool texture of the expected size: a texture of another size would
  // be copied in part or refused by the device.
  if (d.Width != width || d.Height != height)
    return fail(PlatformError::other(fmt::format("shared texture is {}x{}, expected {}x{}", d.Width, d.Height, width,
                                                 height)));
  auto source = o.texture.as<ID3D11Resource>();
  Com<ID3D11Resource> target;
  if (destination)
    destination->QueryInterface(__uuidof(ID3D11Resource), reinterpret_cast<void**>(target.put()));
  if (!source || !target) return fail(hr_error("texture -> resource", E_NOINTERFACE));
  const HRESULT acquired = o.mutex->AcquireSync(kPictureReady, wait_ms);
  if (acquired == kWaitTimeout) return SecureCopy::NotCopied;
  if (acquired != S_OK) return fail(hr_error(fmt::format("IDXGIKeyedMutex::AcquireSync({})", kPictureReady), acquired));
  context_->CopyResource(target.get(), source.get());
  if (const HRESULT released = o.mutex->ReleaseSync(kBackToHelper); FAILED(released))
    return fail(hr_error("IDXGIKeyedMutex::ReleaseSync", released));
  return SecureCopy::Copied;
}

}  // namespace cv::platform::win::video
