// The helper's side of a shared texture made here as the helper makes it (named, with a keyed
// mutex), read through the agent's reader. Needs a D3D11 device and shared textures by name:
// headless wine has neither, so there it is skipped with its reason.
#include <gtest/gtest.h>

#include <d3d11_1.h>
#include <dxgi1_2.h>

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "platform-windows/video/dxgi.hpp"
#include "platform-windows/video/secure.hpp"

namespace cv::platform::win::video {
namespace {

constexpr std::uint32_t W = 64, H = 32;

std::uint32_t pixel(std::uint32_t x, std::uint32_t y) { return 0xFF000000u | (x * 4) << 16 | (y * 8) << 8 | (x ^ y); }

// What the helper does: a named BGRA texture with a keyed mutex, holding a picture.
struct HelperTexture {
  Com<ID3D11Texture2D> texture;
  Com<IDXGIKeyedMutex> mutex;
  HANDLE handle = nullptr;
  ~HelperTexture() {
    if (handle) CloseHandle(handle);
  }
};

std::expected<void, std::string> share(const D3dDevice& helper, const std::wstring& name, HelperTexture& out) {
  std::vector<std::uint32_t> picture(W * H);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) picture[y * W + x] = pixel(x, y);
  auto td = texture_desc(W, H, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
  td.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
  D3D11_SUBRESOURCE_DATA init{picture.data(), W * 4, 0};
  if (HRESULT hr = helper.device->CreateTexture2D(&td, &init, out.texture.put()); FAILED(hr))
    return std::unexpected(hr_error("CreateTexture2D (shared)", hr).display());
  auto r1 = out.texture.as<IDXGIResource1>();
  if (!r1) return std::unexpected(std::string("no IDXGIResource1"));
  if (HRESULT hr = r1->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE,
                                          name.c_str(), &out.handle);
      FAILED(hr))
    return std::unexpected(hr_error("CreateSharedHandle", hr).display());
  out.mutex = out.texture.as<IDXGIKeyedMutex>();
  if (!out.mutex) return std::unexpected(std::string("no IDXGIKeyedMutex"));
  return {};
}

// The helper has written a picture: key 1 goes to the agent.
void publish(HelperTexture& t) {
  ASSERT_EQ(t.mutex->AcquireSync(0, 1000), S_OK);
  ASSERT_EQ(t.mutex->ReleaseSync(1), S_OK);
}

std::vector<std::uint32_t> read_back(const D3dDevice& dev, ID3D11Texture2D* texture) {
  const auto sd = texture_desc(W, H, DXGI_FORMAT_B8G8R8A8_UNORM, 0, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ);
  Com<ID3D11Texture2D> staging;
  if (FAILED(dev.device->CreateTexture2D(&sd, nullptr, staging.put()))) return {};
  dev.context->CopyResource(staging.get(), texture);
  D3D11_MAPPED_SUBRESOURCE m{};
  if (FAILED(dev.context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m))) return {};
  std::vector<std::uint32_t> out(W * H);
  for (std::uint32_t y = 0; y < H; ++y)
    std::memcpy(&out[y * W], static_cast<const std::uint8_t*>(m.pData) + y * m.RowPitch, W * 4);
  dev.context->Unmap(staging.get(), 0);
  return out;
}

TEST(WinVideoSecure, TheHelpersTextureIsCopiedUnderItsKeyedMutex) {
  auto helper = create_d3d11_device(nullptr);
  if (!helper) GTEST_SKIP() << "no D3D11 device (headless wine): " << helper.error().display();
  auto agent = create_d3d11_device(nullptr);
  ASSERT_TRUE(agent) << agent.error().display();
  auto reader = SecureTextureReader::create(agent->device.get(), agent->context.get());
  ASSERT_TRUE(reader) << reader.error().display();

  const auto td = texture_desc(W, H, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
  Com<ID3D11Texture2D> into;
  ASSERT_TRUE(SUCCEEDED(agent->device->CreateTexture2D(&td, nullptr, into.put())));

  // A name the helper never shared.
  const std::string ring = fmt::format("Local\\CorvaneSecureTest-{}", GetCurrentProcessId());
  auto unknown = reader->copy(ring + "-9", into.get(), W, H, 5);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, PlatformError::Kind::Os);
  EXPECT_TRUE(unknown.error().text.starts_with("OpenSharedResourceByName: ")) << unknown.error().display();

  const std::string name = ring + "-0";
  HelperTexture shared;
  if (auto made = share(*helper, std::wstring(name.begin(), name.end()), shared); !made)
    GTEST_SKIP() << "shared textures by name are missing here: " << made.error();

  // Nothing published yet: the helper holds key 0, so the agent's wait for key 1 runs out.
  auto early = reader->copy(name, into.get(), W, H, 5);
  ASSERT_TRUE(early) << early.error().display();
  EXPECT_EQ(*early, SecureCopy::NotCopied);

  publish(shared);
  auto copied = reader->copy(name, into.get(), W, H, 5);
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(*copied, SecureCopy::Copied);
  const auto got = read_back(*agent, into.get());
  ASSERT_EQ(got.size(), std::size_t{W} * H);
  EXPECT_EQ(got[0], pixel(0, 0));
  EXPECT_EQ(got[5 * W + 17], pixel(17, 5));
  EXPECT_EQ(got.back(), pixel(W - 1, H - 1));

  // Key 0 went back to the helper: it can write the next picture at once.
  EXPECT_EQ(shared.mutex->AcquireSync(0, 0), S_OK);
  EXPECT_EQ(shared.mutex->ReleaseSync(1), S_OK);

  // A pool of another size: refused without a copy, and the texture is opened again next time.
  auto wrong = reader->copy(name, into.get(), W / 2, H, 5);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), fmt::format("shared texture is {}x{}, expected {}x{}", W, H, W / 2, H));
  auto again = reader->copy(name, into.get(), W, H, 5);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, SecureCopy::Copied);

}

}  // namespace
}  // namespace cv::platform::win::video
