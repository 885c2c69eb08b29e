// The stand-in: one listening Unix socket in the user's private pipe folder serves every
// instance; only this user's processes may connect, so a PipeAccess has nothing to add.
#include "service/server/svc_pipe_listener.hpp"

#include "platform-sim/ui_pipe_sim.hpp"

namespace cv::service {

namespace {

class SocketInstance final : public PipeInstance {
public:
  explicit SocketInstance(platform::UiPipeEndpoint& ep) : ep_(ep) {}
  asio::awaitable<std::expected<std::unique_ptr<platform::UiPipeStream>, IoError>> connect() override {
    co_return co_await ep_.wait_for_client();
  }
  std::expected<void, std::string> apply_access(const PipeAccess&) override { return {}; }

private:
  platform::UiPipeEndpoint& ep_;
};

class SocketListener final : public PipeListener {
public:
  SocketListener(asio::any_io_executor ex, std::string name)
      : ep_(platform::sim::make_ui_pipe_endpoint(std::move(ex), std::move(name))) {}
  std::expected<std::unique_ptr<PipeInstance>, std::string> create_instance(bool, const PipeAccess&) override {
    if (!prepared_) {
      if (auto r = ep_->prepare_access(); !r) return std::unexpected(r.error().display());
      prepared_ = true;
    }
    if (auto r = ep_->create_instance(); !r) return std::unexpected(r.error().display());
    return std::make_unique<SocketInstance>(*ep_);
  }

private:
  std::unique_ptr<platform::UiPipeEndpoint> ep_;
  bool prepared_ = false;
};

}  // namespace

std::unique_ptr<PipeListener> make_pipe_listener(asio::any_io_executor ex, std::string pipe_name) {
  return std::make_unique<SocketListener>(std::move(ex), std::move(pipe_name));
}

}  // namespace cv::service
