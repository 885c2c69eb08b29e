#pragma once
// Buffers that come back when their last holder lets go, to be filled again: a fresh buffer for
// every use costs a page fault for every 4 KiB written into it. Whoever lets go last (a consumer
// thread, or a stream once its peer has the bytes) hands the buffer back under the lock, so the
// next filling comes after every read of it. A buffer still held is never handed out.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace cv {

template <class T, std::size_t Spare>
class RecycledBuffers : public std::enable_shared_from_this<RecycledBuffers<T, Spare>> {
public:
  using Buffer = std::vector<T>;

  // A buffer of at least `size` elements; a recycled one keeps its contents and may be larger.
  // The pool must be owned by a shared_ptr: each buffer keeps it until it comes back.
  std::shared_ptr<Buffer> take(std::size_t size = 0) {
    std::unique_ptr<Buffer> b;
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        b = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!b) b = std::make_unique<Buffer>();
    if (b->size() < size) b->resize(size);
    return std::shared_ptr<Buffer>(b.release(), [self = this->shared_from_this()](Buffer* v) {
      std::unique_ptr<Buffer> back(v);
      std::lock_guard lk(self->mu_);
      if (self->free_.size() < Spare) self->free_.push_back(std::move(back));
    });
  }

  std::size_t spare() const {
    std::lock_guard lk(mu_);
    return free_.size();
  }

private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Buffer>> free_;
};

}  // namespace cv
