#include "net/net_thread.hpp"

#include <future>
#include <thread>
#include <vector>

#include "base/thread_name.hpp"

namespace cv::net::detail {

namespace {
struct NetThread {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::thread thread;
  std::thread::id id;
  NetThread() {
    thread = std::thread([this] {
      name_this_thread("cv-net");
      for (;;) {
        try {
          ctx.run();
          return;
        } catch (...) {
          // A handler must never throw; keep the thread alive rather than lose every connection.
        }
      }
    });
    // Never joined nor detached: this object is never destroyed, and a detach at once could
    // keep the thread from starting on Windows (base/detached_thread.hpp).
    id = thread.get_id();
  }
};

NetThread& instance() {
  // Deliberately never destroyed: handle destructors that run during process exit still post here.
  static NetThread* t = new NetThread;
  return *t;
}
}  // namespace

asio::io_context& net_context() { return instance().ctx; }

void CallerGateService::shutdown() {
  std::vector<std::move_only_function<void()>> handlers;
  {
    std::lock_guard lk(gate->mu);
    gate->open = false;
    for (auto* op : gate->ops) handlers.push_back(op->abandon());
    gate->ops.clear();
  }
  // A completion already past the gate is posting right now; it takes microseconds.
  while (gate->posting.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  // The net thread may be using an abandoned op's buffers right now (they live in the handlers'
  // coroutine frames); once it has run this, every backend sees the ops as done.
  if (!handlers.empty() && !on_net_thread()) {
    std::promise<void> passed;
    auto fut = passed.get_future();
    net_post([&passed] { passed.set_value(); });
    fut.wait();
  }
  handlers.clear();
}
bool on_net_thread() { return std::this_thread::get_id() == instance().id; }

}  // namespace cv::net::detail
