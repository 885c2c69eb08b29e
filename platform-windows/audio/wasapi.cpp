#include "platform-windows/audio/wasapi.hpp"

#include <avrt.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform-windows/audio/audio_logic.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win::audio {

std::string hr_text(HRESULT hr) { return windows_error_text(system_message(static_cast<std::int32_t>(hr)), hr); }

PlatformError os_error(HRESULT hr) { return PlatformError::os(static_cast<std::int32_t>(hr), hr_text(hr)); }

PlatformError os_error_with_context(std::string_view context, HRESULT hr) {
  return PlatformError::os(static_cast<std::int32_t>(hr), fmt::format("{}: {}", context, hr_text(hr)));
}

HRESULT last_error_hr() { return static_cast<HRESULT>(hresult_from_win32(::GetLastError())); }

std::uint64_t qpc_now_us() {
  static const std::int64_t freq = [] {
    LARGE_INTEGER f{};
    return ::QueryPerformanceFrequency(&f) ? f.QuadPart : 0;
  }();
  LARGE_INTEGER c{};
  if (freq <= 0 || !::QueryPerformanceCounter(&c) || c.QuadPart < 0) return 0;
  const auto n = static_cast<std::uint64_t>(c.QuadPart);
  const auto f = static_cast<std::uint64_t>(freq);
  // Whole seconds and the rest apart, so that the product does not overflow.
  return n / f * 1000000 + n % f * 1000000 / f;
}

ProAudio::ProAudio() {
  DWORD index = 0;
  HANDLE h = ::AvSetMmThreadCharacteristicsW(L"Pro Audio", &index);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    CV_LOG_WARN(kWasapiTarget, fmt::format("AvSetMmThreadCharacteristics(Pro Audio) failed: {}", hr_text(last_error_hr())));
    return;
  }
  task_ = h;
}

ProAudio::~ProAudio() {
  if (task_) ::AvRevertMmThreadCharacteristics(task_);
}

WAVEFORMATEXTENSIBLE float_format(WORD channels) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = kRate;
  f.Format.nAvgBytesPerSec = channels * 4 * kRate;
  f.Format.nBlockAlign = static_cast<WORD>(channels * 4);
  f.Format.wBitsPerSample = 32;
  f.Format.cbSize = 22;
  f.Samples.wValidBitsPerSample = 32;
  f.dwChannelMask = channels == 1 ? 4 : 3;
  f.SubFormat = kSubtypeIeeeFloat;
  return f;
}

void log_stream_end(const StreamEnd& end) {
  switch (end.kind) {
    case StreamEnd::Kind::Stopped: break;
    case StreamEnd::Kind::DeviceLost: CV_LOG_WARN(kStreamTarget, "audio stream ended: device lost"); break;
    case StreamEnd::Kind::SinkClosed: CV_LOG_DEBUG(kStreamTarget, "audio stream ended: sink closed"); break;
    case StreamEnd::Kind::Failed: CV_LOG_WARN(kStreamTarget, fmt::format("audio stream ended with error: {}", end.text)); break;
  }
}

std::string strict_id(const wchar_t* id) {
  if (!id) return {};
  const std::wstring_view w(id);
  for (std::size_t i = 0; i < w.size(); ++i) {
    const auto u = static_cast<std::uint16_t>(w[i]);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= w.size()) return {};
      const auto v = static_cast<std::uint16_t>(w[i + 1]);
      if (v < 0xDC00 || v > 0xDFFF) return {};
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return {};
    }
  }
  return from_wide(w);
}

}  // namespace cv::platform::win::audio
