#include "engine/runtime.hpp"

#include "base/thread_name.hpp"

namespace cv::engine {

EngineRuntime::EngineRuntime() = default;

EngineRuntime::~EngineRuntime() { stop(); }

void EngineRuntime::start() {
  if (thread_.joinable()) return;
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
  thread_ = std::thread([this] {
    name_this_thread("cv-engine");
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
