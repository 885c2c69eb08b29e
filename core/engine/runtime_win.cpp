#include <windows.h>

#include "core/engine/runtime.hpp"

namespace cv::engine {

namespace {
// SetThreadDescription exists from Windows 10 1607 on; older systems go without thread names.
void name_this_thread(const wchar_t* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  if (set) set(::GetCurrentThread(), name);
}
}  // namespace

EngineRuntime::EngineRuntime() = default;

EngineRuntime::~EngineRuntime() { stop(); }

void EngineRuntime::start() {
  if (thread_.joinable()) return;
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
  thread_ = std::thread([this] {
    name_this_thread(L"cv-engine");
    io_.run();
  });
}

void EngineRuntime::stop() {
  work_.reset();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      io_.stop();
      thread_.join();
    }
  }
  pool_.join();
}

}  // namespace cv::engine
