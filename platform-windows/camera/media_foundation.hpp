#pragma once
// Media Foundation, loaded the first time a feature needs it. Windows N and KN editions have none
// until the Media Feature Pack is installed; a program that imported it would not start there at
// all, so no program of ours names its DLLs in its import table.
#include <windows.h>

#include <expected>
#include <string_view>

#include "platform/error.hpp"

// Media Foundation's interfaces, as its headers declare them (kept out of this header's includers).
struct IMFActivate;
struct IMFAttributes;
struct IMFMediaSource;
struct IMFMediaType;
struct IMFSourceReader;

namespace cv::platform::win::mf {

// What the features that need Media Foundation say where it is missing.
inline constexpr std::string_view kMissing = "Media Feature Pack fehlt";

// The entry points the webcam and the virtual camera call.
struct Calls {
  HRESULT(WINAPI* startup)(ULONG version, DWORD flags) = nullptr;                              // mfplat
  HRESULT(WINAPI* create_attributes)(IMFAttributes** attrs, UINT32 size) = nullptr;            // mfplat
  HRESULT(WINAPI* create_media_type)(IMFMediaType** type) = nullptr;                           // mfplat
  HRESULT(WINAPI* enum_device_sources)(IMFAttributes*, IMFActivate***, UINT32*) = nullptr;     // mf
  HRESULT(WINAPI* create_source_reader)(IMFMediaSource*, IMFAttributes*, IMFSourceReader**) = nullptr;  // mfreadwrite
};

// The calls, from the system folder, looked up once per process; `kMissing` (as
// `PlatformError::Other`) when any DLL or entry point is not there.
std::expected<const Calls*, PlatformError> calls();

// Whether Media Foundation's platform DLL (mfplat.dll, all that FFmpeg's Media Foundation
// encoders load) is in the system folder.
bool platform_present();

}  // namespace cv::platform::win::mf
