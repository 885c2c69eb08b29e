#include "base/detached_thread.hpp"

#include <windows.h>

#include <process.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>

namespace cv {

namespace {

using Job = std::move_only_function<void()>;

unsigned __stdcall run_job(void* arg) {
  // The callable and what it holds go on this thread, as with std::thread.
  std::unique_ptr<Job> job(static_cast<Job*>(arg));
  try {
    (*job)();
  } catch (...) {
    std::terminate();
  }
  return 0;
}

}  // namespace

void start_detached_thread(std::move_only_function<void()> fn) {
  auto job = std::make_unique<Job>(std::move(fn));
  const auto handle = ::_beginthreadex(nullptr, 0, run_job, job.get(), 0, nullptr);
  if (handle == 0) throw std::system_error(errno, std::generic_category(), "cannot start a thread");
  job.release();  // the thread's now
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace cv
