#pragma once
// The threads the engine runs on: "cv-engine", one thread with a single-threaded io_context
// for the loop and its tasks, and a pool of four threads for blocking work.
#include <memory>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/executor_work_guard.hpp>

namespace cv::engine {

class EngineRuntime {
public:
  EngineRuntime();
  ~EngineRuntime();  // stops and joins both
  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return pool_; }

  // Starts the cv-engine thread; it runs until stop().
  void start();
  // Lets the thread end once its work is done, and joins it and the pool.
  void stop();

private:
  asio::io_context io_{1};
  asio::thread_pool pool_{4};
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace cv::engine
