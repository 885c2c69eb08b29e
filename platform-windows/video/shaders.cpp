#include "platform-windows/video/shaders.hpp"

#include <windows.h>

#include <d3dcommon.h>
#include <fmt/format.h>

#include "platform-windows/win.hpp"

namespace cv::platform::win::video {

const std::string_view kViewerShaderSource = R"(cbuffer P : register(b0) { float4 rect; float4 uv; };
struct V { float4 pos : SV_Position; float2 tc : TEXCOORD0; };
Texture2D t0 : register(t0);
SamplerState s0 : register(s0);
V vs_main(uint id : SV_VertexID) {
  float2 c = float2(id & 1, id >> 1);
  V o;
  o.pos = float4(lerp(rect.xy, rect.zw, c), 0, 1);
  o.tc = lerp(uv.xy, uv.zw, c);
  return o;
}
float4 ps_main(V v) : SV_Target { return t0.Sample(s0, v.tc); }
)";

namespace {

using D3DCompileFn = HRESULT(WINAPI*)(const void*, SIZE_T, const char*, const void*, void*, const char*, const char*,
                                      UINT, UINT, ID3DBlob**, ID3DBlob**);

// The compiler is loaded at run time, not every system (or wine) ships it, and only from the
// system folder: by its bare name the search would take a copy planted in the program's or the
// working folder or on PATH first.
D3DCompileFn compiler() {
  static D3DCompileFn fn = [] {
    HMODULE m = LoadLibraryExW(L"d3dcompiler_47.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return m ? reinterpret_cast<D3DCompileFn>(reinterpret_cast<void*>(GetProcAddress(m, "D3DCompile"))) : nullptr;
  }();
  return fn;
}

std::string blob_text(ID3DBlob* b) {
  if (!b) return {};
  return std::string(static_cast<const char*>(b->GetBufferPointer()), b->GetBufferSize());
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PlatformError> compile_viewer_shaders(const char* entry, const char* target) {
  auto fn = compiler();
  if (!fn) return std::unexpected(PlatformError::unsupported("D3DCompile (no d3dcompiler_47.dll)"));
  ID3DBlob* code = nullptr;
  ID3DBlob* messages = nullptr;
  const HRESULT hr = fn(kViewerShaderSource.data(), kViewerShaderSource.size(), nullptr, nullptr, nullptr, entry,
                        target, 1u << 15 /* optimisation level 3 */, 0, &code, &messages);
  const std::string msg = blob_text(messages);
  if (messages) messages->Release();
  if (FAILED(hr)) {
    if (code) code->Release();
    return std::unexpected(PlatformError::other(
        fmt::format("D3DCompile {}: {} {}", entry, system_message(static_cast<std::int32_t>(hr)), msg)));
  }
  if (!code) return std::unexpected(PlatformError::other("D3DCompile returned no code"));
  const auto* p = static_cast<const std::uint8_t*>(code->GetBufferPointer());
  std::vector<std::uint8_t> out(p, p + code->GetBufferSize());
  code->Release();
  return out;
}

}  // namespace cv::platform::win::video
