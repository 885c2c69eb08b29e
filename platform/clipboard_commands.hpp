#pragma once
// The command exchange shared by every clipboard backend: the operations become commands in a
// queue that the clipboard thread owns, a small waker tells the thread to drain it, and each
// caller waits on a reply of its own (the start up to 10 s, a command up to 60 s).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/clipboard.hpp"

namespace cv::platform {

// A reply channel of capacity one. The sender going away without a value closes it.
template <class T>
class Reply {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
  };

public:
  class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      close();
      st_ = std::move(o.st_);
      return *this;
    }
    ~Sender() { close(); }
    void send(T v) {
      if (!st_) return;
      {
        std::lock_guard lk(st_->mu);
        st_->value = std::move(v);
        st_->closed = true;
      }
      st_->cv.notify_all();
      st_.reset();
    }

  private:
    void close() {
      if (!st_) return;
      {
        std::lock_guard lk(st_->mu);
        st_->closed = true;
      }
      st_->cv.notify_all();
      st_.reset();
    }
    std::shared_ptr<State> st_;
  };

  enum class Outcome { Value, TimedOut, Closed };
  class Receiver {
  public:
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    // The value, or why there is none.
    std::pair<Outcome, std::optional<T>> wait_for(std::chrono::steady_clock::duration limit) {
      std::unique_lock lk(st_->mu);
      if (!st_->cv.wait_for(lk, limit, [&] { return st_->closed; })) return {Outcome::TimedOut, std::nullopt};
      if (st_->value) return {Outcome::Value, std::move(st_->value)};
      return {Outcome::Closed, std::nullopt};
    }

  private:
    std::shared_ptr<State> st_;
  };

  static std::pair<Sender, Receiver> create() {
    auto st = std::make_shared<State>();
    return {Sender(st), Receiver(st)};
  }
};

using ClipReadResult = std::expected<std::optional<ClipBytes>, PlatformError>;
using ClipDoneResult = std::expected<void, PlatformError>;

namespace clipcmd {
struct Read {
  std::string mime;
  Reply<ClipReadResult>::Sender reply;
};
struct WriteText {
  std::string text;
  Reply<ClipDoneResult>::Sender reply;
};
struct Offer {
  std::vector<ClipFormat> formats;
  std::shared_ptr<ClipboardDataSource> source;
  Reply<ClipDoneResult>::Sender reply;
};
struct OfferVirtualFiles {
  std::vector<FileEntry> files;
  std::shared_ptr<VirtualFileSource> source;
  Reply<ClipDoneResult>::Sender reply;
};
struct SetFileList {
  std::vector<std::string> paths;
  Reply<ClipDoneResult>::Sender reply;
};
struct Quit {};
}  // namespace clipcmd

using ClipboardCommand =
    std::variant<clipcmd::Read, clipcmd::WriteText, clipcmd::Offer, clipcmd::OfferVirtualFiles, clipcmd::SetFileList, clipcmd::Quit>;

// Many producers, the clipboard thread as the one consumer.
class ClipboardCommandQueue {
public:
  // False when the thread's end is gone.
  bool push(ClipboardCommand c);
  std::optional<ClipboardCommand> try_pop();
  // Waits until a command is queued or `limit` passed (for a thread without a message loop).
  std::optional<ClipboardCommand> pop_for(std::chrono::steady_clock::duration limit);
  // The thread's end goes: queued commands are dropped, so their callers learn at once.
  void close_receiver();
  bool receiver_closed() const;

private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ClipboardCommand> queue_;
  bool closed_ = false;
};

// Tells the clipboard thread that commands are queued.
class ClipboardWaker {
public:
  virtual ~ClipboardWaker() = default;
  virtual std::expected<void, PlatformError> wake() = 0;
};

using ClipboardSetup = std::expected<std::shared_ptr<ClipboardWaker>, PlatformError>;

// What the clipboard thread is started with. It answers `setup` exactly once: its waker once it
// runs, or the error that ended its set-up.
struct ClipboardThreadStart {
  std::shared_ptr<ClipboardCommandQueue> commands;
  Reply<ClipboardSetup>::Sender setup;
  ClipboardEvents::Sender events;
  // Set before `setup` is answered: the clipboard held another program's content then.
  std::shared_ptr<std::atomic<bool>> found_foreign;
};

struct ClipboardLimits {
  std::chrono::steady_clock::duration start = std::chrono::seconds(10);
  std::chrono::steady_clock::duration command = std::chrono::seconds(60);
};

// A backend whose thread body is the platform's: the operations, their queue, waits and texts.
class ClipboardCommandBackend : public ClipboardBackend {
public:
  using Body = std::function<void(ClipboardThreadStart)>;
  ClipboardCommandBackend(std::string thread_name, Body body, ClipboardLimits limits = {});
  ~ClipboardCommandBackend() override;

  std::expected<void, PlatformError> start(ClipboardEvents::Sender events) override;
  void shutdown() override;
  bool found_foreign_at_start() const override { return found_foreign_->load(); }
  std::expected<std::optional<ClipBytes>, PlatformError> read(const std::string& mime) override;
  std::expected<void, PlatformError> write_text(const std::string& text) override;
  std::expected<void, PlatformError> offer(std::vector<ClipFormat> formats, std::shared_ptr<ClipboardDataSource> source) override;
  std::expected<void, PlatformError> offer_virtual_files(std::vector<FileEntry> files,
                                                         std::shared_ptr<VirtualFileSource> source) override;
  std::expected<void, PlatformError> set_file_list(std::vector<std::string> paths) override;

private:
  struct Running {
    std::shared_ptr<ClipboardCommandQueue> commands;
    std::thread thread;
    std::shared_ptr<ClipboardWaker> waker;
  };
  template <class R, class Make>
  R exchange(Make make);

  std::string thread_name_;
  Body body_;
  ClipboardLimits limits_;
  std::mutex mu_;
  std::optional<Running> running_;
  std::shared_ptr<std::atomic<bool>> found_foreign_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace cv::platform
