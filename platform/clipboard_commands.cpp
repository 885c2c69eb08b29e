#include "platform/clipboard_commands.hpp"

#include "base/thread_name.hpp"

namespace cv::platform {

bool ClipboardCommandQueue::push(ClipboardCommand c) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(c));
  }
  cv_.notify_one();
  return true;
}

std::optional<ClipboardCommand> ClipboardCommandQueue::try_pop() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) return std::nullopt;
  auto c = std::move(queue_.front());
  queue_.pop_front();
  return c;
}

std::optional<ClipboardCommand> ClipboardCommandQueue::pop_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return !queue_.empty(); })) return std::nullopt;
  auto c = std::move(queue_.front());
  queue_.pop_front();
  return c;
}

void ClipboardCommandQueue::close_receiver() {
  std::deque<ClipboardCommand> dropped;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
}

bool ClipboardCommandQueue::receiver_closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

ClipboardCommandBackend::ClipboardCommandBackend(std::string thread_name, Body body, ClipboardLimits limits)
    : thread_name_(std::move(thread_name)), body_(std::move(body)), limits_(limits) {}

ClipboardCommandBackend::~ClipboardCommandBackend() { shutdown(); }

std::expected<void, PlatformError> ClipboardCommandBackend::start(ClipboardEvents::Sender events) {
  std::lock_guard lk(mu_);
  if (running_) return std::unexpected(PlatformError::other("clipboard backend already started"));
  auto commands = std::make_shared<ClipboardCommandQueue>();
  auto [setup_tx, setup_rx] = Reply<ClipboardSetup>::create();
  found_foreign_->store(false);
  std::thread thread;
  try {
    thread = std::thread([name = thread_name_, body = body_,
                          start = ClipboardThreadStart{commands, std::move(setup_tx), std::move(events), found_foreign_}]() mutable {
      name_this_thread(name);
      auto queue = start.commands;
      body(std::move(start));
      queue->close_receiver();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(PlatformError::other(std::string("spawn clipboard thread: ") + e.what()));
  }
  auto [outcome, setup] = setup_rx.wait_for(limits_.start);
  if (outcome == Reply<ClipboardSetup>::Outcome::Value && *setup) {
    running_ = Running{commands, std::move(thread), std::move(**setup)};
    return {};
  }
  if (outcome == Reply<ClipboardSetup>::Outcome::Value) {
    thread.join();
    return std::unexpected(setup->error());
  }
  thread.detach();
  commands->close_receiver();
  return std::unexpected(PlatformError::other("clipboard thread did not start"));
}

void ClipboardCommandBackend::shutdown() {
  std::optional<Running> r;
  {
    std::lock_guard lk(mu_);
    r.swap(running_);
  }
  if (!r) return;
  if (r->commands->push(clipcmd::Quit{})) (void)r->waker->wake();
  if (r->thread.joinable()) r->thread.join();
}

template <class R, class Make>
R ClipboardCommandBackend::exchange(Make make) {
  std::shared_ptr<ClipboardCommandQueue> commands;
  std::shared_ptr<ClipboardWaker> waker;
  {
    std::lock_guard lk(mu_);
    if (!running_) return std::unexpected(PlatformError::other("clipboard backend not started"));
    commands = running_->commands;
    waker = running_->waker;
  }
  auto [tx, rx] = Reply<R>::create();
  if (!commands->push(make(std::move(tx)))) return std::unexpected(PlatformError::other("clipboard thread has exited"));
  if (auto w = waker->wake(); !w) return std::unexpected(w.error());
  auto [outcome, value] = rx.wait_for(limits_.command);
  switch (outcome) {
    case Reply<R>::Outcome::Value: return std::move(*value);
    case Reply<R>::Outcome::TimedOut: return std::unexpected(PlatformError::other("clipboard command timed out"));
    case Reply<R>::Outcome::Closed: break;
  }
  return std::unexpected(PlatformError::other("clipboard thread has exited"));
}

std::expected<std::optional<ClipBytes>, PlatformError> ClipboardCommandBackend::read(const std::string& mime) {
  return exchange<ClipReadResult>([&](auto tx) { return ClipboardCommand{clipcmd::Read{mime, std::move(tx)}}; });
}

std::expected<void, PlatformError> ClipboardCommandBackend::write_text(const std::string& text) {
  return exchange<ClipDoneResult>([&](auto tx) { return ClipboardCommand{clipcmd::WriteText{text, std::move(tx)}}; });
}

std::expected<void, PlatformError> ClipboardCommandBackend::offer(std::vector<ClipFormat> formats,
                                                                  std::shared_ptr<ClipboardDataSource> source) {
  return exchange<ClipDoneResult>(
      [&](auto tx) { return ClipboardCommand{clipcmd::Offer{std::move(formats), std::move(source), std::move(tx)}}; });
}

std::expected<void, PlatformError> ClipboardCommandBackend::offer_virtual_files(std::vector<FileEntry> files,
                                                                                std::shared_ptr<VirtualFileSource> source) {
  return exchange<ClipDoneResult>([&](auto tx) {
    return ClipboardCommand{clipcmd::OfferVirtualFiles{std::move(files), std::move(source), std::move(tx)}};
  });
}

std::expected<void, PlatformError> ClipboardCommandBackend::set_file_list(std::vector<std::string> paths) {
  return exchange<ClipDoneResult>([&](auto tx) { return ClipboardCommand{clipcmd::SetFileList{std::move(paths), std::move(tx)}}; });
}

}  // namespace cv::platform
