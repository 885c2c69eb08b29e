#pragma once
// The secure-desktop helper's shared textures as the agent reads them: opened by name on the
// agent's device, taken with key 1 of their keyed mutex (the helper releases key 1 when a new
// picture is in), copied on the GPU and given back with key 0 for the helper to write again.
#include <d3d11_1.h>

#include <cstdint>
#include <expected>
#include <string>

#include "platform-windows/video/dxgi.hpp"
#include "platform-windows/video/secure_mode.hpp"

namespace cv::platform::win::video {

class SecureTextureReader {
public:
  // Needs ID3D11Device1 (Windows 8 or later) for opening by name.
  static std::expected<SecureTextureReader, PlatformError> create(ID3D11Device* device, ID3D11DeviceContext* context);

  // Copies the named texture into `destination` when the helper lets go of it within `wait_ms`.
  // A texture that fails is closed and opened again on its next use; the ring's others stay.
  std::expected<SecureCopy, PlatformError> copy(const std::string& name, ID3D11Texture2D* destination,
                                                std::uint32_t width, std::uint32_t height, std::uint32_t wait_ms);

private:
  struct Opened {
    Com<ID3D11Texture2D> texture;
    Com<IDXGIKeyedMutex> mutex;
  };
  std::expected<Opened*, PlatformError> open(const std::string& name);

  SharedTextureCache<Opened> opened_;
  Com<ID3D11Device1> device_;
  Com<ID3D11DeviceContext> context_;
};

}  // namespace cv::platform::win::video
