#pragma once
// DXGI outputs and adapters, and the D3D11 devices the capture, the encoder and the viewer use.
#include <d3d11.h>
#include <dxgi1_2.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/video_backend.hpp"
#include "video/geometry.hpp"

namespace cv::platform::win::video {

// One COM reference, released with the holder.
template <class T>
class Com {
public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    *this = Com();
    return &p_;
  }
  template <class U>
  Com<U> as() const {
    Com<U> out;
    if (p_) p_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(out.put()));
    return out;
  }

private:
  T* p_ = nullptr;
};

// `call`: the system's message, with the HRESULT as the code.
PlatformError hr_error(std::string_view call, HRESULT hr);

std::expected<std::vector<::cv::video::OutputInfo>, PlatformError> enumerate_outputs();
std::expected<Com<IDXGIAdapter1>, PlatformError> adapter_by_index(std::uint32_t index);
// DeviceNotFound "adapter luid <hex>" when no adapter has it (any more).
std::expected<Com<IDXGIAdapter1>, PlatformError> adapter_by_luid(std::uint64_t luid);

struct D3dDevice {
  std::string adapter_description;
  Com<ID3D11Device> device;
  Com<ID3D11DeviceContext> context;
  std::uint64_t adapter_luid = 0;
};

// BGRA and video support, multithread protection on.
std::expected<D3dDevice, PlatformError> create_d3d11_device(IDXGIAdapter1* adapter);
// LUID and description; 0 and "unknown adapter" when they cannot be read.
std::pair<std::uint64_t, std::string> device_adapter_identity(ID3D11Device* device);
// The PCI vendor of the device's adapter, 0 when it cannot be read.
std::uint32_t device_vendor(ID3D11Device* device);

}  // namespace cv::platform::win::video

namespace cv::platform::win::video {

// A picture that lives in a D3D11 texture: the capture's pool textures, the decoder's surfaces.
struct D3d11Frame final : GpuPicture {
  Com<ID3D11Texture2D> texture;
  Com<ID3D11Device> device;
  std::uint64_t adapter_luid = 0;
  std::shared_ptr<void> owner;  // keeps the producer's surface out of reuse while the picture lives
  std::uint32_t array_slice = 0;
  std::uint32_t format = 0;  // DXGI_FORMAT
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A 2D texture of one mip level and one slice, no multisampling.
D3D11_TEXTURE2D_DESC texture_desc(std::uint32_t width, std::uint32_t height, DXGI_FORMAT format, UINT bind_flags,
                                  D3D11_USAGE usage = D3D11_USAGE_DEFAULT, UINT cpu_access = 0);

// The description of the picture's texture, once the picture's size, slice and format (which
// come from its producer) are found to lie inside it: nothing reads past a texture.
std::expected<D3D11_TEXTURE2D_DESC, PlatformError> picture_texture(const D3d11Frame& picture);

}  // namespace cv::platform::win::video
