#include "vcam/library.hpp"

#include <cstdio>
#include <new>

namespace cv::vcam {

std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

namespace {
std::atomic<camera::CameraSection*> g_section{nullptr};
SRWLOCK g_attempt_lock = SRWLOCK_INIT;
bool g_attempted = false;
ULONGLONG g_last_attempt = 0;
}  // namespace

camera::CameraSection* opened_camera() noexcept { return g_section.load(std::memory_order_acquire); }

camera::CameraSection* shared_camera() noexcept {
  if (auto* s = opened_camera()) return s;
  {
    AcquireSRWLockExclusive(&g_attempt_lock);
    const ULONGLONG now = GetTickCount64();
    const bool too_soon = g_attempted && now - g_last_attempt < 1000;
    if (!too_soon) {
      g_attempted = true;
      g_last_attempt = now;
    }
    ReleaseSRWLockExclusive(&g_attempt_lock);
    if (too_soon) return nullptr;
  }
  auto opened = camera::CameraSection::open_existing(camera::default_section_name());
  if (!opened) return nullptr;
  auto* fresh = new camera::CameraSection(std::move(*opened));
  camera::CameraSection* expected = nullptr;
  if (!g_section.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;  // another thread opened it meanwhile
    return expected;
  }
  return fresh;
}

void camera_log(std::string_view text) noexcept {
  auto* s = shared_camera();
  if (!s) return;
  std::string line = "[pid " + std::to_string(GetCurrentProcessId()) + "] ";
  line.append(text);
  s->shm().append_log(line);
}

std::string failure_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "(0x%08lX)", static_cast<unsigned long>(hr));
  char* msg = nullptr;
  std::string out;
  if (FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<char*>(&msg), 0, nullptr) != 0 &&
      msg) {
    out = msg;
    LocalFree(msg);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  }
  if (out.empty()) return code;
  return out + " " + code;
}

}  // namespace cv::vcam
